/*
 * Converts text between UTF-8 and UTF-16 with the Win32 conversion calls, and formats system error
 * codes as UTF-8 text. Both conversions first ask for the needed length, then convert into a
 * buffer of exactly that size.
 */
#include "os/windows/system_text.hpp"

#include <windows.h>

#include <climits>

namespace corvane_windows::os {

std::string windows_error_text(unsigned long error_code) {
  wchar_t* message = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error_code, 0, reinterpret_cast<wchar_t*>(&message), 0, nullptr);
  std::wstring_view text;
  // A length of 0 means no message was found; the text stays empty and becomes "Unknown error".
  if (length != 0 && message != nullptr) text = std::wstring_view(message, length);
  // The system's messages end in a line break.
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ')) {
    text.remove_suffix(1);
  }
  std::string result = text.empty() ? "Unknown error" : wide_to_utf8(text);
  // FormatMessageW allocated this buffer; it is freed only after wide_to_utf8 has copied the text
  // out.
  if (message != nullptr) LocalFree(message);
  return result + " (os error " + std::to_string(error_code) + ")";
}

bool utf8_to_wide(std::string_view text, std::wstring& wide) {
  wide.clear();
  // Empty input succeeds with empty output, because the conversion call would report 0 and read as
  // a failure.
  if (text.empty()) return true;
  // The Win32 calls take int lengths.
  if (text.size() > INT_MAX) return false;
  const int size = static_cast<int>(text.size());
  const int needed =
      MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, nullptr, 0);
  if (needed <= 0) return false;
  wide.resize(static_cast<std::size_t>(needed));
  return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, wide.data(),
                             needed) == needed;
}

std::string wide_to_utf8(std::wstring_view wide) {
  if (wide.empty() || wide.size() > INT_MAX) return {};
  const int size = static_cast<int>(wide.size());
  const int needed =
      WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, nullptr, 0, nullptr, nullptr);
  if (needed <= 0) return {};
  std::string text(static_cast<std::size_t>(needed), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, text.data(), needed, nullptr, nullptr);
  return text;
}

}  // namespace corvane_windows::os
