// Custom URI schemes on WebKit: each request is described to the scheme's handler, whose one-shot
// responder answers with status, ordered headers and body from any thread. The schemes serve the
// workbench's web view alone: another web view of its profile (the sign-in window, a window a page
// opened) gets an error, never the content; a frame of an outside page sees no load at all.
#include <atomic>

#include "context/local_names.hpp"
#include "shell/gtk/gtk_views_internal.hpp"

namespace corvane_windows::shell {

namespace gtk {

namespace {

struct PendingSchemeRequest {
  WebKitURISchemeRequest* request = nullptr;  // referenced until answered
  std::atomic<bool> answered{false};

  void finish(UriSchemeResponse response) {
    if (answered.exchange(true)) return;
    WebKitURISchemeRequest* held = request;
    auto respond = [held, response = std::move(response)] {
      GBytes* body = g_bytes_new(response.body.data(), response.body.size());
      GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
      WebKitURISchemeResponse* answer =
          webkit_uri_scheme_response_new(stream, static_cast<gint64>(response.body.size()));
      webkit_uri_scheme_response_set_status(answer, static_cast<guint>(response.status), nullptr);
      SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
      for (const auto& [name, value] : response.headers) {
        soup_message_headers_append(headers, name.c_str(), value.c_str());
        if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0) {
          webkit_uri_scheme_response_set_content_type(answer, value.c_str());
        }
      }
      webkit_uri_scheme_response_set_http_headers(answer, headers);
      webkit_uri_scheme_request_finish_with_response(held, answer);
      g_object_unref(answer);
      g_object_unref(stream);
      g_bytes_unref(body);
      g_object_unref(held);
    };
    if (on_loop_thread()) {
      respond();
    } else {
      post_to_loop(std::move(respond));
    }
  }

  ~PendingSchemeRequest() { finish(UriSchemeResponse{500, {}, {}}); }
};

struct SchemeBinding {
  AppState* app;
  UriSchemeHandler* handler;
};

void refuse(WebKitURISchemeRequest* request) {
  GError* error =
      g_error_new_literal(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "Not served to this web view");
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* binding = static_cast<SchemeBinding*>(data);
  UriSchemeRequest described;
  // A request that names no web view (WebKit gives none for some) is refused like a stranger's.
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  WebviewEntry* entry = view != nullptr ? entry_by_view(*binding->app, view) : nullptr;
  if (entry == nullptr || entry->label != app_schemes_webview) {
    refuse(request);
    return;
  }
  described.webview_label = entry->label;
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  described.method = method != nullptr ? method : "GET";
  described.url = webkit_uri_scheme_request_get_uri(request);
  if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
    SoupMessageHeadersIter iter;
    soup_message_headers_iter_init(&iter, headers);
    const char* name = nullptr;
    const char* value = nullptr;
    while (soup_message_headers_iter_next(&iter, &name, &value)) {
      described.headers.emplace_back(name, value);
    }
  }
  auto pending = std::make_shared<PendingSchemeRequest>();
  pending->request = WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request));
  UriSchemeResponder responder{
      [pending](UriSchemeResponse response) { pending->finish(std::move(response)); }};
  (*binding->handler)(AppHandle{binding->app}, described, std::move(responder));
}

}  // namespace

void register_schemes(AppState& app, WebKitWebContext* context) {
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  auto add = [&](const std::string& scheme, UriSchemeHandler* handler) {
    webkit_web_context_register_uri_scheme(context, scheme.c_str(), on_scheme_request,
                                           new SchemeBinding{&app, handler}, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  };
  if (app.context.app_pages) add(std::string(local_app_scheme), &app.context.app_pages);
  for (auto& [scheme, handler] : app.schemes) {
    if (scheme != local_app_scheme) add(scheme, &handler);
  }
}

}  // namespace gtk

// The application's pages come through the app scheme only; nothing here listens on the network.
bool app_served_over_http() {
  return false;
}

}  // namespace corvane_windows::shell
