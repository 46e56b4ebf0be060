// The default window icon: the executable's own icon, decoded to RGBA at the system's icon size.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace corvane_windows {

struct RgbaImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;  // rows top to bottom, 4 bytes per pixel, no padding
};

// The icon image compiled into the executable (generated at build time).
std::span<const unsigned char> compiled_window_icon();

// The size the system reports for large icons, in pixels; 0 when it reports none.
int system_large_icon_size();

// The size to decode at: the reported size, or 32 when the system reports 0 or less.
int window_icon_size(int reported_size);

// Decodes an encoded image (PNG, ICO, ...) into a size x size RGBA image; nothing when the bytes
// are not a readable image.
std::optional<RgbaImage> decode_window_icon(std::span<const unsigned char> encoded, int size);

}  // namespace corvane_windows
