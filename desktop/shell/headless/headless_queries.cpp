// The shell's own commands in the headless backend. Windows have no display here: a window sits
// at the origin of one 1920 by 1080 monitor at scale 1, its size is the recorded one, and no
// window holds the keyboard focus.
#include <set>
#include <string>
#include <utility>

#include "context/access_tables.hpp"
#include "shell/headless/control.hpp"
#include "shell/headless/headless_state.hpp"

namespace corvane_windows::shell {

namespace {

// Both the reported monitor and the bounds check in monitor_from_point use these sizes.
constexpr int monitor_width = 1920;
constexpr int monitor_height = 1080;

Json point(double x, double y) {
  return Json{{"x", x}, {"y", y}};
}
Json extent(double width, double height) {
  return Json{{"width", width}, {"height", height}};
}

Json the_monitor() {
  return Json{{"name", "headless"},
              {"position", point(0, 0)},
              {"size", extent(monitor_width, monitor_height)},
              {"scaleFactor", 1}};
}

// Turns a Result into the invoke's answer: the value resolves the call, the error text rejects it.
void answer(Invoke& invoke, Result<Json> result) {
  if (result) {
    invoke_resolve(invoke, std::move(result).value());
  } else {
    invoke_reject(invoke, result.error());
  }
}

// An explicit label argument wins over the calling web view's own window; a label argument that is
// not a string, a caller without a window, or a record that is missing or closed each reject.
Result<headless::WindowRecord> target_window(const Invoke& invoke) {
  std::string label;
  if (invoke.args.contains("label")) {
    auto named = command_arg_string(invoke, "label");
    if (!named) return std::move(named).take_error();
    label = *named;
  } else {
    auto window = webview_window(invoke.webview);
    if (!window) return std::move(window).take_error();
    label = window->label;
  }
  auto record = headless::window_record(label);
  if (!record || record->closed) return make_error("window `" + label + "` not found");
  // A copy of the record, so the query reads it without holding the session's lock.
  return *record;
}

using Query = Json (*)(const headless::WindowRecord&);

// Each entry pairs a command name with a function of the target window's record; only the two
// sizes, visibility and title read the record, and the others give fixed values for a window with
// no display.
const std::pair<const char*, Query> window_queries[] = {
    {"window.scale_factor", [](const headless::WindowRecord&) { return Json(1); }},
    {"window.inner_position", [](const headless::WindowRecord&) { return point(0, 0); }},
    {"window.outer_position", [](const headless::WindowRecord&) { return point(0, 0); }},
    {"window.inner_size",
     [](const headless::WindowRecord& w) { return extent(w.width, w.height); }},
    {"window.outer_size",
     [](const headless::WindowRecord& w) { return extent(w.width, w.height); }},
    {"window.is_always_on_top", [](const headless::WindowRecord&) { return Json(false); }},
    {"window.is_closable", [](const headless::WindowRecord&) { return Json(true); }},
    {"window.is_decorated", [](const headless::WindowRecord&) { return Json(true); }},
    {"window.is_enabled", [](const headless::WindowRecord&) { return Json(true); }},
    {"window.is_focused", [](const headless::WindowRecord&) { return Json(false); }},
    {"window.is_fullscreen", [](const headless::WindowRecord&) { return Json(false); }},
    {"window.is_maximizable", [](const headless::WindowRecord&) { return Json(true); }},
    {"window.is_maximized", [](const headless::WindowRecord&) { return Json(false); }},
    {"window.is_minimizable", [](const headless::WindowRecord&) { return Json(true); }},
    {"window.is_minimized", [](const headless::WindowRecord&) { return Json(false); }},
    {"window.is_resizable", [](const headless::WindowRecord&) { return Json(true); }},
    {"window.is_visible", [](const headless::WindowRecord& w) { return Json(!w.closed); }},
    {"window.title", [](const headless::WindowRecord& w) { return Json(w.title); }},
    {"window.theme", [](const headless::WindowRecord&) { return Json("light"); }},
    {"window.cursor_position", [](const headless::WindowRecord&) { return point(0, 0); }},
    {"window.current_monitor", [](const headless::WindowRecord&) { return the_monitor(); }},
    {"window.primary_monitor", [](const headless::WindowRecord&) { return the_monitor(); }},
    {"window.available_monitors",
     [](const headless::WindowRecord&) { return Json::array({the_monitor()}); }},
};

void monitor_from_point(ShellCore&, Invoke& invoke) {
  auto x = command_arg_number(invoke, "x");
  // y is parsed only when x parsed; otherwise x's error is carried in y so one check covers both.
  auto y = x ? command_arg_number(invoke, "y") : Result<double>(make_error(x.error()));
  if (!y) {
    invoke_reject(invoke, y.error());
    return;
  }
  // Half-open bounds: (1919, 1079) is inside, while (1920, 0) or (-1, 5) answers null.
  const bool inside = *x >= 0 && *x < monitor_width && *y >= 0 && *y < monitor_height;
  invoke_resolve(invoke, inside ? the_monitor() : Json(nullptr));
}

void list_windows(ShellCore&, Invoke& invoke) {
  // A set both sorts the labels and keeps a window once when several web views, such as children,
  // sit in it; web views whose window lookup fails are skipped.
  std::set<std::string> labels;
  for (const auto& [label, view] : list_webviews(invoke.app)) {
    auto window = webview_window(view);
    if (window) labels.insert(window->label);
  }
  Json all = Json::array();
  for (const std::string& label : labels) all.push_back(label);
  invoke_resolve(invoke, std::move(all));
}

Result<headless::WebviewRecord> target_webview(const Invoke& invoke) {
  // Defaults to the caller's own web view, unlike target_window, which defaults to the caller's
  // window.
  std::string label = invoke.webview.label;
  if (invoke.args.contains("label")) {
    auto named = command_arg_string(invoke, "label");
    if (!named) return std::move(named).take_error();
    label = *named;
  }
  auto record = headless::webview_record(label);
  if (!record || record->closed) return make_error(missing_webview_text(label));
  return *record;
}

}  // namespace

void install_headless_commands(ShellCore& core) {
  // core.access is set only when the access table builds; on failure it is left as it was.
  Result<AccessAuthority> compiled = build_access_authority();
  if (compiled) core.access = std::make_shared<const AccessAuthority>(std::move(compiled).value());
  // Core commands go in first, so the headless entries below replace any of the same name.
  install_core_commands(core);
  // Lets the core find a web view's window label; nullopt when the web view or its window is
  // closed.
  core.window_label_of = [](const WebviewHandle& webview) -> std::optional<std::string> {
    auto window = webview_window(webview);
    if (!window) return std::nullopt;
    return window->label;
  };
  for (const auto& [name, query] : window_queries) {
    // Each lambda captures its own query pointer, so one body serves every table entry.
    core.shell_commands[name] = [answer_of = query](ShellCore&, Invoke& invoke) {
      auto window = target_window(invoke);
      answer(invoke, window ? Result<Json>(answer_of(*window))
                            : Result<Json>(std::move(window).take_error()));
    };
  }
  core.shell_commands["window.monitor_from_point"] = monitor_from_point;
  core.shell_commands["window.list"] = list_windows;
  // These names always reject, with the command name in the text.
  for (const char* other : {"window.tab_group", "window.activity_name"}) {
    core.shell_commands[other] = [](ShellCore&, Invoke& invoke) {
      invoke_reject(invoke, invoke.command + " is not supported on this platform");
    };
  }
  core.shell_commands["webview.list"] = [](ShellCore&, Invoke& invoke) {
    Json all = Json::array();
    for (const auto& [label, view] : list_webviews(invoke.app)) {
      auto window = webview_window(view);
      // A web view whose window lookup fails is still listed, with an empty windowLabel.
      all.push_back(Json{{"label", label}, {"windowLabel", window ? window->label : ""}});
    }
    invoke_resolve(invoke, std::move(all));
  };
  core.shell_commands["webview.position"] = [](ShellCore&, Invoke& invoke) {
    // Position and size come straight from the web view record, as set at creation or by
    // set_webview_position and set_webview_size.
    auto view = target_webview(invoke);
    answer(invoke, view ? Result<Json>(point(view->x, view->y))
                        : Result<Json>(std::move(view).take_error()));
  };
  core.shell_commands["webview.size"] = [](ShellCore&, Invoke& invoke) {
    auto view = target_webview(invoke);
    answer(invoke, view ? Result<Json>(extent(view->width, view->height))
                        : Result<Json>(std::move(view).take_error()));
  };
}

}  // namespace corvane_windows::shell
