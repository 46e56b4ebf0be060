// The default browser on Linux: GIO's default handler for the address's scheme, as the desktop
// session has configured it (mimeapps.list, x-scheme-handler/<scheme>).
#include "os/browser.hpp"

#include <gio/gio.h>

namespace corvane_windows::os {

Status open_in_default_browser(const std::string& url) {
  GError* error = nullptr;
  // No launch context: the host has no startup notification to pass on, and GIO then spawns the
  // handler detached from this thread.
  if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) return {};
  std::string text = "Could not open the default browser (";
  text += error != nullptr && error->message != nullptr ? error->message : "unknown error";
  text += ")";
  if (error != nullptr) g_error_free(error);
  return make_error(std::move(text));
}

}  // namespace corvane_windows::os
