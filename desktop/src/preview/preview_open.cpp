/*
 * Opens a browser preview as a hidden child webview of the main window. preview_open admits only
 * the workbench caller, checks the id and the address, and refuses once the number of views whose
 * labels count as previews reaches the limit. It then creates the view, labelled with the id, with
 * hooks that filter navigation, deny new windows and downloads, and report page loads under the
 * preview's id. Last, it records the id as not visible in the Browsers state and hides the view.
 */
#include "main/caller_guard.hpp"
#include "main/main_window.hpp"
#include "preview/browser_preview.hpp"
#include "preview/refuse_new_window.hpp"

namespace corvane_windows::preview {

namespace {

// Counts every webview the shell lists, whatever created it, by its label alone.
std::size_t preview_count(const shell::AppHandle& app) {
  std::size_t count = 0;
  for (const auto& [label, webview] : shell::list_webviews(app)) {
    if (counts_as_preview(label)) ++count;
  }
  return count;
}

shell::WebviewHooks preview_hooks(const shell::AppHandle& app, const std::string& id) {
  shell::WebviewHooks hooks;
  hooks.on_navigation = browser_navigation_filter;
  hooks.on_new_window = refuse_new_window;
  hooks.on_download = refuse_download;
  // app and id are captured by value, so the hook keeps its own copies after preview_open returns.
  hooks.on_page_load = [app, id](const shell::WebviewHandle&, const std::string& url,
                                 shell::PageLoadEvent event) {
    emit_preview_state(app, id, url, event);
  };
  return hooks;
}

}  // namespace

Status preview_open(const shell::WebviewHandle& caller, const shell::AppHandle& app,
                    const std::string& id, const std::string& url) {
  if (Status admitted = ensure_workbench_caller(caller); !admitted) return admitted;
  if (!is_preview_id(id)) return make_error(std::string(invalid_preview_id));
  Result<Url> address = parse_browser_url(url);
  if (!address) return std::move(address).take_error();
  // The count and the addition below are separate steps; the shell's answer to the addition
  // decides about a label already in use.
  if (preview_count(app) >= preview_limit) return make_error(std::string(too_many_previews));
  const std::optional<shell::WindowHandle> main = shell::get_window(app, main_window_label);
  if (!main) return make_error(std::string(workbench_window_closed));
  Result<std::filesystem::path> local_data = shell::app_local_data_dir(app);
  if (!local_data) return std::move(local_data).take_error();

  shell::ChildWebviewOptions options;
  options.label = id;
  options.url = shell::WebviewUrl{shell::WebviewUrl::Kind::external, url_serialization(*address)};
  // One profile for all previews, apart from the main page's, kept across runs.
  options.data_directory = *local_data / browser_profile_dir;
  // The view starts unfocused, one pixel square at the origin, and is hidden at the end of this
  // call.
  options.focus = false;
  options.x = 0;
  options.y = 0;
  options.width = 1;
  options.height = 1;
  options.hooks = preview_hooks(app, id);
  Result<shell::WebviewHandle> created =
      shell::create_child_webview(app, *main, std::move(options));
  if (!created) return std::move(created).take_error();

  Result<std::shared_ptr<Browsers>> browsers = shell::managed_state<Browsers>(app);
  if (!browsers) return std::move(browsers).take_error();
  {
    auto views = (*browsers)->views.lock();
    if (!views) return make_error(std::string(browser_state_unavailable));
    (**views)[id] = false;
  }
  // The call's status is the status of hiding the view.
  return shell::hide_webview(*created);
}

}  // namespace corvane_windows::preview
