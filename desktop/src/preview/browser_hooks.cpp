// The hooks installed on every browser preview. They run on the event-loop thread.
#include "main/main_window.hpp"
#include "preview/browser_preview.hpp"

namespace corvane_windows::preview {

bool browser_navigation_filter(const Url& target) {
  // A refused navigation leaves the preview where it is and tells nobody.
  return parse_browser_url(url_serialization(target)).ok();
}

bool refuse_download(const shell::WebviewHandle& /*webview*/, const Url& /*source*/) {
  return false;
}

void emit_preview_state(const shell::AppHandle& app, const std::string& id, const std::string& url,
                        shell::PageLoadEvent event) {
  Json state = Json::object();
  state["id"] = id;
  state["loading"] = event == shell::PageLoadEvent::started;
  state["url"] = url;
  // A page that is gone or not listening misses nothing it could act on.
  (void)shell::emit_to_webview(app, main_window_label, preview_state_event, std::move(state));
}

}  // namespace corvane_windows::preview
