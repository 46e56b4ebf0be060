// The hooks of a web view and its context: navigation, new windows, page loads and downloads,
// each handed to the closures the web view was built with.
#include "shell/gtk/gtk_views_internal.hpp"
#include "shell/local_names.hpp"

namespace corvane_windows::shell {

namespace gtk {

std::optional<Url> parsed_uri(const char* uri) {
  if (uri == nullptr) return std::nullopt;
  auto parsed = parse_url(uri);
  if (!parsed) return std::nullopt;
  return std::move(parsed).value();
}

namespace {

// WebKit asks the navigation policy for frames and the top document alike and does not say which
// (its page API has no main-frame flag). So the hook is asked at the action, and a refusal is
// only carried out once the load shows itself as the top document's: when it starts, or at the
// latest when its response arrives. Frames whose address the hook would refuse still load.
bool refused_for_top(WebviewEntry& entry, const char* uri) {
  return uri != nullptr && entry.refused_targets.count(uri) > 0;
}

}  // namespace

gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  AppState& app = *current_app_state();
  WebviewEntry* entry = entry_by_id(app, data_id(data));
  if (entry == nullptr || !entry->hooks.on_navigation) return FALSE;
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    std::optional<Url> target = parsed_uri(uri);
    NavigationHandler hook = entry->hooks.on_navigation;
    // An address that does not parse is refused rather than shown unchecked.
    bool allowed = target && hook(*target);
    entry = entry_by_id(app, data_id(data));  // the hook may have closed the web view
    if (!allowed && entry != nullptr && uri != nullptr) entry->refused_targets.insert(uri);
    return FALSE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
    const char* uri =
        webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
    if (refused_for_top(*entry, uri)) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  (void)view;
  return FALSE;
}

GtkWidget* on_create(WebKitWebView* /*view*/, WebKitNavigationAction* action, gpointer data) {
  AppState& app = *current_app_state();
  WebviewEntry* entry = entry_by_id(app, data_id(data));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::optional<Url> target = parsed_uri(uri);
  NewWindowAnswer answer = NewWindowAnswer::allow;
  if (entry != nullptr && entry->hooks.on_new_window) {
    NewWindowHandler hook = entry->hooks.on_new_window;
    answer = target ? hook(*target) : NewWindowAnswer::deny;
  }
  // The shell never hands WebKit a related view: a related view would share the opener's content
  // manager, and with it the command channel. An allowed page opens in a plain new window.
  if (answer == NewWindowAnswer::allow && target) {
    WebviewWindowOptions options;
    options.label = "window-" + std::to_string(app.next_id.load());
    options.url = WebviewUrl{WebviewUrl::Kind::external, url_serialization(*target)};
    options.title = url_serialization(*target);
    (void)open_window(app, std::move(options), false);
  }
  return nullptr;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  AppState& app = *current_app_state();
  std::uint64_t id = data_id(data);
  if (WebviewEntry* entry = entry_by_id(app, id)) {
    if (event == WEBKIT_LOAD_STARTED && refused_for_top(*entry, webkit_web_view_get_uri(view))) {
      entry->refused_targets.clear();
      webkit_web_view_stop_loading(view);
      return;
    }
    if (event == WEBKIT_LOAD_COMMITTED) entry->refused_targets.clear();
  }
  if (event == WEBKIT_LOAD_COMMITTED) clear_page_listeners(app.core, id);
  if (event != WEBKIT_LOAD_STARTED && event != WEBKIT_LOAD_FINISHED) return;
  WebviewEntry* entry = entry_by_id(app, id);
  if (entry == nullptr || !entry->hooks.on_page_load) return;
  const char* uri = webkit_web_view_get_uri(view);
  PageLoadHandler hook = entry->hooks.on_page_load;
  hook(WebviewHandle{entry->id, entry->label}, uri != nullptr ? uri : "",
       event == WEBKIT_LOAD_STARTED ? PageLoadEvent::started : PageLoadEvent::finished);
}

// A refused target that WebKit cannot load at all (a scheme nobody handles, such as the sign-in
// window's callback address) fails before its load starts; left to WebKit, the failure would
// replace the page that asked for it with an error page under the refused address.
gboolean on_load_failed(WebKitWebView* /*view*/, WebKitLoadEvent /*event*/, gchar* uri,
                        GError* /*error*/, gpointer data) {
  AppState& app = *current_app_state();
  WebviewEntry* entry = entry_by_id(app, data_id(data));
  return entry != nullptr && refused_for_top(*entry, uri) ? TRUE : FALSE;
}

void on_download_started(WebKitWebContext* /*context*/, WebKitDownload* download, gpointer) {
  AppState& app = *current_app_state();
  WebKitWebView* view = webkit_download_get_web_view(download);
  WebviewEntry* entry = view != nullptr ? entry_by_view(app, view) : nullptr;
  if (entry == nullptr || !entry->hooks.on_download) return;
  std::optional<Url> source =
      parsed_uri(webkit_uri_request_get_uri(webkit_download_get_request(download)));
  DownloadHandler hook = entry->hooks.on_download;
  if (!source || !hook(WebviewHandle{entry->id, entry->label}, *source)) {
    webkit_download_cancel(download);
  }
}
}  // namespace gtk
}  // namespace corvane_windows::shell
