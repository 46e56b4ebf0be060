// What both shell backends share: the managed-state map, the command intake (the shell's own
// event commands, the access check, the installed handler) and the page listener registry.
// Backends own a ShellCore inside their application record and route calls through it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "common/json.hpp"
#include "common/poison_mutex.hpp"
#include "common/result.hpp"
#include "common/url.hpp"
#include "shell/api.hpp"

namespace corvane_windows::shell {

// Answers a page call exactly once. `send` is the backend's way back to the page and may be
// called from any thread; the first answer wins and later ones are dropped. A responder that is
// released without any answer rejects the call, so no page promise is left pending forever,
// unless it is released while an exception unwinds (the process is ending).
struct InvokeResponder {
  std::string command;
  std::function<void(bool ok, Json value)> send;
  std::atomic<bool> answered{false};

  InvokeResponder(std::string command_name, std::function<void(bool, Json)> sender);
  InvokeResponder(const InvokeResponder&) = delete;
  InvokeResponder& operator=(const InvokeResponder&) = delete;
  ~InvokeResponder();

  // false when the call had been answered already.
  bool answer(bool ok, Json value);
};

struct ManagedStateEntry {
  std::string type_path;
  std::shared_ptr<void> value;
};

// Page listeners of one web view: event name -> listener ids in registration order.
using ListenerTable = std::map<std::string, std::vector<std::uint64_t>, std::less<>>;

struct ListenerRegistry {
  std::uint64_t next_id = 1;
  std::map<std::uint64_t, ListenerTable> by_webview;  // keyed by web view id
};

struct ShellCore {
  // Written only while the app is being assembled, read-only once it is built.
  std::map<std::type_index, ManagedStateEntry> states;
  CommandHandler command_handler;
  PoisonMutex<ListenerRegistry> listeners;
};

// The shell's own texts.
std::string command_not_found_text(std::string_view command);
std::string command_refused_text(std::string_view command);
// A command whose body threw; the exception's own text stays in the host's log.
std::string command_failed_text(std::string_view command);
std::string missing_state_text(std::string_view type_path);
std::string missing_webview_text(std::string_view label);
std::string closed_object_text(std::string_view kind, std::uint64_t id);

// Registers a managed value; a second registration of the type prints the shell's text on
// standard error and aborts.
void core_manage_state(ShellCore&, std::type_index, std::string_view type_path,
                       std::shared_ptr<void> value);
Result<std::shared_ptr<void>> core_managed_state(const ShellCore&, std::type_index,
                                                 std::string_view type_path);

// true for the application's own pages: bench://localhost/..., or http(s)://bench.localhost/...
bool is_local_app_page(const Url&);

// The access check: the command is one that the application grants (or one of the shell's event
// commands), the caller is the web view "main", and its current page is local.
bool command_admitted(std::string_view command, std::string_view webview_label,
                      const std::optional<Url>& caller_page);

// Takes one page call through the shell: access check, the event commands, the installed
// handler. Always answers (now, or through the handler's task). `caller_page` is the calling web
// view's top document URL at the time of the call, nullopt when it could not be read.
void intake_invoke(ShellCore&, Invoke invoke, const std::optional<Url>& caller_page);

// Listener ids registered by a web view for an event (a snapshot).
std::vector<std::uint64_t> page_listeners(ShellCore&, std::uint64_t webview_id,
                                          std::string_view event);
// Drops every listener of a web view: a new top-level load, a reload, or the web view is gone.
void clear_page_listeners(ShellCore&, std::uint64_t webview_id);

// The detail text of one "bench-event" for one listener: {"event":…,"id":…,"payload":…}, the
// payload given as JSON text and copied as it stands.
std::string page_event_detail(std::string_view event, std::uint64_t listener_id,
                              std::string_view payload_json);
// The detail text of one "bench-reply".
std::string page_reply_detail(const Json& id, bool ok, const Json& value);

}  // namespace corvane_windows::shell
