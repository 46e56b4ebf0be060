#include "main/caller_guard.hpp"

#include <optional>
#include <string>

#include "context/local_names.hpp"
#include "main/main_window.hpp"

namespace corvane_windows {

namespace {

// The app host over http(s), on any port, is the application only where the shell serves it
// there. Elsewhere it is whatever listens on loopback at that port (a development server, say),
// which must neither show in the main web view, where the application's schemes answer, nor run
// commands.
bool is_app_page_over_http(const Url& url) {
  const std::string_view scheme = url_scheme(url);
  if (scheme != "https" && scheme != "http") return false;
  const std::optional<std::string_view> host = url_host(url);
  return host && *host == shell::local_app_host && shell::app_served_over_http();
}

}  // namespace

Status ensure_workbench_caller(const shell::WebviewHandle& caller) {
  return ensure_workbench_caller(caller, nullptr);
}

Status ensure_workbench_caller(const shell::WebviewHandle& caller, const Url* caller_page) {
  if (caller.label != main_window_label) return make_error(std::string(caller_not_main_window));
  Result<Url> read_now = make_error(std::string());
  if (caller_page == nullptr) {
    read_now = shell::webview_url(caller);
    if (!read_now) return make_error(std::string(caller_document_unavailable));
  }
  const Url* current = caller_page != nullptr ? caller_page : &*read_now;
  // The guard is narrower than the navigation filter: on the app scheme only "localhost" is the
  // workbench; the main web view may stand on another host of that scheme but gets no commands.
  if (url_scheme(*current) == shell::local_app_scheme) {
    const std::optional<std::string_view> host = url_host(*current);
    if (host && *host == "localhost") return {};
  }
  if (is_app_page_over_http(*current)) return {};
  return make_error(std::string(caller_not_workbench_document));
}

bool workbench_navigation_filter(const Url& target) {
  if (url_scheme(target) == shell::local_app_scheme) return true;
  return is_app_page_over_http(target);
}

}  // namespace corvane_windows
