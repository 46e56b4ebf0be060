// Kept apart: the X11 headers define macros (Status, None, Bool) that clash with our names.
#include <gdk/gdkx.h>

#include <cstdint>
#include <optional>

namespace corvane_windows::shell::gtk {

std::optional<std::uint64_t> x11_window_id(GdkWindow* window) {
  if (!GDK_IS_X11_WINDOW(window)) return std::nullopt;
  return static_cast<std::uint64_t>(gdk_x11_window_get_xid(window));
}

}  // namespace corvane_windows::shell::gtk
