// The default window icon on Windows: the executable's own icon resource, at the system's
// large-icon size, as straight (not premultiplied) RGBA.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace corvane_windows::os {

inline constexpr int executable_icon_resource = 32512;

struct IconPixels {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;  // rows top to bottom, 4 bytes per pixel
};

// The size to load at: SM_CXICON by SM_CYICON, each 32 where the system reports 0 or less.
struct IconSize {
  int width = 32;
  int height = 32;
};
IconSize large_icon_size();

// Icon resource 32512 of the running executable; nothing when it is missing or unreadable.
std::optional<IconPixels> read_executable_icon();

}  // namespace corvane_windows::os
