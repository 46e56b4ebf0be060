// The new-window hook of every view that must never open another one: browser previews and the
// sign-in window. Whatever a page asks (window.open, a link or form with a new target), nothing
// opens.
#pragma once

#include "shell/api.hpp"

namespace corvane_windows::preview {

inline shell::NewWindowAnswer refuse_new_window(const Url& /*target*/) {
  return shell::NewWindowAnswer::deny;
}

}  // namespace corvane_windows::preview
