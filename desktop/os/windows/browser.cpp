// Opening an address with the shell's "open" verb. The shell may use COM for it, so the call
// runs on a thread of its own that initialises COM as a single-threaded apartment: the caller's
// thread may already be in another apartment mode, and its COM state stays untouched.
#include <objbase.h>
#include <shellapi.h>
#include <windows.h>

#include <cstdint>
#include <string>

#include "common/thread.hpp"
#include "os/browser.hpp"
#include "os/windows/system_text.hpp"

namespace corvane_windows::os {

namespace {

constexpr const char* browser_error_prefix = "Could not open the default browser (";

std::intptr_t shell_open(const std::wstring& url) {
  const HRESULT initialised =
      CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  const auto result = reinterpret_cast<std::intptr_t>(
      ShellExecuteW(nullptr, L"open", url.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  // Balanced only when this call initialised (or re-entered) the apartment.
  if (SUCCEEDED(initialised)) CoUninitialize();
  return result;
}

}  // namespace

Status open_in_default_browser(const std::string& url) {
  std::wstring wide;
  if (!utf8_to_wide(url, wide)) {
    return make_error(browser_error_prefix + windows_error_text(ERROR_NO_UNICODE_TRANSLATION) +
                      ")");
  }
  std::intptr_t result = 0;
  Result<JoinHandle> opener =
      try_spawn_thread({"open-browser", 0}, [&wide, &result] { result = shell_open(wide); });
  if (!opener) return make_error(browser_error_prefix + opener.error() + ")");
  opener->join();
  // Values of 32 and below are the shell's error codes.
  if (result > 32) return {};
  return make_error(browser_error_prefix + std::string("Windows error ") +
                    std::to_string(static_cast<std::int64_t>(result)) + ")");
}

}  // namespace corvane_windows::os
