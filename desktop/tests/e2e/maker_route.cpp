#include "maker_route.hpp"

#include <cstdlib>
#include <string>

#include "cloud_auth/cloud_window.hpp"
#include "context/maker_hosts.hpp"
#include "shell/gtk/native.hpp"

namespace corvane_windows::e2e {

Status route_maker_origin(const shell::WebviewWindow& window) {
  const char* proxy = std::getenv("CORVANE_E2E_MAKER_PROXY");
  const char* certificate_file = std::getenv("CORVANE_E2E_MAKER_CERT");
  // If either variable is unset, the profile is left untouched and the call still succeeds.
  if (proxy == nullptr || certificate_file == nullptr) return {};
  WebKitWebView* view = shell::gtk::native_webview(window.webview);
  if (view == nullptr) return make_error("the window to route has no web view");

  GError* error = nullptr;
  GTlsCertificate* certificate = g_tls_certificate_new_from_file(certificate_file, &error);
  // Reads the proxy address and certificate path from the environment and loads the certificate.
  // It then lets the view's web context accept that certificate for three hosts, and puts a custom
  // proxy on the view's website data manager.
  if (certificate == nullptr) {
    // GLib fills `error` whenever the load returns null, so its message is copied into the result
    // before the error is freed.
    std::string text = std::string("test certificate: ") + error->message;
    g_error_free(error);
    return make_error(std::move(text));
  }
  WebKitWebContext* context = webkit_web_view_get_context(view);
  // The certificate is allowed only for these three names, each passed as its own NUL-terminated
  // copy.
  for (std::string_view host :
       {maker_hosts::web_host, maker_hosts::accounts_host, cloud_auth::github_web_host}) {
    webkit_web_context_allow_tls_certificate_for_host(context, certificate,
                                                      std::string(host).c_str());
  }
  // Drops this function's own reference once every host has been registered.
  g_object_unref(certificate);

  // The null ignore-hosts list sends every host through the proxy. The settings object is freed
  // right after it is applied.
  WebKitNetworkProxySettings* settings = webkit_network_proxy_settings_new(proxy, nullptr);
  webkit_website_data_manager_set_network_proxy_settings(
      webkit_web_view_get_website_data_manager(view), WEBKIT_NETWORK_PROXY_MODE_CUSTOM, settings);
  webkit_network_proxy_settings_free(settings);
  return {};
}

}  // namespace corvane_windows::e2e
