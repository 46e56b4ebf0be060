/*
 * Loads the running executable's icon resource at the system's large-icon size and turns it into
 * straight RGBA rows. IconParts holds every object the load creates and frees them on every return
 * path. read_pixels copies a bitmap as top-down 32-bit BGRA: first the colour bitmap, then the
 * mask only when no pixel carries alpha. Any failed step gives nothing rather than a partial
 * image.
 */
#include "os/windows/executable_icon.hpp"

#include <windows.h>

#include <algorithm>
#include <cstddef>

namespace corvane_windows::os {

namespace {

// Every early return in read_executable_icon leaves through this destructor, so handles from a
// load that fails halfway are still released.
struct IconParts {
  HICON icon = nullptr;
  ICONINFO info{};
  HDC dc = nullptr;
  ~IconParts() {
    if (info.hbmColor != nullptr) DeleteObject(info.hbmColor);
    if (info.hbmMask != nullptr) DeleteObject(info.hbmMask);
    if (dc != nullptr) DeleteDC(dc);
    if (icon != nullptr) DestroyIcon(icon);
  }
};

// A bitmap's pixels as top-down 32-bit BGRA rows.
bool read_pixels(HDC dc, HBITMAP bitmap, int width, int height, std::vector<std::uint8_t>& out) {
  BITMAPINFO format{};
  format.bmiHeader.biSize = sizeof format.bmiHeader;
  format.bmiHeader.biWidth = width;
  format.bmiHeader.biHeight = -height;  // negative: top-down rows
  format.bmiHeader.biPlanes = 1;
  format.bmiHeader.biBitCount = 32;
  format.bmiHeader.biCompression = BI_RGB;
  // A 32 by 32 icon needs 32 * 32 * 4 = 4096 bytes. GetDIBits returns the number of scan lines it
  // copied, so success means all `height` rows arrived.
  out.assign(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4, 0);
  return GetDIBits(dc, bitmap, 0, static_cast<UINT>(height), out.data(), &format, DIB_RGB_COLORS) ==
         height;
}

}  // namespace

IconSize large_icon_size() {
  IconSize size;
  const int width = GetSystemMetrics(SM_CXICON);
  const int height = GetSystemMetrics(SM_CYICON);
  if (width > 0) size.width = width;
  if (height > 0) size.height = height;
  return size;
}

std::optional<IconPixels> read_executable_icon() {
  const IconSize size = large_icon_size();
  IconParts parts;
  parts.icon = static_cast<HICON>(LoadImageW(GetModuleHandleW(nullptr),
                                             MAKEINTRESOURCEW(executable_icon_resource), IMAGE_ICON,
                                             size.width, size.height, LR_DEFAULTCOLOR));
  if (parts.icon == nullptr || !GetIconInfo(parts.icon, &parts.info)) return std::nullopt;
  // A monochrome icon has no colour bitmap; the product's icon always has one.
  if (parts.info.hbmColor == nullptr) return std::nullopt;
  parts.dc = CreateCompatibleDC(nullptr);
  if (parts.dc == nullptr) return std::nullopt;

  std::vector<std::uint8_t> colour;
  if (!read_pixels(parts.dc, parts.info.hbmColor, size.width, size.height, colour)) {
    return std::nullopt;
  }
  const std::size_t pixels = colour.size() / 4;
  bool has_alpha = false;
  // Stops at the first non-zero alpha byte. An alpha channel that is zero everywhere counts as no
  // alpha, and the mask is used instead.
  for (std::size_t i = 0; i < pixels && !has_alpha; ++i) has_alpha = colour[i * 4 + 3] != 0;
  // Images without an alpha channel take their transparency from the mask: set bits are
  // transparent.
  std::vector<std::uint8_t> mask;
  // The mask is read in the same 32-bit format, so each mask pixel also takes 4 bytes and the loop
  // below tests its first byte at i * 4.
  if (!has_alpha && (parts.info.hbmMask == nullptr ||
                     !read_pixels(parts.dc, parts.info.hbmMask, size.width, size.height, mask))) {
    return std::nullopt;
  }

  IconPixels image;
  image.width = size.width;
  image.height = size.height;
  image.rgba.resize(colour.size());
  for (std::size_t i = 0; i < pixels; ++i) {
    const std::uint8_t* bgra = &colour[i * 4];
    std::uint8_t* rgba = &image.rgba[i * 4];
    // Swaps the blue and red bytes from the bitmap's BGRA order into RGBA.
    rgba[0] = bgra[2];
    rgba[1] = bgra[1];
    rgba[2] = bgra[0];
    // Without alpha, a non-zero mask byte makes the pixel fully transparent (0) and a zero byte
    // makes it opaque (255).
    rgba[3] = has_alpha ? bgra[3] : (mask[i * 4] != 0 ? 0 : 255);
  }
  return image;
}

}  // namespace corvane_windows::os
