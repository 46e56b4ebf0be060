// The hooks of a web view and its context: navigation, new windows, page loads and downloads,
// each handed to the closures the web view was built with.
#include <utility>

#include "context/local_names.hpp"
#include "shell/gtk/gtk_views_internal.hpp"

namespace corvane_windows::shell {

namespace gtk {

std::optional<Url> parsed_uri(const char* uri) {
  if (uri == nullptr) return std::nullopt;
  auto parsed = parse_url(uri);
  if (!parsed) return std::nullopt;
  return std::move(parsed).value();
}

namespace {

// A frame's srcdoc document loads as about:srcdoc, and a fragment link inside it stays there; no
// srcdoc ever comes with a query, from a link or from a form. Those can only be a document's own
// navigation, refused at the decision like any other.
bool may_load_srcdoc(const Url& target, WebKitNavigationType type) {
  return !url_query(target) && type != WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
         type != WEBKIT_NAVIGATION_TYPE_FORM_SUBMITTED &&
         type != WEBKIT_NAVIGATION_TYPE_FORM_RESUBMITTED;
}

// WebKit asks the navigation policy for frames and the top document alike and does not say which:
// neither the action nor its request names the frame. So a refused address that would leave this
// process (a network address, a local file, a scheme nothing here serves) is refused at the
// decision, before any request is made: the top document never goes there and sends nothing, and
// a frame of the page cannot load it either. The addresses that an application page's frames do
// load (its frame-src allows its own pages, blob: and the schemes this shell serves) never leave
// the process; a refusal of one of those waits until the load shows itself as the top document's:
// at its response, or, for one that has none (about:srcdoc), once it has replaced the page, which
// the web view then goes back to. about:blank is refused at the decision too: a frame refused it
// keeps the empty document it already has, and its load event.
bool stays_in_process(const AppState& app, const Url& target, WebKitNavigationType type) {
  std::string_view scheme = url_scheme(target);
  if (scheme == "blob" || scheme == "data") return true;
  if (scheme == "about") return url_path(target) == "srcdoc" && may_load_srcdoc(target, type);
  if (scheme == local_app_scheme) return static_cast<bool>(app.context.app_pages);
  return app.schemes.count(std::string(scheme)) > 0;
}

bool refused_for_top(WebviewEntry& entry, const char* uri) {
  return uri != nullptr && entry.refused_targets.count(uri) > 0;
}

// A refused address without a response to refuse it at has replaced the top document: WebKit
// names the top document's address only at the commit, and about:srcdoc commits without waiting
// for anything of this process. The web view goes back to the page it showed: WebKit keeps that
// page in its back/forward cache, so it comes back as it was; where it cannot (the page was
// replaced in its history) it loads again.
void return_to_left_page(WebviewEntry& entry, const std::string& left) {
  if (left.empty()) return;  // it showed nothing yet
  entry.returning = true;
  WebKitBackForwardListItem* back =
      webkit_back_forward_list_get_back_item(webkit_web_view_get_back_forward_list(entry.view));
  if (back != nullptr && left == webkit_back_forward_list_item_get_uri(back)) {
    webkit_web_view_go_back(entry.view);
  } else {
    webkit_web_view_load_uri(entry.view, left.c_str());
  }
}

void report_page_load(AppState& app, std::uint64_t id, WebKitWebView* view, PageLoadEvent event) {
  WebviewEntry* entry = entry_by_id(app, id);
  if (entry == nullptr || !entry->hooks.on_page_load) return;
  const char* uri = webkit_web_view_get_uri(view);
  PageLoadHandler hook = entry->hooks.on_page_load;
  hook(WebviewHandle{entry->id, entry->label}, uri != nullptr ? uri : "", event);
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
    if (target && hook(*target)) return FALSE;
    entry = entry_by_id(app, data_id(data));  // the hook may have closed the web view
    if (entry != nullptr && target &&
        stays_in_process(app, *target, webkit_navigation_action_get_navigation_type(action))) {
      const char* shown = webkit_web_view_get_uri(view);
      entry->refused_targets.insert_or_assign(uri, shown != nullptr ? shown : "");
      return FALSE;
    }
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
    entry->main_response = true;
    const char* uri =
        webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
    if (refused_for_top(*entry, uri)) {
      entry->start_held = false;
      entry->stopping_refused_load = true;
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (entry->start_held) {
      entry->start_held = false;
      report_page_load(app, entry->id, view, PageLoadEvent::started);
    }
  }
  return FALSE;
}

namespace {

// What a page opens in a window of its own shows web pages and nothing else: no local file, no
// page of the application, no address that carries its own content (data:, blob:, about:).
bool is_web_page(const Url& target) {
  std::string_view scheme = url_scheme(target);
  return scheme == "http" || scheme == "https";
}

}  // namespace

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
  // manager, and with it the command channel. An allowed web page opens in a plain new window
  // that stays on web pages.
  if (answer == NewWindowAnswer::allow && target && is_web_page(*target)) {
    WebviewWindowOptions options;
    options.label = "window-" + std::to_string(app.next_id.load());
    options.url = WebviewUrl{WebviewUrl::Kind::external, url_serialization(*target)};
    options.title = url_serialization(*target);
    options.hooks.on_navigation = is_web_page;
    (void)open_window(app, std::move(options), false);
  }
  return nullptr;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  AppState& app = *current_app_state();
  std::uint64_t id = data_id(data);
  WebviewEntry* entry = entry_by_id(app, id);
  if (entry == nullptr) return;
  switch (event) {
    case WEBKIT_LOAD_STARTED:
      entry->main_response = false;
      // The view's address does not yet name the load that starts. While a refusal waits for the
      // top document's response, the start is held until the load shows which it is.
      if (!entry->refused_targets.empty()) {
        entry->start_held = true;
        return;
      }
      break;
    case WEBKIT_LOAD_COMMITTED: {
      const char* uri = webkit_web_view_get_uri(view);
      if (refused_for_top(*entry, uri)) {
        // No page load: its end is dropped like a stopped one's, and the page's listeners stay
        // for the page that comes back.
        entry->start_held = false;
        entry->stopping_refused_load = true;
        return_to_left_page(*entry, entry->refused_targets.at(uri));
        return;
      }
      entry->refused_targets.clear();
      if (std::exchange(entry->returning, false) && !entry->main_response) {
        // The page came back from the back/forward cache as it was: it never left, for the
        // hooks and for its listeners. Its held start stays held, so its end is dropped too.
        return;
      }
      clear_page_listeners(app.core, id);
      if (entry->start_held) {
        entry->start_held = false;
        report_page_load(app, id, view, PageLoadEvent::started);
      }
      return;
    }
    case WEBKIT_LOAD_FINISHED:
      // A refused load, or one that ended before showing anything while held: no page load.
      if (entry->stopping_refused_load || entry->start_held) {
        entry->stopping_refused_load = false;
        entry->start_held = false;
        return;
      }
      break;
    default:
      return;
  }
  report_page_load(app, id, view,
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
  if (entry != nullptr && entry->hooks.on_download) {
    std::optional<Url> source =
        parsed_uri(webkit_uri_request_get_uri(webkit_download_get_request(download)));
    DownloadHandler hook = entry->hooks.on_download;
    if (!source || !hook(WebviewHandle{entry->id, entry->label}, *source)) {
      webkit_download_cancel(download);
      return;
    }
  }
  place_download(download);
}

}  // namespace gtk
}  // namespace corvane_windows::shell
