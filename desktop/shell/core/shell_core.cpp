/*
 * Carries each page call from intake to its one answer: argument readers with the shell's error
 * texts, the access check, the event listener registry, managed state and plug-in setup.
 * intake_invoke normalises the arguments and runs the access check. It then hands the call to the
 * event commands, a shell command or the installed handler, in that order. Every answer goes
 * through the call's InvokeResponder, which sends only the first. The listener registry sits
 * behind core.listeners. Its per-web-view document number is raised by clear_page_listeners and
 * compared by listen_for_event, so a listener asked for by a replaced page is refused.
 */
#include "shell/core/shell_core.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <utility>

#include "context/local_names.hpp"

namespace corvane_windows::shell {

namespace {

// These two names are matched in intake_invoke after the access check and before shell_commands,
// so neither a plug-in nor the handler can take them over.
constexpr std::string_view listen_command = "event.listen";
constexpr std::string_view unlisten_command = "event.unlisten";

// Gives the phrase for the "found" half of a wrong-type text, as in "expected a string, found a
// number"; integer, unsigned and float values all read "a number".
std::string_view json_type_text(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "a boolean";
    case Json::value_t::string:
      return "a string";
    case Json::value_t::array:
      return "an array";
    case Json::value_t::object:
      return "an object";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "a number";
    default:
      return "an unsupported value";
  }
}

// The member, or the shell's text for a missing key.
Result<const Json*> arg_member(const Invoke& invoke, std::string_view key) {
  // Arguments that are not an object count as a missing key rather than a wrong type.
  if (invoke.args.is_object()) {
    auto found = invoke.args.find(key);
    // The pointer refers into invoke.args and stays valid only while those arguments are
    // unchanged.
    if (found != invoke.args.end()) return &*found;
  }
  return make_error(invalid_args_text(invoke, key, "missing required key"));
}

std::string wrong_type(const Invoke& invoke, std::string_view key, std::string_view expected,
                       const Json& found) {
  std::string problem = "expected ";
  problem += expected;
  problem += ", found ";
  problem += json_type_text(found);
  return invalid_args_text(invoke, key, problem);
}

// Event names that a page may listen for. Checked before anything is stored, so that an outsized
// name is refused at once rather than kept in the registry for the page's life.
constexpr std::size_t max_event_name_bytes = 256;

// Bytes of 0x80 and above fail, so a name holding any non-ASCII UTF-8 is refused.
bool is_event_name_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '/' || c == ':' || c == '_';
}

// For example, "window:ready/main" passes, while an empty name, a 257-byte name or "a b" (a space)
// fails.
Status check_event_name(const Invoke& invoke, std::string_view name) {
  if (!name.empty() && name.size() <= max_event_name_bytes &&
      std::all_of(name.begin(), name.end(), is_event_name_byte)) {
    return {};
  }
  return make_error(invalid_args_text(invoke, "event",
                                      "an event name is 1 to 256 bytes of ASCII letters, digits, "
                                      "\"-\", \"/\", \":\" and \"_\""));
}

constexpr std::string_view gone_document_text = "the page that asked for the listener is gone";

// A web view whose listeners were never cleared is on document 0; each clear_page_listeners call
// raises its number by one.
std::uint64_t document_number(const ListenerRegistry& registry, std::uint64_t webview_id) {
  auto found = registry.documents.find(webview_id);
  return found == registry.documents.end() ? 0 : found->second;
}

// The event argument of event.listen and event.unlisten, checked.
Result<std::string> event_name_arg(const Invoke& invoke) {
  auto event = command_arg_string(invoke, "event");
  if (!event) return event;
  // The string check runs first, so a non-string or missing event reports that problem instead of
  // the name rule.
  if (Status valid = check_event_name(invoke, *event); !valid) return std::move(valid).take_error();
  return event;
}

}  // namespace

std::string invalid_args_text(const Invoke& invoke, std::string_view key,
                              std::string_view problem) {
  std::string text = "invalid args `";
  text += key;
  text += "` for command `";
  text += invoke.command;
  text += "`: ";
  text += problem;
  return text;
}

void listen_for_event(ShellCore& core, Invoke& invoke) {
  auto event = event_name_arg(invoke);
  if (!event) {
    invoke_reject(invoke, event.error());
    return;
  }
  // The lambda captures core, invoke and event by reference, so on_event_thread is expected to
  // have run it before it returns.
  const auto register_listener = [&core, &invoke, &event] {
    std::uint64_t id = 0;
    bool gone = false;
    {
      // When the lock yields no registry, the call is rejected and nothing is registered.
      auto registry = core.listeners.lock();
      if (!registry) {
        invoke_reject(invoke, "Event listeners unavailable");
        return;
      }
      // The page that asked has been replaced or closed since: a listener kept now would hand
      // the next document events it never asked for.
      gone = invoke.caller_document &&
             *invoke.caller_document != document_number(**registry, invoke.webview.id);
      if (!gone) {
        // One counter serves every web view and event, and it starts at 1, so a listener id is
        // never 0 and is not given twice.
        id = (*registry)->next_id++;
        (*registry)->by_webview[invoke.webview.id][*event].push_back(id);
      }
    }
    // The answer is sent after the registry lock has been released, so the responder's send never
    // runs under that lock.
    if (gone) {
      invoke_reject(invoke, std::string(gone_document_text));
    } else {
      invoke_resolve(invoke, id);
    }
  };
  if (core.on_event_thread) {
    core.on_event_thread(register_listener);
  } else {
    register_listener();
  }
}

void unlisten_event(ShellCore& core, Invoke& invoke) {
  auto event = event_name_arg(invoke);
  if (!event) {
    invoke_reject(invoke, event.error());
    return;
  }
  auto id = command_arg_number(invoke, "id");
  if (!id) {
    invoke_reject(invoke, id.error());
    return;
  }
  // A fractional, negative or too large id becomes nullopt, which matches nothing, and the call
  // still resolves.
  const auto listener = whole_id(*id);
  {
    auto registry = core.listeners.lock();
    if (!registry) {
      invoke_reject(invoke, "Event listeners unavailable");
      return;
    }
    auto view = (*registry)->by_webview.find(invoke.webview.id);
    // An unknown web view, event or id removes nothing and resolves with null as well, so
    // repeating an unlisten is harmless.
    if (listener && view != (*registry)->by_webview.end()) {
      auto listeners = view->second.find(*event);
      if (listeners != view->second.end()) {
        // std::erase removes every copy of the id. An event left with no ids is dropped, while the
        // web view's entry stays even when its table is empty.
        std::erase(listeners->second, *listener);
        if (listeners->second.empty()) view->second.erase(listeners);
      }
    }
  }
  invoke_resolve(invoke, nullptr);
}

InvokeResponder::InvokeResponder(std::string command_name, std::function<void(bool, Json)> sender)
    : command(std::move(command_name)), send(std::move(sender)) {}

InvokeResponder::~InvokeResponder() {
  // Unwinding means the call's thread is ending the process (the headless shell models the end
  // of the process as an exception); such a call is never answered.
  if (std::uncaught_exceptions() > 0) return;
  // This load is only a shortcut; the exchange inside answer still decides whether the rejection
  // is sent.
  if (!answered.load(std::memory_order_acquire)) {
    answer(false, "Command " + command + " ended without an answer");
  }
}

bool InvokeResponder::answer(bool ok, Json value) {
  // The exchange lets exactly one caller through across threads. The flag is set even when send is
  // empty, so a later answer still returns false.
  if (answered.exchange(true, std::memory_order_acq_rel)) return false;
  if (send) send(ok, std::move(value));
  return true;
}

std::string command_not_found_text(std::string_view command) {
  return "Command " + std::string(command) + " not found";
}

std::string command_refused_text(std::string_view command) {
  return "Command " + std::string(command) + " not allowed by ACL";
}

std::string command_failed_text(std::string_view command) {
  return "Command " + std::string(command) + " failed";
}

std::string page_message_too_large_text() {
  return "Command message exceeds " + std::to_string(page_message_limit) + " bytes";
}

std::string missing_state_text(std::string_view type_path) {
  return "state not managed for type `" + std::string(type_path) +
         "`; it must be registered with manage_state before the app is built";
}

std::string missing_webview_text(std::string_view label) {
  return "web view `" + std::string(label) + "` not found";
}

// For example, 3.0 gives 3, while 3.5, -1, 2^53 and NaN give nullopt.
std::optional<std::uint64_t> whole_id(double value) {
  constexpr double id_bound = 9007199254740992.0;  // 2^53
  // Writing the range test as a negated conjunction makes NaN fail, because every comparison with
  // NaN is false.
  if (!(value >= 0 && value < id_bound) || std::trunc(value) != value) return std::nullopt;
  return static_cast<std::uint64_t>(value);
}

std::string closed_object_text(std::string_view kind, std::uint64_t id) {
  return std::string(kind) + " " + std::to_string(id) + " no longer exists";
}

// A failure reads, for instance, "invalid args `event` for command `event.listen`: expected a
// string, found a number".
Result<std::string> command_arg_string(const Invoke& invoke, std::string_view key) {
  auto member = arg_member(invoke, key);
  if (!member) return std::move(member).take_error();
  if (!(*member)->is_string()) return make_error(wrong_type(invoke, key, "a string", **member));
  return (*member)->get<std::string>();
}

Result<double> command_arg_number(const Invoke& invoke, std::string_view key) {
  auto member = arg_member(invoke, key);
  if (!member) return std::move(member).take_error();
  if (!(*member)->is_number()) return make_error(wrong_type(invoke, key, "a number", **member));
  // An integer member is converted to double here, so one above 2^53 may arrive rounded.
  return (*member)->get<double>();
}

Result<bool> command_arg_bool(const Invoke& invoke, std::string_view key) {
  auto member = arg_member(invoke, key);
  if (!member) return std::move(member).take_error();
  if (!(*member)->is_boolean()) return make_error(wrong_type(invoke, key, "a boolean", **member));
  return (*member)->get<bool>();
}

void invoke_resolve(Invoke& invoke, Json value) {
  // A call without a responder has nowhere to send, so the value is dropped.
  if (invoke.responder) invoke.responder->answer(true, std::move(value));
}

void invoke_reject(Invoke& invoke, Json error) {
  if (invoke.responder) invoke.responder->answer(false, std::move(error));
}

void core_manage_state(ShellCore& core, std::type_index type, std::string_view type_path,
                       std::shared_ptr<void> value) {
  // try_emplace leaves the first entry in place, and a duplicate type takes the abort below.
  auto [entry, inserted] =
      core.states.try_emplace(type, ManagedStateEntry{std::string(type_path), std::move(value)});
  if (!inserted) {
    std::fprintf(stderr, "state for type `%.*s` is already managed; a type is managed once\n",
                 static_cast<int>(type_path.size()), type_path.data());
    std::abort();
  }
}

Result<std::shared_ptr<void>> core_managed_state(const ShellCore& core, std::type_index type,
                                                 std::string_view type_path) {
  auto found = core.states.find(type);
  if (found == core.states.end()) return make_error(missing_state_text(type_path));
  return found->second.value;
}

bool is_local_page(const Url& url) {
  // Only the shell's own scheme with the host exactly "localhost" counts; any other host on that
  // scheme is not local.
  if (url_scheme(url) != local_app_scheme) return false;
  auto host = url_host(url);
  return host && *host == "localhost";
}

bool access_allows(const AccessAuthority& access, std::string_view command,
                   const AccessCaller& caller) {
  // With no page, context_matches is false for every grant, so no deny entry applies and no grant
  // admits the call.
  const bool local = caller.page != nullptr && is_local_page(*caller.page);
  auto context_matches = [&caller, local](const CommandGrant& grant) {
    if (caller.page == nullptr) return false;
    // A local grant matches only local pages and a URL-pattern grant only non-local ones, so a
    // local page cannot be admitted through a URL pattern.
    if (grant.context.kind == GrantContext::Kind::local) return local;
    return !local && grant.context.url_pattern &&
           grant.context.url_pattern->matches(url_serialization(*caller.page));
  };
  auto denied = access.denied_commands.find(command);
  // Deny entries are checked first; a matching one refuses the call whatever the grants allow.
  if (denied != access.denied_commands.end() &&
      std::any_of(denied->second.begin(), denied->second.end(), context_matches)) {
    return false;
  }
  auto allowed = access.allowed_commands.find(command);
  if (allowed == access.allowed_commands.end()) return false;
  // The outer optional records that the lookup happened and the inner one holds its result. The
  // callback therefore runs at most once, and only for a matching grant with window patterns whose
  // web-view patterns failed.
  std::optional<std::optional<std::string>> window_label;  // looked up at most once
  for (const CommandGrant& grant : allowed->second) {
    if (!context_matches(grant)) continue;
    for (const GlobPattern& pattern : grant.webview_patterns) {
      if (pattern.matches(caller.webview_label)) return true;
    }
    if (grant.window_patterns.empty() || !caller.window_label) continue;
    if (!window_label) window_label = caller.window_label();
    if (!*window_label) continue;
    for (const GlobPattern& pattern : grant.window_patterns) {
      if (pattern.matches(**window_label)) return true;
    }
  }
  return false;
}

void intake_invoke(ShellCore& core, Invoke invoke) {
  // Handlers and the argument readers always receive an object, even when the page sent none or
  // sent another type.
  if (!invoke.args.is_object()) invoke.args = Json::object();
  const WebviewHandle& caller_view = invoke.webview;
  AccessCaller caller{caller_view.label, invoke.caller_page ? &*invoke.caller_page : nullptr,
                      [&core, &caller_view]() -> std::optional<std::string> {
                        if (!core.window_label_of) return std::nullopt;
                        return core.window_label_of(caller_view);
                      }};
  // Without an access authority every command, the event commands included, is refused.
  if (!core.access || !access_allows(*core.access, invoke.command, caller)) {
    invoke_reject(invoke, command_refused_text(invoke.command));
    return;
  }
  if (invoke.command == listen_command) {
    listen_for_event(core, invoke);
    return;
  }
  if (invoke.command == unlisten_command) {
    unlisten_event(core, invoke);
    return;
  }
  if (auto own = core.shell_commands.find(invoke.command); own != core.shell_commands.end()) {
    own->second(core, invoke);
    return;
  }
  // Keep a hold on the responder: a handler that declines the name releases its invoke
  // unanswered, and the shell answers for it.
  std::shared_ptr<InvokeResponder> responder = invoke.responder;
  // The name is copied because invoke is moved into the handler on the next line.
  std::string command = invoke.command;
  bool recognised = core.command_handler && core.command_handler(std::move(invoke));
  // If the handler already answered and then declined, answer returns false and the page gets no
  // second reply.
  if (!recognised && responder) responder->answer(false, command_not_found_text(command));
}

std::vector<std::uint64_t> page_listeners(ShellCore& core, std::uint64_t webview_id,
                                          std::string_view event) {
  // This locks even a poisoned mutex, so delivery goes on after a failure. The vector is copied
  // out, so later changes do not affect the caller's list.
  auto registry = core.listeners.lock_ignoring_poison();
  auto view = registry->by_webview.find(webview_id);
  if (view == registry->by_webview.end()) return {};
  auto listeners = view->second.find(event);
  if (listeners == view->second.end()) return {};
  return listeners->second;
}

void clear_page_listeners(ShellCore& core, std::uint64_t webview_id) {
  auto registry = core.listeners.lock_ignoring_poison();
  registry->by_webview.erase(webview_id);
  // The first clear of a web view creates its entry at 1. Any listen carrying an older
  // caller_document is then refused.
  ++registry->documents[webview_id];
}

std::uint64_t page_document(ShellCore& core, std::uint64_t webview_id) {
  return document_number(*core.listeners.lock_ignoring_poison(), webview_id);
}

std::string page_event_detail(std::string_view event, std::uint64_t listener_id,
                              std::string_view payload_json) {
  // Keys in ascending order, as write_json writes an object.
  std::string detail = "{\"event\":";
  detail += write_json(Json(std::string(event)));
  detail += ",\"id\":";
  detail += std::to_string(listener_id);
  detail += ",\"payload\":";
  // The payload is inserted unchecked, so it must already be valid JSON text. For example,
  // ("ready", 3, "{}") gives {"event":"ready","id":3,"payload":{}}.
  detail += payload_json;
  detail += '}';
  return detail;
}

std::string page_reply_detail(const Json& id, bool ok, const Json& value) {
  Json detail = Json::object();
  detail["id"] = id;
  detail["ok"] = ok;
  // The value goes under "value" on success and "error" on failure, so a reply holds exactly one
  // of the two.
  detail[ok ? "value" : "error"] = value;
  return write_json(detail);
}

void install_plugins(ShellCore& core, const std::map<std::string, Json>& plugin_settings) {
  for (const ShellPlugin& plugin : core.plugins) {
    auto settings = plugin_settings.find(plugin.name);
    // Plug-ins are installed in the order they were added, each matched to its settings by exact
    // name.
    plugin.install(core, settings != plugin_settings.end() ? settings->second : Json(nullptr));
  }
}

}  // namespace corvane_windows::shell
