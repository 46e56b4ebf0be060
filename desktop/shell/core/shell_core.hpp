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
#include "context/access_tables.hpp"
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
  // Per web view, how often its listeners were dropped: the number of its current document. A
  // listener asked for by an earlier document is not kept (see Invoke::caller_document).
  std::map<std::uint64_t, std::uint64_t> documents;
};

// Objects the page holds by number (an update found, say) until it closes them.
struct ResourceTable {
  std::uint64_t next_id = 1;
  std::map<std::uint64_t, std::shared_ptr<void>> entries;
};

// What the shell reports about the application it runs.
struct ShellIdentity {
  std::string name;
  std::string version;
  std::string identifier;
};

struct ShellCore;

// A command that the shell answers itself. It runs on the thread that took the call.
using ShellCommand = std::function<void(ShellCore&, Invoke&)>;

// A plug-in added to the builder. Once the application is built it installs its commands, given
// its own entry of the context's plug-in settings (null when it has none).
struct ShellPlugin {
  std::string name;
  std::function<void(ShellCore&, const Json& settings)> install;
};

struct ShellCore {
  // Written only while the app is being assembled, read-only once it is built.
  std::map<std::type_index, ManagedStateEntry> states;
  CommandHandler command_handler;
  // Decides every page command; none is admitted while it is missing.
  std::shared_ptr<const AccessAuthority> access;
  std::map<std::string, ShellCommand, std::less<>> shell_commands;
  std::vector<ShellPlugin> plugins;  // in the order they were added
  ShellIdentity identity;
  PoisonMutex<ResourceTable> resources;
  // The label of the window that holds a web view; the backend supplies it.
  std::function<std::optional<std::string>(const WebviewHandle&)> window_label_of;
  PoisonMutex<ListenerRegistry> listeners;
  // Runs a new listener's registration together with its answer to the page, on the thread that
  // delivers events, so that the page knows its listener before the listener's first event
  // reaches it. Unset: in place.
  std::function<void(const std::function<void()>&)> on_event_thread;
};

// The largest page message the shell reads, in bytes of UTF-8; a larger one is refused unread.
// The page writes a message as JSON.stringify({id, cmd, args}), and the largest commands are two:
// - agent_send, whose frame is at most 50,331,648 bytes of one JSON object without a line feed.
//   Outside its strings such a text holds no control character but tab and carriage return, and
//   inside them none at all, so JSON.stringify writes each of its bytes as at most two (\", \\,
//   \t, \r): 100,663,296 bytes.
// - preview_document, whose html is at most 16,777,216 bytes of any text. A raw control character
//   is written as a six-byte \u00XX: 100,663,296 bytes again. UTF-8 is not escaped.
// The rest of the message (braces, keys, the command's name, an id of at most 24 characters) fits
// in the 4 KiB on top.
inline constexpr std::size_t page_message_limit = std::size_t{100'663'296} + 4096;
std::string page_message_too_large_text();

// The shell's own texts.
std::string command_not_found_text(std::string_view command);
std::string command_refused_text(std::string_view command);
// A command whose body threw; the exception's own text stays in the host's log.
std::string command_failed_text(std::string_view command);
// "invalid args `<key>` for command `<command>`: <problem>", the shell's text for a bad argument.
std::string invalid_args_text(const Invoke& invoke, std::string_view key, std::string_view problem);
std::string missing_state_text(std::string_view type_path);
std::string missing_webview_text(std::string_view label);
std::string closed_object_text(std::string_view kind, std::uint64_t id);

// A resource or listener number as a page sends it: a whole number below 2^53, where a page's
// numbers are still exact (2^53 + 1 arrives as 2^53). Any other number names nothing; converting
// it would be undefined or round to a number the page did not write.
std::optional<std::uint64_t> whole_id(double value);

// The event group's listen and stop-listening commands, also behind the application group's
// listener pair.
void listen_for_event(ShellCore&, Invoke&);
void unlisten_event(ShellCore&, Invoke&);

// Puts an object into the resource table and answers its number; the page closes it with
// resources.close.
std::uint64_t add_resource(ShellCore&, std::shared_ptr<void> resource);
// The shell's own commands that need no window system: resources, application queries, paths.
void install_core_commands(ShellCore&);

// Adds a plug-in to the application being assembled (each backend keeps it in its builder).
void add_plugin(AppBuilder&, ShellPlugin);
// Runs every added plug-in's installer with its settings; part of building the application.
void install_plugins(ShellCore&, const std::map<std::string, Json>& plugin_settings);

// Registers a managed value; a second registration of the type prints the shell's text on
// standard error and aborts.
void core_manage_state(ShellCore&, std::type_index, std::string_view type_path,
                       std::shared_ptr<void> value);
Result<std::shared_ptr<void>> core_managed_state(const ShellCore&, std::type_index,
                                                 std::string_view type_path);

// true for the pages the shell serves itself from the compiled-in store, bench://localhost/....
// Nothing of ours answers on http(s)://bench.localhost, where any program listening on loopback
// could, so the access check does not count such a page as local.
bool is_local_page(const Url&);

// The calling web view as the access check sees it.
struct AccessCaller {
  std::string_view webview_label;
  const Url* page = nullptr;  // its top document's address; null when it could not be read
  // The label of the window that holds the web view; asked only when a grant names windows.
  std::function<std::optional<std::string>()> window_label;
};

// The access check: refused when a deny entry's page context matches, or the name is not granted
// exactly, or no grant's page context and web-view or window pattern matches the caller.
bool access_allows(const AccessAuthority&, std::string_view command, const AccessCaller&);

// Takes one page call through the shell: access check, the shell's own commands, the installed
// handler. Always answers (now, or through the handler's task). The access check judges the
// invoke's caller_page, which the handler then receives with it.
void intake_invoke(ShellCore&, Invoke invoke);

// Listener ids registered by a web view for an event (a snapshot).
std::vector<std::uint64_t> page_listeners(ShellCore&, std::uint64_t webview_id,
                                          std::string_view event);
// Drops every listener of a web view: a new top-level load, a reload, or the web view is gone.
// Its next document gets the next number.
void clear_page_listeners(ShellCore&, std::uint64_t webview_id);
// The number of a web view's current document, for Invoke::caller_document.
std::uint64_t page_document(ShellCore&, std::uint64_t webview_id);

// The detail text of one "bench-event" for one listener: {"event":…,"id":…,"payload":…}, the
// payload given as JSON text and copied as it stands.
std::string page_event_detail(std::string_view event, std::uint64_t listener_id,
                              std::string_view payload_json);
// The detail text of one "bench-reply".
std::string page_reply_detail(const Json& id, bool ok, const Json& value);

}  // namespace corvane_windows::shell
