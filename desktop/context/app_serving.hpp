// How the shell answers a request for one of the application's own pages from the asset store.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "context/asset_store.hpp"

namespace corvane_windows {

struct AppResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // in sending order
  std::vector<std::uint8_t> body;
};

// Answers a request of the application scheme from its URI path (without query or fragment).
// The path is decoded, then the first of path, path + ".html", path + "/index.html" and
// "index.html" that the store holds is served, so page addresses of the front end's own router
// get the entry page. An HTML page gets fresh nonces for every placeholder and the configured
// policy extended by those nonces and the page's hash sources. Only a store without a usable
// "/index.html" ever answers 404; a page is answered 500 if the system random generator fails.
AppResponse serve_app_request(const AssetStore& store, std::string_view configured_csp,
                              std::string_view request_path);

// The request path as a path relative to the store: one trailing and one leading "/" dropped,
// percent escapes decoded (ill-formed UTF-8 becomes U+FFFD), "index.html" when empty.
std::string decode_app_path(std::string_view request_path);

// The text with every ill-formed UTF-8 sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// The Content-Type for a store key, chosen by its extension.
std::string_view app_content_type(std::string_view key);

}  // namespace corvane_windows
