#include "context/window_icon.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>
#include <string_view>

namespace corvane_windows {

namespace {

struct GObjectUnref {
  void operator()(void* object) const { g_object_unref(object); }
};
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

// The incremental PNG loader hands out the rows it got when the data ends early, without an
// error; a PNG is whole only when its chunks run up to an IEND chunk inside the data. Other
// formats are left to their loaders.
bool png_is_whole(std::span<const unsigned char> data) {
  static constexpr unsigned char signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (data.size() < sizeof signature ||
      !std::equal(std::begin(signature), std::end(signature), data.begin())) {
    return true;
  }
  size_t at = sizeof signature;
  while (data.size() - at >= 12) {
    const size_t length = (size_t{data[at]} << 24) | (size_t{data[at + 1]} << 16) |
                          (size_t{data[at + 2]} << 8) | size_t{data[at + 3]};
    if (length > data.size() - at - 12) return false;
    const std::string_view type(reinterpret_cast<const char*>(data.data() + at + 4), 4);
    at += 12 + length;
    if (type == "IEND") return true;
  }
  return false;
}

}  // namespace

int system_large_icon_size() {
  // GTK's counterpart of the large-icon metric; its table needs no display connection.
  int width = 0;
  int height = 0;
  if (!gtk_icon_size_lookup(GTK_ICON_SIZE_DND, &width, &height)) return 0;
  return std::max(width, height);
}

int window_icon_size(int reported_size) {
  return reported_size > 0 ? reported_size : 32;
}

std::optional<RgbaImage> decode_window_icon(std::span<const unsigned char> encoded, int size) {
  if (encoded.empty() || size <= 0 || !png_is_whole(encoded)) return std::nullopt;
  GObjectPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new());
  gdk_pixbuf_loader_set_size(loader.get(), size, size);
  GError* error = nullptr;
  const bool written =
      gdk_pixbuf_loader_write(loader.get(), encoded.data(), encoded.size(), &error) != FALSE;
  g_clear_error(&error);
  // Closing is required even after a failed write, or the loader complains when it is freed.
  const bool closed = gdk_pixbuf_loader_close(loader.get(), &error) != FALSE;
  g_clear_error(&error);
  if (!written || !closed) return std::nullopt;

  GdkPixbuf* decoded = gdk_pixbuf_loader_get_pixbuf(loader.get());  // owned by the loader
  if (decoded == nullptr || gdk_pixbuf_get_colorspace(decoded) != GDK_COLORSPACE_RGB ||
      gdk_pixbuf_get_bits_per_sample(decoded) != 8) {
    return std::nullopt;
  }
  GObjectPtr<GdkPixbuf> with_alpha(gdk_pixbuf_add_alpha(decoded, FALSE, 0, 0, 0));
  if (!with_alpha) return std::nullopt;
  GObjectPtr<GdkPixbuf> sized;
  if (gdk_pixbuf_get_width(with_alpha.get()) == size &&
      gdk_pixbuf_get_height(with_alpha.get()) == size) {
    sized = std::move(with_alpha);
  } else {
    sized.reset(gdk_pixbuf_scale_simple(with_alpha.get(), size, size, GDK_INTERP_HYPER));
    if (!sized) return std::nullopt;
  }

  RgbaImage image;
  image.width = size;
  image.height = size;
  const auto row_bytes = static_cast<size_t>(size) * 4;
  image.rgba.resize(row_bytes * static_cast<size_t>(size));
  const auto stride = static_cast<size_t>(gdk_pixbuf_get_rowstride(sized.get()));
  const guchar* pixels = gdk_pixbuf_read_pixels(sized.get());
  for (size_t row = 0; row < static_cast<size_t>(size); ++row) {
    std::memcpy(image.rgba.data() + row * row_bytes, pixels + row * stride, row_bytes);
  }
  return image;
}

}  // namespace corvane_windows
