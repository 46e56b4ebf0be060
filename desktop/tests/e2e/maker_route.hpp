// A route to the origins the sign-in window shows that exists only in the test build: the machine
// cannot reach them, so the default web profile sends its traffic through a local proxy (whose
// stand-in pages answer for those hosts) and trusts the proxy's test certificate for the maker's
// two hosts and GitHub's only.
#pragma once

#include "common/result.hpp"
#include "shell/api.hpp"

namespace corvane_windows::e2e {

// With CORVANE_E2E_MAKER_PROXY (an http://127.0.0.1:port address) and CORVANE_E2E_MAKER_CERT (a
// PEM file) both set, routes the profile of `window` (the default one for the main window) that
// way; without them it changes nothing.
Status route_maker_origin(const shell::WebviewWindow& window);

}  // namespace corvane_windows::e2e
