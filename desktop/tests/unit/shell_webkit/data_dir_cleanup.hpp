// Removing a run's temporary data directory: WebKit's processes keep writing into it until their
// web views are gone, so the windows close first and the removal is retried briefly.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "shell/gtk/native.hpp"

namespace corvane_windows::shell::webkit_test {

// Desktop services started for the run may create folders in it late; the process's exit
// removes what they left.
inline void remove_again_at_exit(const std::string& dir) {
  static std::string last_dir;
  last_dir = dir;
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(last_dir, ignored);
  });
}

inline void close_windows_and_remove(const AppHandle& app, const std::string& dir) {
  remove_again_at_exit(dir);
  for (const auto& [label, webview] : list_webviews(app)) {
    if (auto window = webview_window(webview)) (void)close_window(*window);
  }
  for (int attempt = 0; attempt < 40; ++attempt) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
    while (std::chrono::steady_clock::now() < until) g_main_context_iteration(nullptr, FALSE);
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    if (!std::filesystem::exists(dir, ignored)) return;
  }
}

}  // namespace corvane_windows::shell::webkit_test
