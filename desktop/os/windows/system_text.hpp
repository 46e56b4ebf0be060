// Texts at the Win32 boundary: UTF-8 inside the host, UTF-16 towards the system.
#pragma once

#include <string>
#include <string_view>

namespace corvane_windows::os {

// "<the system's message for the code> (os error N)", from FormatMessageW.
std::string windows_error_text(unsigned long error_code);

// UTF-8 to UTF-16 and back; false or empty only for text that is not well-formed.
bool utf8_to_wide(std::string_view text, std::wstring& wide);
std::string wide_to_utf8(std::wstring_view wide);

}  // namespace corvane_windows::os
