// The commands that drive an open preview. They run on the thread that delivers commands and
// hold the `views` lock only around one map operation, never across a shell call.
#include <algorithm>
#include <functional>

#include "main/caller_guard.hpp"
#include "main/main_window.hpp"
#include "preview/browser_preview.hpp"
#include "preview/document_preview.hpp"

namespace corvane_windows::preview {

namespace {

// Runs one change of the `views` map, or answers the state's text when its lock has failed.
Status change_views(const shell::AppHandle& app,
                    const std::function<void(std::unordered_map<std::string, bool>&)>& change) {
  Result<std::shared_ptr<Browsers>> browsers = shell::managed_state<Browsers>(app);
  if (!browsers) return std::move(browsers).take_error();
  auto views = (*browsers)->views.lock();
  if (!views) return make_error(std::string(browser_state_unavailable));
  change(**views);
  return {};
}

Status mark_visible(const shell::AppHandle& app, const std::string& id, bool visible) {
  return change_views(app, [&](auto& views) { views[id] = visible; });
}

bool in_main_window(const shell::WebviewHandle& webview) {
  Result<shell::WindowHandle> window = shell::webview_window(webview);
  return window && window->label == main_window_label;
}

}  // namespace

Result<shell::WebviewHandle> browser_webview(const shell::AppHandle& app, std::string_view id) {
  if (!is_preview_id(id)) return make_error(std::string(invalid_preview_id));
  std::optional<shell::WebviewHandle> webview = shell::get_webview(app, id);
  if (!webview) return make_error(std::string(preview_view_closed));
  if (!in_main_window(*webview)) return make_error(std::string(invalid_preview_owner));
  return *webview;
}

Status preview_bounds(const shell::WebviewHandle& caller, const shell::AppHandle& app,
                      const std::string& id, double x, double y, double width, double height,
                      bool visible) {
  if (Status admitted = ensure_workbench_caller(caller); !admitted) return admitted;
  for (double bound : {x, y, width, height}) {
    if (!is_preview_bound(bound)) return make_error(std::string(invalid_preview_bounds));
  }
  Result<shell::WebviewHandle> webview = browser_webview(app, id);
  if (!webview) return std::move(webview).take_error();
  // Not visible while it is being placed; the flag turns true only after a successful show.
  if (Status marked = mark_visible(app, id, false); !marked) return marked;
  if (!visible) return shell::hide_webview(*webview);
  if (Status moved = shell::set_webview_position(*webview, x, y); !moved) return moved;
  if (Status sized = shell::set_webview_size(*webview, std::max(width, 1.0), std::max(height, 1.0));
      !sized) {
    return sized;
  }
  if (Status shown = shell::show_webview(*webview); !shown) return shown;
  return mark_visible(app, id, true);
}

Status preview_reload(const shell::WebviewHandle& caller, const shell::AppHandle& app,
                      const std::string& id) {
  if (Status admitted = ensure_workbench_caller(caller); !admitted) return admitted;
  Result<shell::WebviewHandle> webview = browser_webview(app, id);
  if (!webview) return std::move(webview).take_error();
  return shell::reload_webview(*webview);
}

Status preview_navigate(const shell::WebviewHandle& caller, const shell::AppHandle& app,
                        const std::string& id, const std::string& url) {
  if (Status admitted = ensure_workbench_caller(caller); !admitted) return admitted;
  Result<shell::WebviewHandle> webview = browser_webview(app, id);
  if (!webview) return std::move(webview).take_error();
  Result<Url> address = parse_browser_url(url);
  if (!address) return std::move(address).take_error();
  return shell::navigate_webview(*webview, *address);
}

Status preview_close(const shell::WebviewHandle& caller, const shell::AppHandle& app,
                     const std::string& id) {
  if (Status admitted = ensure_workbench_caller(caller); !admitted) return admitted;
  if (!is_preview_id(id)) return make_error(std::string(invalid_preview_id));
  // A failed `views` lock must not keep a preview alive: nothing could ever close it but a
  // reset of every preview. The close goes on, and the lock's text is the answer after it.
  Status forgotten = change_views(app, [&](auto& views) { views.erase(id); });
  if (!shell::get_webview(app, id)) return forgotten;
  Result<shell::WebviewHandle> webview = browser_webview(app, id);
  if (!webview) return std::move(webview).take_error();
  if (Status closed = shell::close_webview(*webview); !closed) return closed;
  return forgotten;
}

Status preview_reset(const shell::WebviewHandle& caller, const shell::AppHandle& app,
                     Documents& documents) {
  if (Status admitted = ensure_workbench_caller(caller); !admitted) return admitted;
  for (const auto& [label, webview] : shell::list_webviews(app)) {
    if (!is_preview_id(label) || !in_main_window(webview)) continue;
    if (Status closed = shell::close_webview(webview); !closed) return closed;
  }
  {
    auto entries = lock_documents(documents);
    if (!entries) return make_error(std::string(preview_storage_unavailable));
    (*entries)->clear();  // next_id keeps counting
  }
  return change_views(app, [](auto& views) { views.clear(); });
}

}  // namespace corvane_windows::preview
