// WHATWG URL parsing: the basic URL parser (with or without a base), host parsing with UTS #46
// domains, IPv4/IPv6 hosts, the href serialiser and application/x-www-form-urlencoded queries.
//
// Input is UTF-8; ill-formed sequences are read as U+FFFD. A parse failure is an Error whose text
// is one of these display texts, mapped from the nearest WHATWG failure:
//   "relative URL without a base"         missing scheme and no base, or a base with an opaque
//                                         path and input that is not only a fragment
//   "empty host"                          host missing: credentials with no host ("http://u@/"),
//                                         empty host before a port ("http://:80"), empty host
//                                         of a special non-file scheme ("http:///x")
//   "invalid port number"                 non-digit in the port, or port above 65535
//   "invalid IPv6 address"                unclosed '[' or any IPv6 parser failure
//   "invalid IPv4 address"                a host ending in a number that is no valid IPv4
//                                         address (bad number, too many parts, out of range)
//   "invalid domain character"            forbidden host code point in an opaque host, or
//                                         forbidden domain code point after domain to ASCII
//   "invalid international domain name"   UTS #46 ToASCII failure or an empty result
//   "URLs more than 4 GB are not supported"  inputs of 4 GiB or more
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"

namespace corvane_windows {

enum class UrlHostKind { none, empty, text };  // text: domain, IPv4, IPv6 ("[...]") or opaque host

// A parsed URL. Every component is stored already percent-encoded and serialised.
struct Url {
  std::string scheme;  // lower case, no ':'
  std::string username;
  std::string password;
  UrlHostKind host_kind = UrlHostKind::none;
  std::string host;              // serialised host; empty unless host_kind is text
  std::optional<uint16_t> port;  // null when absent or the scheme's default
  bool has_opaque_path = false;
  // Opaque path as is; otherwise every segment prefixed by '/' ("" = no segments, "/" = one
  // empty segment).
  std::string path;
  std::optional<std::string> query;     // without '?'
  std::optional<std::string> fragment;  // without '#'
  std::string serialization;            // href
};

Result<Url> parse_url(std::string_view input);
Result<Url> parse_url(std::string_view input, const Url& base);

std::string_view url_scheme(const Url& url);
std::optional<std::string_view> url_host(const Url& url);  // "" for an empty host
UrlHostKind url_host_kind(const Url& url);
std::string_view url_username(const Url& url);
std::optional<std::string_view> url_password(const Url& url);  // nullopt when empty
std::optional<uint16_t> url_port(const Url& url);              // explicit non-default port
std::optional<uint16_t> url_port_or_known_default(const Url& url);
std::string url_path(const Url& url);  // pathname
std::optional<std::string_view> url_query(const Url& url);
std::optional<std::string_view> url_fragment(const Url& url);
// application/x-www-form-urlencoded reading of the query: '+' is a space, percent escapes are
// decoded, ill-formed UTF-8 becomes U+FFFD, empty pieces between '&' are skipped.
std::vector<std::pair<std::string, std::string>> url_query_pairs(const Url& url);
const std::string& url_serialization(const Url& url);
std::string url_origin(const Url& url);  // ASCII origin; "null" for an opaque origin

// Decodes "%XX" escapes to bytes; other bytes, including a lone '%', pass unchanged.
std::string percent_decode(std::string_view input);

}  // namespace corvane_windows
