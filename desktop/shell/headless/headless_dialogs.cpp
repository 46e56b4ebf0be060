// The native-dialog plug-in in the headless backend: the same argument checks and answers as the
// real dialogs, with the person's choice taken from the session's dialog script.
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "shell/core/dialog_options.hpp"
#include "shell/headless/control.hpp"
#include "shell/headless/headless_state.hpp"

namespace corvane_windows::shell {

namespace {

// Shared by every dialog command and the test controls; the mutex guards both the script and the
// log of requests, which keeps every asked dialog in arrival order until reset_headless_dialogs
// clears it.
struct DialogSession {
  std::mutex mutex;
  std::function<headless::DialogChoice(const headless::DialogRequest&)> script;
  std::vector<headless::DialogRequest> requests;
};

// Built on first use and never deleted, so every caller in the process sees one instance and no
// destructor runs for it at exit.
DialogSession& dialog_session() {
  static auto* instance = new DialogSession();  // lives as long as the headless session
  return *instance;
}

// Logs the request and copies the script under the lock; with no script set, a default-constructed
// DialogChoice comes back and decides what the caller resolves.
headless::DialogChoice ask_person(const headless::DialogRequest& request) {
  std::function<headless::DialogChoice(const headless::DialogRequest&)> script;
  {
    DialogSession& s = dialog_session();
    const std::lock_guard lock(s.mutex);
    s.requests.push_back(request);
    script = s.script;
  }
  // Run outside the lock: a script may look at the requests.
  return script ? script(request) : headless::DialogChoice{};
}

// A choice without paths counts as a cancelled dialog and resolves null; otherwise
// chosen_paths_answer shapes the paths for single or multiple selection, and any error it reports
// rejects the call.
void answer_paths(Invoke& invoke, const headless::DialogChoice& choice, bool multiple) {
  if (!choice.paths) {
    invoke_resolve(invoke, nullptr);
    return;
  }
  auto answer = chosen_paths_answer(*choice.paths, multiple);
  if (answer) {
    invoke_resolve(invoke, std::move(answer).value());
  } else {
    invoke_reject(invoke, answer.error());
  }
}

void open_dialog(ShellCore&, Invoke& invoke) {
  auto options = parse_open_dialog(invoke);
  if (!options) {
    invoke_reject(invoke, options.error());
    return;
  }
  // Read before the options are moved into the request.
  const bool multiple = options->multiple;
  answer_paths(invoke, ask_person({invoke.command, invoke.webview.label, std::move(*options)}),
               multiple);
}

void save_dialog(ShellCore&, Invoke& invoke) {
  auto options = parse_save_dialog(invoke);
  if (!options) {
    invoke_reject(invoke, options.error());
    return;
  }
  // A save dialog always answers as a single selection.
  answer_paths(invoke, ask_person({invoke.command, invoke.webview.label, std::move(*options)}),
               false);
}

void message_dialog(ShellCore&, Invoke& invoke) {
  auto options = parse_message_dialog(invoke);
  if (!options) {
    invoke_reject(invoke, options.error());
    return;
  }
  // The page gets only the confirmed flag of the choice.
  invoke_resolve(invoke,
                 ask_person({invoke.command, invoke.webview.label, std::move(*options)}).confirmed);
}

}  // namespace

// Assigning by name replaces any handler already registered under these three command names.
void install_headless_dialogs(ShellCore& core) {
  core.shell_commands[std::string(dialog_open_command)] = open_dialog;
  core.shell_commands[std::string(dialog_save_command)] = save_dialog;
  core.shell_commands[std::string(dialog_message_command)] = message_dialog;
}

void reset_headless_dialogs() {
  DialogSession& s = dialog_session();
  const std::lock_guard lock(s.mutex);
  s.script = nullptr;
  s.requests.clear();
}

namespace headless {

void set_dialog_script(std::function<DialogChoice(const DialogRequest&)> script) {
  DialogSession& s = dialog_session();
  const std::lock_guard lock(s.mutex);
  s.script = std::move(script);
}

std::vector<DialogRequest> dialog_requests() {
  DialogSession& s = dialog_session();
  const std::lock_guard lock(s.mutex);
  return s.requests;
}

}  // namespace headless

}  // namespace corvane_windows::shell
