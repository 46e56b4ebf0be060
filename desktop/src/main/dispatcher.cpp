#include "main/dispatcher.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "agent/agent_bridge.hpp"
#include "cloud_auth/account_links.hpp"
#include "cloud_auth/cloud_window.hpp"
#include "main/caller_guard.hpp"
#include "main/command_args.hpp"
#include "main/restart_app.hpp"
#include "preview/browser_preview.hpp"
#include "preview/document_preview.hpp"

namespace corvane_windows {

namespace {

// One row per command whose body exists. A name with no row answers "not found" through the
// shell, as does `close_login`, which the access tables grant but which has no handler.
// The agent commands take their managed state first, then their arguments, in row order.
void handle_agent_send(shell::Invoke& invoke) {
  Result<std::shared_ptr<AgentState>> state = shell::managed_state<AgentState>(invoke.app);
  if (!state) return reject_with_text(invoke, state.error());
  Result<std::string> frame = shell::command_arg_string(invoke, "frame");
  if (!frame) return reject_with_text(invoke, frame.error());
  answer_command(invoke, agent_send(invoke.webview, **state, std::move(*frame),
                                    invoke.caller_page ? &*invoke.caller_page : nullptr));
}

// agent_stop has no body of its own: the guard, then a stop of whatever runs.
void handle_agent_stop(shell::Invoke& invoke) {
  Result<std::shared_ptr<AgentState>> state = shell::managed_state<AgentState>(invoke.app);
  if (!state) return reject_with_text(invoke, state.error());
  if (Status admitted = ensure_workbench_caller(
          invoke.webview, invoke.caller_page ? &*invoke.caller_page : nullptr);
      !admitted) {
    return answer_command(invoke, std::move(admitted));
  }
  (void)stop_agent(**state, std::nullopt);
  answer_command(invoke, Status{});
}

void handle_agent_start(shell::Invoke& invoke) {
  Result<std::shared_ptr<AgentState>> state = shell::managed_state<AgentState>(invoke.app);
  if (!state) return reject_with_text(invoke, state.error());
  answer_command(invoke, agent_start(invoke.webview, invoke.app, **state));
}

// restart_app runs as a task: the shell then restarts from the event loop itself, after the page's
// call has returned into WebKit. Inside that call WebKit holds the calling page, and with it the
// main profile's network process, which would then not end before the new instance runs.
void handle_restart_app(shell::Invoke& invoke) {
  Result<std::shared_ptr<AgentState>> state = shell::managed_state<AgentState>(invoke.app);
  if (!state) return reject_with_text(invoke, state.error());
  answer_command(invoke, restart_app(invoke.webview, invoke.app, **state));
}

// The document commands' bodies take the store itself.
Result<std::string> store_document(const shell::WebviewHandle& caller,
                                   const std::shared_ptr<preview::Documents>& documents,
                                   std::string html) {
  return preview::preview_document(caller, *documents, std::move(html));
}
Status close_document(const shell::WebviewHandle& caller,
                      const std::shared_ptr<preview::Documents>& documents, const std::string& id) {
  return preview::preview_document_close(caller, *documents, id);
}
void handle_preview_reset(shell::Invoke& invoke) {
  auto documents = shell::managed_state<preview::Documents>(invoke.app);
  if (!documents) return reject_with_text(invoke, documents.error());
  answer_command(invoke, preview::preview_reset(invoke.webview, invoke.app, **documents));
}

using DocumentsArg = StateArg<preview::Documents>;

// The sign-in window and the account links take only the app handle and page arguments.
void handle_open_login(shell::Invoke& invoke) {
  run_command(invoke, cloud_auth::open_login, StringArg{"url"}, StringArg{"attemptId"});
}
void handle_cloud_open(shell::Invoke& invoke) {
  run_command(invoke, cloud_auth::cloud_open, AppArg{}, StringArg{"id"});
}
void handle_cloud_close(shell::Invoke& invoke) {
  run_command(invoke, cloud_auth::cloud_close, AppArg{}, StringArg{"id"});
}
void handle_open_account(shell::Invoke& invoke) {
  run_command(invoke, cloud_auth::open_account, StringArg{"url"});
}

constexpr std::array<CommandRow, 16> command_table{{
    {"agent_send", CommandRun::in_call, handle_agent_send},
    {"agent_stop", CommandRun::in_call, handle_agent_stop},
    {"open_login", CommandRun::task, handle_open_login},
    {"cloud_open", CommandRun::task, handle_cloud_open},
    {"agent_start", CommandRun::in_call, handle_agent_start},
    {"restart_app", CommandRun::task, handle_restart_app},
    {"cloud_close", CommandRun::in_call, handle_cloud_close},
    {"preview_open", CommandRun::task,
     [](shell::Invoke& i) {
       run_command(i, preview::preview_open, AppArg{}, StringArg{"id"}, StringArg{"url"});
     }},
    {"open_account", CommandRun::task, handle_open_account},
    {"preview_close", CommandRun::in_call,
     [](shell::Invoke& i) { run_command(i, preview::preview_close, AppArg{}, StringArg{"id"}); }},
    {"preview_reset", CommandRun::in_call, handle_preview_reset},
    {"preview_bounds", CommandRun::in_call,
     [](shell::Invoke& i) {
       run_command(i, preview::preview_bounds, AppArg{}, StringArg{"id"}, NumberArg{"x"},
                   NumberArg{"y"}, NumberArg{"width"}, NumberArg{"height"}, BoolArg{"visible"});
     }},
    {"preview_reload", CommandRun::in_call,
     [](shell::Invoke& i) { run_command(i, preview::preview_reload, AppArg{}, StringArg{"id"}); }},
    {"preview_navigate", CommandRun::in_call,
     [](shell::Invoke& i) {
       run_command(i, preview::preview_navigate, AppArg{}, StringArg{"id"}, StringArg{"url"});
     }},
    {"preview_document", CommandRun::in_call,
     [](shell::Invoke& i) { run_command(i, store_document, DocumentsArg{}, StringArg{"html"}); }},
    {"preview_document_close", CommandRun::in_call,
     [](shell::Invoke& i) { run_command(i, close_document, DocumentsArg{}, StringArg{"id"}); }},
}};

constexpr bool ordered_by_name_length(std::span<const CommandRow> table) {
  return std::is_sorted(table.begin(), table.end(), [](const CommandRow& a, const CommandRow& b) {
    return a.name.size() < b.name.size();
  });
}
static_assert(ordered_by_name_length(command_table), "keep rows grouped by name length");

}  // namespace

std::span<const CommandRow> host_commands() {
  return command_table;
}

bool dispatch_from(std::span<const CommandRow> table, shell::Invoke invoke) {
  // Only rows of the name's length can match; within them the first equal name wins.
  const auto bucket = std::equal_range(
      table.begin(), table.end(), invoke.command.size(), [](const auto& a, const auto& b) {
        if constexpr (std::is_same_v<std::decay_t<decltype(a)>, CommandRow>) {
          return a.name.size() < b;
        } else {
          return a < b.name.size();
        }
      });
  const auto row = std::find_if(bucket.first, bucket.second,
                                [&](const CommandRow& r) { return r.name == invoke.command; });
  if (row == bucket.second) return false;
  if (row->run == CommandRun::task) {
    shell::spawn_async_command(std::move(invoke),
                               [handle = row->handle](shell::Invoke task) { handle(task); });
  } else {
    row->handle(invoke);
  }
  return true;
}

bool dispatch_command(shell::Invoke invoke) {
  return dispatch_from(host_commands(), std::move(invoke));
}

}  // namespace corvane_windows
