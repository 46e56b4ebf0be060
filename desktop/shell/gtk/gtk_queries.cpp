// The shell's read-only window and web-view queries on GTK, and what the shell takes of the
// package identity: the access tables, the application queries' answers, and the program name,
// application name and window class. Positions and sizes are physical pixels.
#include <string>
#include <utility>

#include "context/access_tables.hpp"
#include "shell/gtk/gtk_queries.hpp"
#include "shell/gtk/gtk_views_internal.hpp"

namespace corvane_windows::shell::gtk {

namespace {

using Query = Result<Json> (*)(AppState&, WindowEntry&, const Invoke&);

Json point(int x, int y) {
  return Json{{"x", x}, {"y", y}};
}
Json extent(int width, int height) {
  return Json{{"width", width}, {"height", height}};
}

// GTK reports sizes and positions in logical pixels; every query here multiplies them by this
// integer factor to answer in physical pixels, so an 800-pixel-wide window at scale 2 reports
// 1600.
int scale_of(WindowEntry& window) {
  return gtk_widget_get_scale_factor(GTK_WIDGET(window.window));
}

// A window that has not been realized has no GdkWindow yet; it then reads as an empty state, so
// every has_state query answers false instead of failing.
GdkWindowState state_of(WindowEntry& window) {
  GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(window.window));
  return native != nullptr ? gdk_window_get_state(native) : static_cast<GdkWindowState>(0);
}

// The window the query is about: the one named by "label", else the caller's own.
Result<WindowEntry*> target_window(AppState& app, const Invoke& invoke) {
  // A "label" argument is looked up by a linear scan, and the first window with that label
  // answers; a label that is present but not a string fails with the argument error.
  if (invoke.args.contains("label")) {
    auto label = command_arg_string(invoke, "label");
    if (!label) return std::move(label).take_error();
    for (auto& [id, window] : app.windows) {
      if (window.label == *label) return &window;
    }
    return make_error("window `" + *label + "` not found");
  }
  // Without a label, the caller's own window is used; if the calling web view or its window entry
  // is gone, the call fails with the missing web view text.
  WebviewEntry* caller = entry_by_id(app, invoke.webview.id);
  WindowEntry* window = caller != nullptr ? window_by_id(app, caller->window_id) : nullptr;
  if (window == nullptr) return make_error(missing_webview_text(invoke.webview.label));
  return window;
}

// A null monitor becomes JSON null. Each monitor is scaled by its own factor, not the window's: a
// monitor at logical x 1280 with scale 2 reports position x 2560. A monitor without a model name
// reports a null name.
Json monitor_json(GdkMonitor* monitor) {
  if (monitor == nullptr) return nullptr;
  GdkRectangle area;
  gdk_monitor_get_geometry(monitor, &area);
  const int scale = gdk_monitor_get_scale_factor(monitor);
  const char* model = gdk_monitor_get_model(monitor);
  return Json{{"name", model != nullptr ? Json(model) : Json(nullptr)},
              {"position", point(area.x * scale, area.y * scale)},
              {"size", extent(area.width * scale, area.height * scale)},
              {"scaleFactor", scale}};
}

GdkDisplay* display_of(WindowEntry& window) {
  return gtk_widget_get_display(GTK_WIDGET(window.window));
}

// gdk_window_get_origin gives the client area's origin in root coordinates, so it needs a realized
// window; an unshown window is an error here rather than a zero position.
Result<Json> inner_position(AppState&, WindowEntry& window, const Invoke&) {
  GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(window.window));
  if (native == nullptr) return make_error("window `" + window.label + "` is not shown");
  int x = 0, y = 0;
  gdk_window_get_origin(native, &x, &y);
  const int scale = scale_of(window);
  return point(x * scale, y * scale);
}

// One helper serves both outer queries. The frame extents include the window manager's
// decorations, and want_position picks whether the frame's corner or its size is answered.
Result<Json> outer_rectangle(WindowEntry& window, bool want_position) {
  GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(window.window));
  if (native == nullptr) return make_error("window `" + window.label + "` is not shown");
  GdkRectangle frame;
  gdk_window_get_frame_extents(native, &frame);
  const int scale = scale_of(window);
  if (want_position) return point(frame.x * scale, frame.y * scale);
  return extent(frame.width * scale, frame.height * scale);
}

// Instantiated once per flag in the table below; each instantiation tests that single bit of the
// window's state mask.
template <GdkWindowState flag>
Result<Json> has_state(AppState&, WindowEntry& window, const Invoke&) {
  return Json((state_of(window) & flag) != 0);
}

// Dark is reported when either signal says so: the prefer-dark setting, or a theme name ending in
// "-dark" or ":dark". For example, "Adwaita:dark" is dark, while "Adwaita" with prefer-dark off is
// light.
Result<Json> dark_or_light(AppState&, WindowEntry& window, const Invoke&) {
  GtkSettings* settings = gtk_widget_get_settings(GTK_WIDGET(window.window));
  gboolean prefer_dark = FALSE;
  gchar* theme = nullptr;
  // g_object_get hands back a newly allocated theme string, which is copied into name and then
  // freed.
  g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name",
               &theme, nullptr);
  std::string name = theme != nullptr ? theme : "";
  g_free(theme);
  const bool dark = prefer_dark || name.ends_with("-dark") || name.ends_with(":dark");
  return Json(dark ? "dark" : "light");
}

// Uses the default seat's pointer and reads its position on the screen. The result is scaled by
// the querying window's factor, not by the factor of the monitor under the pointer.
Result<Json> cursor_position(AppState&, WindowEntry& window, const Invoke&) {
  GdkSeat* seat = gdk_display_get_default_seat(display_of(window));
  GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
  if (pointer == nullptr) return make_error("no pointer device");
  int x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  const int scale = scale_of(window);
  return point(x * scale, y * scale);
}

// x and y are taken as physical pixels. The window supplies only the display; it does not limit
// which monitors are searched.
Result<Json> monitor_from_point(AppState&, WindowEntry& window, const Invoke& invoke) {
  auto x = command_arg_number(invoke, "x");
  if (!x) return std::move(x).take_error();
  auto y = command_arg_number(invoke, "y");
  if (!y) return std::move(y).take_error();
  GdkDisplay* display = display_of(window);
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
    GdkMonitor* monitor = gdk_display_get_monitor(display, i);
    GdkRectangle area;
    gdk_monitor_get_geometry(monitor, &area);
    const int scale = gdk_monitor_get_scale_factor(monitor);
    // Each monitor's rectangle is scaled by its own factor and treated as half-open: a monitor at
    // x 0 with logical width 1280 and scale 2 holds x 0 through 2559, so x 2560 falls outside it.
    if (*x >= area.x * scale && *x < (area.x + area.width) * scale && *y >= area.y * scale &&
        *y < (area.y + area.height) * scale) {
      return monitor_json(monitor);
    }
  }
  // A point outside every monitor answers null, not an error.
  return Json(nullptr);
}

// Always an error naming the command, so these queries reach the caller as a rejection rather than
// as an unknown command.
Result<Json> not_on_this_platform(AppState&, WindowEntry&, const Invoke& invoke) {
  return make_error(invoke.command + " is not supported on this platform");
}

// Command name to query. install_shell_commands registers every row through window_command, so a
// new window query needs only a row here; a repeated name would replace the earlier row's command.
const std::pair<const char*, Query> window_queries[] = {
    {"window.scale_factor",
     [](AppState&, WindowEntry& w, const Invoke&) -> Result<Json> { return Json(scale_of(w)); }},
    {"window.inner_position", inner_position},
    {"window.outer_position",
     [](AppState&, WindowEntry& w, const Invoke&) { return outer_rectangle(w, true); }},
    {"window.inner_size",
     [](AppState&, WindowEntry& w, const Invoke&) -> Result<Json> {
       // gtk_window_get_size answers in logical pixels, so both sides are scaled like every other
       // geometry.
       int width = 0, height = 0;
       gtk_window_get_size(w.window, &width, &height);
       return extent(width * scale_of(w), height * scale_of(w));
     }},
    {"window.outer_size",
     [](AppState&, WindowEntry& w, const Invoke&) { return outer_rectangle(w, false); }},
    {"window.is_always_on_top", has_state<GDK_WINDOW_STATE_ABOVE>},
    {"window.is_closable",
     [](AppState&, WindowEntry& w, const Invoke&) -> Result<Json> {
       return Json(gtk_window_get_deletable(w.window) != FALSE);
     }},
    {"window.is_decorated",
     [](AppState&, WindowEntry& w, const Invoke&) -> Result<Json> {
       return Json(gtk_window_get_decorated(w.window) != FALSE);
     }},
    {"window.is_enabled",
     [](AppState&, WindowEntry& w, const Invoke&) -> Result<Json> {
       return Json(gtk_widget_get_sensitive(GTK_WIDGET(w.window)) != FALSE);
     }},
    {"window.is_focused",
     [](AppState&, WindowEntry& w, const Invoke&) -> Result<Json> {
       return Json(gtk_window_has_toplevel_focus(w.window) != FALSE);
     }},
    {"window.is_fullscreen", has_state<GDK_WINDOW_STATE_FULLSCREEN>},
    // GTK 3 offers no maximize switch of its own: a window can be maximized when it is resizable.
    {"window.is_maximizable",
     [](AppState&, WindowEntry& w, const Invoke&) -> Result<Json> {
       return Json(gtk_window_get_resizable(w.window) != FALSE);
     }},
    {"window.is_maximized", has_state<GDK_WINDOW_STATE_MAXIMIZED>},
    // Nor a minimize switch: every window can be minimized.
    {"window.is_minimizable",
     [](AppState&, WindowEntry&, const Invoke&) -> Result<Json> { return Json(true); }},
    {"window.is_minimized", has_state<GDK_WINDOW_STATE_ICONIFIED>},
    {"window.is_resizable",
     [](AppState&, WindowEntry& w, const Invoke&) -> Result<Json> {
       return Json(gtk_window_get_resizable(w.window) != FALSE);
     }},
    {"window.is_visible",
     [](AppState&, WindowEntry& w, const Invoke&) -> Result<Json> {
       return Json(gtk_widget_get_visible(GTK_WIDGET(w.window)) != FALSE);
     }},
    {"window.title",
     [](AppState&, WindowEntry& w, const Invoke&) -> Result<Json> {
       const char* title = gtk_window_get_title(w.window);
       return Json(title != nullptr ? title : "");
     }},
    {"window.theme", dark_or_light},
    {"window.cursor_position", cursor_position},
    {"window.current_monitor",
     [](AppState&, WindowEntry& w, const Invoke&) -> Result<Json> {
       // Unlike the position queries, an unrealized window answers null here instead of an error.
       GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(w.window));
       if (native == nullptr) return Json(nullptr);
       return monitor_json(gdk_display_get_monitor_at_window(display_of(w), native));
     }},
    {"window.primary_monitor",
     [](AppState&, WindowEntry& w, const Invoke&) -> Result<Json> {
       return monitor_json(gdk_display_get_primary_monitor(display_of(w)));
     }},
    {"window.monitor_from_point", monitor_from_point},
    {"window.available_monitors",
     [](AppState&, WindowEntry& w, const Invoke&) -> Result<Json> {
       // Monitors are listed in the display's index order, each in the same form that monitor_json
       // gives the single-monitor queries.
       Json all = Json::array();
       GdkDisplay* display = display_of(w);
       for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
         all.push_back(monitor_json(gdk_display_get_monitor(display, i)));
       }
       return all;
     }},
    {"window.tab_group", not_on_this_platform},
    {"window.activity_name", not_on_this_platform},
};

// Turns a query result into exactly one answer: resolved with the value, or rejected with the
// error.
void answer(Invoke& invoke, Result<Json> result) {
  if (result) {
    invoke_resolve(invoke, std::move(result).value());
  } else {
    invoke_reject(invoke, result.error());
  }
}

// Commands arrive on workers, so the window is looked up and queried inside run_on_loop. That
// keeps every GTK call on the loop and stops the window from closing between its lookup and the
// query. run_on_loop returns the lambda's result, so the worker waits for it, which the
// by-reference capture relies on.
ShellCommand window_command(Query query) {
  return [query](ShellCore&, Invoke& invoke) {
    answer(invoke, run_on_loop([&]() -> Result<Json> {
             AppState& app = *invoke.app.state;
             auto window = target_window(app, invoke);
             if (!window) return std::move(window).take_error();
             return query(app, **window, invoke);
           }));
  };
}

// Labels come in the order of the windows map; no label argument is read.
void list_windows(ShellCore&, Invoke& invoke) {
  answer(invoke, run_on_loop([&]() -> Result<Json> {
           Json labels = Json::array();
           for (auto& [id, window] : invoke.app.state->windows) labels.push_back(window.label);
           return labels;
         }));
}

// The web view the query is about: the one named by "label", else the caller.
Result<WebviewEntry*> target_webview(AppState& app, const Invoke& invoke) {
  // As with target_window, a named label is scanned for and the first match wins; a name with no
  // match gets the missing web view text under the requested label.
  if (invoke.args.contains("label")) {
    auto label = command_arg_string(invoke, "label");
    if (!label) return std::move(label).take_error();
    for (auto& [id, view] : app.webviews) {
      if (view.label == *label) return &view;
    }
    return make_error(missing_webview_text(*label));
  }
  WebviewEntry* caller = entry_by_id(app, invoke.webview.id);
  if (caller == nullptr) return make_error(missing_webview_text(invoke.webview.label));
  return caller;
}

// Position within its window's content and size, from the web view's allocation.
ShellCommand webview_geometry(bool want_position) {
  // Sizes come from the widget's current allocation, scaled by the web view's own factor.
  return [want_position](ShellCore&, Invoke& invoke) {
    answer(invoke, run_on_loop([&]() -> Result<Json> {
             AppState& app = *invoke.app.state;
             auto view = target_webview(app, invoke);
             if (!view) return std::move(view).take_error();
             GtkWidget* widget = GTK_WIDGET((*view)->view);
             const int scale = gtk_widget_get_scale_factor(widget);
             if (!want_position) {
               return extent(gtk_widget_get_allocated_width(widget) * scale,
                             gtk_widget_get_allocated_height(widget) * scale);
             }
             // Position is the web view's top-left corner translated into its window's
             // coordinates. If the window entry is gone, the answer is (0, 0).
             WindowEntry* window = window_by_id(app, (*view)->window_id);
             int x = 0, y = 0;
             if (window != nullptr) {
               gtk_widget_translate_coordinates(widget, GTK_WIDGET(window->window), 0, 0, &x, &y);
             }
             return point(x * scale, y * scale);
           }));
  };
}

// One record per web view, with an empty windowLabel when its window entry can no longer be found.
void list_webview_records(ShellCore&, Invoke& invoke) {
  answer(invoke, run_on_loop([&]() -> Result<Json> {
           AppState& app = *invoke.app.state;
           Json all = Json::array();
           for (auto& [id, view] : app.webviews) {
             WindowEntry* window = window_by_id(app, view.window_id);
             all.push_back(Json{{"label", view.label},
                                {"windowLabel", window != nullptr ? window->label : ""}});
           }
           return all;
         }));
}

}  // namespace

// Empty fields leave whatever program and application names GLib already has.
void apply_program_identity(const ShellContext& context) {
  if (!context.package_name.empty()) g_set_prgname(context.package_name.c_str());
  if (!context.name.empty()) g_set_application_name(context.name.c_str());
}

void install_shell_commands(AppState& app) {
  // GDK derives the window class from the program name when it opens the display; the display
  // name replaces it afterwards.
  if (!app.context.name.empty()) gdk_set_program_class(app.context.name.c_str());
  // Core commands are installed before the GTK commands below are assigned, so a GTK command with
  // the same name replaces the core one.
  ShellCore& core = app.core;
  core.identity = ShellIdentity{app.context.name, app.context.version, app.context.identifier};
  // Tables from the context take precedence; they are compiled only when the context carries none.
  core.access = app.context.access_tables;
  if (!core.access) {
    // An app built without the context (tests and benchmarks) still decides on the product's
    // tables; a failure here is a broken build.
    Result<AccessAuthority> compiled = build_access_authority();
    if (compiled)
      core.access = std::make_shared<const AccessAuthority>(std::move(compiled).value());
  }
  install_core_commands(core);
  // Commands run on workers; the loop delivers events, and so registers listeners.
  core.on_event_thread = [](const std::function<void()>& work) { run_on_loop(work); };
  // A web view with no window entry has no window label, and the callback answers nullopt.
  core.window_label_of = [](const WebviewHandle& webview) -> std::optional<std::string> {
    auto window = webview_window(webview);
    if (!window) return std::nullopt;
    return window->label;
  };
  core.shell_commands["window.list"] = list_windows;
  // Every window query goes through window_command, so each one resolves its target window on the
  // loop first.
  for (const auto& [name, query] : window_queries)
    core.shell_commands[name] = window_command(query);
  core.shell_commands["webview.list"] = list_webview_records;
  // One factory serves both queries: true answers the position, false the size.
  core.shell_commands["webview.position"] = webview_geometry(true);
  core.shell_commands["webview.size"] = webview_geometry(false);
}

}  // namespace corvane_windows::shell::gtk
