// The host as shipped, except that its main window also prints "load-finished <ns>"
// (CLOCK_MONOTONIC) when its page has loaded, for the start-up benchmark.
#include <time.h>

#include <cstdio>

#include "main/main_window.hpp"
#include "main/startup.hpp"

namespace {

corvane_windows::Status setup_timed_main_window(const corvane_windows::shell::AppHandle& app) {
  corvane_windows::shell::WebviewWindowOptions options = corvane_windows::main_window_options();
  options.hooks.on_page_load = [](const corvane_windows::shell::WebviewHandle&, const std::string&,
                                  corvane_windows::shell::PageLoadEvent event) {
    if (event != corvane_windows::shell::PageLoadEvent::finished) return;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    std::printf("load-finished %lld\n",
                static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
    std::fflush(stdout);
  };
  corvane_windows::Result<corvane_windows::shell::WebviewWindow> created =
      corvane_windows::shell::create_webview_window(app, std::move(options));
  if (!created) return std::move(created).take_error();
  return {};
}

}  // namespace

int main() {
  corvane_windows::HostParts parts = corvane_windows::product_host_parts();
  parts.setup = setup_timed_main_window;
  corvane_windows::run_desktop_host(std::move(parts));
}
