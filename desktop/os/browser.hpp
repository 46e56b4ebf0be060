// Opening an address in the user's default browser.
#pragma once

#include <string>

#include "common/result.hpp"

namespace corvane_windows::os {

// Hands `url` (already checked and serialised) to the system's default handler and returns once
// the system has taken it or refused. It may block: call it off the event loop. The error is the
// whole display text: "Could not open the default browser (" + the system's own words + ")".
Status open_in_default_browser(const std::string& url);

}  // namespace corvane_windows::os
