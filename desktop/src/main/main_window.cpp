#include "main/main_window.hpp"

#include <optional>

#include "context/local_names.hpp"
#include "main/caller_guard.hpp"

namespace corvane_windows {

// The shell serves the application's pages and documents to this web view only.
static_assert(main_window_label == shell::app_schemes_webview);

shell::WebviewWindowOptions main_window_options() {
  shell::WebviewWindowOptions options;
  options.label = std::string(main_window_label);
  options.url = shell::WebviewUrl{shell::WebviewUrl::Kind::app, "index.html"};
  options.title = std::string(main_window_title);
  options.width = 1200;
  options.height = 820;
  options.min_size = std::pair{760.0, 600.0};
  // Drops onto the workbench are the page's business.
  options.drag_drop_handler = false;
  options.hooks.on_navigation = workbench_navigation_filter;
  return options;
}

void end_app_with_main_window(const shell::AppHandle& app, const shell::WindowHandle& main) {
  shell::on_window_event(main,
                         [app](const shell::WindowHandle& window, const shell::WindowEvent& event) {
                           if (event.kind != shell::WindowEvent::Kind::destroyed) return;
                           for (const auto& [label, webview] : shell::list_webviews(app)) {
                             Result<shell::WindowHandle> other = shell::webview_window(webview);
                             // A window that is already going answers an error; it closes all the
                             // same.
                             if (other && other->id != window.id) (void)shell::close_window(*other);
                           }
                         });
}

Status setup_main_window(const shell::AppHandle& app) {
  Result<shell::WebviewWindow> created = shell::create_webview_window(app, main_window_options());
  if (!created) return std::move(created).take_error();
  end_app_with_main_window(app, created->window);
  return {};
}

void on_second_instance(const shell::AppHandle& app, const std::vector<std::string>& /*args*/,
                        const std::string& /*cwd*/) {
  const std::optional<shell::WebviewWindow> main =
      shell::get_webview_window(app, main_window_label);
  if (!main) return;
  // Nothing to do when the window cannot take the focus.
  (void)shell::focus_window(main->window);
}

}  // namespace corvane_windows
