// The host as shipped, with the end-to-end scenario pages as its front end and a report route
// that exists only in this build: every command that reaches the dispatcher, and every result a
// scenario page hands over, is appended as one JSON line to the file named by
// CORVANE_E2E_REPORT. A scenario page hands over results by navigating to
// bench://e2e-report.localhost/?r=<JSON>; that navigation is recorded and cancelled. Besides the
// main window the build opens a second window "e2e-second" and a child web view
// "browser-e2e-child" of the main window, both asking for second.html, which the application's
// schemes serve to "main" alone; their page loads are recorded. CORVANE_E2E_MAIN_PAGE names another
// page (with its query) for the main window, which gets "instance=N" added: 1 for the first
// start, one more after each restart (counted in the environment a restart keeps).
// CORVANE_E2E_MAIN_QUERY adds a query to the main page. With CORVANE_E2E_PAGE set, the main
// window opens on that page (path and query) instead, and nothing else opens.
// The update scenario points the self-update plug-in at its own server (see
// point_updater_at_scenario_server). With CORVANE_E2E_WATCH_CHOOSERS set, the state of every file
// chooser on screen goes to the report as it changes (see watch_file_choosers).
#include <unistd.h>

#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/json.hpp"
#include "common/url.hpp"
#include "context/local_names.hpp"
#include "main/caller_guard.hpp"
#include "main/dispatcher.hpp"
#include "main/main_window.hpp"
#include "main/startup.hpp"
#include "maker_route.hpp"
#include "shell/api.hpp"

namespace corvane_windows {
namespace {

constexpr std::string_view report_host = "e2e-report.localhost";
constexpr std::string_view second_window_label = "e2e-second";
constexpr std::string_view child_label = "browser-e2e-child";

std::mutex report_mutex;

void append_report(const Json& line) {
  const char* path = std::getenv("CORVANE_E2E_REPORT");
  if (path == nullptr) return;
  const std::lock_guard lock(report_mutex);
  if (FILE* file = std::fopen(path, "a")) {
    std::fprintf(file, "%s\n", write_json(line).c_str());
    std::fclose(file);
  }
}

// Records a scenario's results when `target` is the report address; answers whether it was one.
bool take_report(const std::string& label, const Url& target) {
  const std::optional<std::string_view> host = url_host(target);
  if (url_scheme(target) != shell::local_app_scheme || !host || *host != report_host) {
    return false;
  }
  Json line = Json::object();
  line["kind"] = "report";
  line["label"] = label;
  for (const auto& [key, value] : url_query_pairs(target)) {
    if (key != "r") continue;
    Result<Json> parsed = parse_json(value);
    line["data"] = parsed ? std::move(parsed).value() : Json(value);
  }
  append_report(line);
  return true;
}

int instance_number = 1;

// Records a page load of a web view other than "main": what it was given instead of an
// application page.
void record_load(const shell::WebviewHandle& webview, const std::string& url,
                 shell::PageLoadEvent event) {
  Json line = Json::object();
  line["kind"] = "load";
  line["label"] = webview.label;
  line["event"] = event == shell::PageLoadEvent::started ? "started" : "finished";
  line["url"] = url;
  append_report(line);
}

void count_instance() {
  const char* previous = std::getenv("CORVANE_E2E_INSTANCE");  // NOLINT(concurrency-mt-unsafe)
  if (previous != nullptr) instance_number = std::atoi(previous) + 1;
  setenv("CORVANE_E2E_INSTANCE", std::to_string(instance_number).c_str(), 1);
  Json line = Json::object();
  line["kind"] = "start";
  line["instance"] = instance_number;
  line["pid"] = getpid();
  append_report(line);
}

bool record_and_dispatch(shell::Invoke invoke) {
  Json line = Json::object();
  line["kind"] = "invoke";
  line["command"] = invoke.command;
  line["label"] = invoke.webview.label;
  line["args"] = invoke.args;
  append_report(line);
  return dispatch_command(std::move(invoke));
}

// The chooser's list of files: its one tree view.
GtkTreeView* file_list(GtkWidget* widget) {
  if (GTK_IS_TREE_VIEW(widget)) return GTK_TREE_VIEW(widget);
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  GtkTreeView* found = nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  for (GList* child = children; child != nullptr && found == nullptr; child = child->next) {
    found = file_list(GTK_WIDGET(child->data));
  }
  g_list_free(children);
  return found;
}

// What a harness that types into a file chooser waits for (dialog_e2e.py): a "chooser" line for
// each chooser on screen whenever this changes: its title, whether it has the keyboard focus, the
// folder it shows and whether it has read it (its list has the folder's rows), and the text of
// its focused entry (null while no entry has the focus).
Json chooser_state(GtkWindow* chooser) {
  Json line = Json::object();
  line["kind"] = "chooser";
  const char* title = gtk_window_get_title(chooser);
  line["title"] = title != nullptr ? title : "";
  line["active"] = gtk_window_is_active(chooser) == TRUE;
  gchar* folder = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(chooser));
  line["folder"] = folder != nullptr ? Json(folder) : Json(nullptr);
  g_free(folder);
  GtkTreeView* list = file_list(GTK_WIDGET(chooser));
  line["loaded"] = list != nullptr && gtk_tree_view_get_model(list) != nullptr;
  GtkWidget* focus = gtk_window_get_focus(chooser);
  line["entry"] = focus != nullptr && GTK_IS_ENTRY(focus) && gtk_widget_get_mapped(focus)
                      ? Json(gtk_entry_get_text(GTK_ENTRY(focus)))
                      : Json(nullptr);
  return line;
}

void watch_file_choosers() {
  g_timeout_add(
      20,
      [](gpointer) -> gboolean {
        static std::map<std::string, std::string> reported;  // title -> last state
        GList* toplevels = gtk_window_list_toplevels();
        for (GList* item = toplevels; item != nullptr; item = item->next) {
          if (!GTK_IS_FILE_CHOOSER_DIALOG(item->data) ||
              !gtk_widget_get_mapped(GTK_WIDGET(item->data))) {
            continue;
          }
          const Json line = chooser_state(GTK_WINDOW(item->data));
          std::string text = write_json(line);
          std::string& last = reported[line["title"].get<std::string>()];
          if (text != last) {
            append_report(line);
            last = std::move(text);
          }
        }
        g_list_free(toplevels);
        return G_SOURCE_CONTINUE;
      },
      nullptr);
}

Status setup_scenario_windows(const shell::AppHandle& app) {
  if (std::getenv("CORVANE_E2E_WATCH_CHOOSERS") != nullptr) {  // NOLINT(concurrency-mt-unsafe)
    watch_file_choosers();
  }
  shell::WebviewWindowOptions options = main_window_options();
  if (const char* page = std::getenv("CORVANE_E2E_MAIN_PAGE")) {  // NOLINT(concurrency-mt-unsafe)
    std::string address = page;
    address += address.find('?') == std::string::npos ? '?' : '&';
    options.url.value = address + "instance=" + std::to_string(instance_number);
  }
  // A scenario may hand the main page a query, such as the address of a server of its own.
  if (const char* query = std::getenv("CORVANE_E2E_MAIN_QUERY")) {  // NOLINT(concurrency-mt-unsafe)
    std::string_view added = query;
    if (!added.empty() && added.front() == '?' &&
        options.url.value.find('?') != std::string::npos) {
      options.url.value += '&';  // the page already has a query: add to it
      added.remove_prefix(1);
    }
    options.url.value += added;
  }
  options.hooks.on_navigation = [](const Url& target) {
    if (take_report("main", target)) return false;
    return workbench_navigation_filter(target);
  };
  if (const char* page = std::getenv("CORVANE_E2E_PAGE")) {  // NOLINT(concurrency-mt-unsafe)
    options.url = shell::WebviewUrl{shell::WebviewUrl::Kind::app, page};
    Result<shell::WebviewWindow> alone = shell::create_webview_window(app, std::move(options));
    if (!alone) return std::move(alone).take_error();
    end_app_with_main_window(app, alone->window);
    return {};
  }
  Result<shell::WebviewWindow> main = shell::create_webview_window(app, std::move(options));
  if (!main) return std::move(main).take_error();
  end_app_with_main_window(app, main->window);

  // Another window of the app's own, in the main window's profile: it would have the page bridge,
  // but it is never served an application page.
  shell::WebviewWindowOptions second;
  second.label = std::string(second_window_label);
  second.url = shell::WebviewUrl{shell::WebviewUrl::Kind::app, "second.html"};
  second.title = "E2E second window";
  second.width = 360;
  second.height = 160;
  second.hooks.on_navigation = [](const Url& target) {
    if (take_report(std::string(second_window_label), target)) return false;
    return workbench_navigation_filter(target);
  };
  second.hooks.on_page_load = record_load;
  Result<shell::WebviewWindow> second_window = shell::create_webview_window(app, std::move(second));
  if (!second_window) return std::move(second_window).take_error();

  // A child web view of the main window, like a browser preview.
  Result<std::filesystem::path> data = shell::app_local_data_dir(app);
  if (!data) return std::move(data).take_error();
  shell::ChildWebviewOptions child;
  child.label = std::string(child_label);
  child.url = shell::WebviewUrl{shell::WebviewUrl::Kind::app, "second.html"};
  child.data_directory = *data / "e2e-child-profile";
  child.focus = false;
  child.x = 860;
  child.y = 660;
  child.width = 320;
  child.height = 140;
  child.hooks.on_navigation = [](const Url& target) {
    if (take_report(std::string(child_label), target)) return false;
    return workbench_navigation_filter(target);
  };
  child.hooks.on_page_load = record_load;
  Result<shell::WebviewHandle> created =
      shell::create_child_webview(app, main->window, std::move(child));
  if (!created) return std::move(created).take_error();
  return {};
}

// The scenario windows, then the route to the maker's origins that only this build has.
Status setup_with_maker_route(const shell::AppHandle& app) {
  if (Status set_up = setup_scenario_windows(app); !set_up) return set_up;
  const std::optional<shell::WebviewWindow> main = shell::get_webview_window(app, "main");
  return main ? e2e::route_maker_origin(*main) : Status{};
}

// The update scenario's release server, signing key and certificate authority, from
// CORVANE_E2E_UPDATE_ENDPOINT, CORVANE_E2E_UPDATE_PUBKEY and CORVANE_E2E_UPDATE_CA.
void point_updater_at_scenario_server(HostParts& parts) {
  // NOLINTBEGIN(concurrency-mt-unsafe): read once, before any thread exists
  const char* endpoint = std::getenv("CORVANE_E2E_UPDATE_ENDPOINT");
  const char* pubkey = std::getenv("CORVANE_E2E_UPDATE_PUBKEY");
  const char* authority = std::getenv("CORVANE_E2E_UPDATE_CA");
  // NOLINTEND(concurrency-mt-unsafe)
  if (endpoint == nullptr || pubkey == nullptr || authority == nullptr) return;
  parts.updater = shell::UpdaterPluginBuilder().ca_bundle(authority).build();
  parts.build_context = [build = std::move(parts.build_context), endpoint = std::string(endpoint),
                         pubkey = std::string(pubkey)](AssetStore assets) -> Result<AppContext> {
    Result<AppContext> context = build(std::move(assets));
    if (context) {
      Json& updater = context->settings.plugin_settings["updater"];
      updater["endpoints"] = Json::array({endpoint});
      updater["pubkey"] = pubkey;
    }
    return context;
  };
}

}  // namespace
}  // namespace corvane_windows

int main() {
  corvane_windows::count_instance();
  corvane_windows::HostParts parts = corvane_windows::product_host_parts();
  parts.commands = corvane_windows::record_and_dispatch;
  parts.setup = corvane_windows::setup_with_maker_route;
  corvane_windows::point_updater_at_scenario_server(parts);
  corvane_windows::run_desktop_host(std::move(parts));
}
