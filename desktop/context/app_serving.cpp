/*
 * Serves the application's own pages from the asset store. serve_app_request decodes the request
 * path and tries it with a few fallbacks. Assets that are not HTML are returned as stored. For
 * HTML pages, the text is repaired to valid UTF-8 and each nonce placeholder is replaced by a
 * fresh random number. The configured content security policy is then parsed, extended with those
 * nonces and with the page's hash sources, and written back as a header. A failure of the random
 * generator gives status 500, and a path with no matching asset gives 404.
 */
#include "context/app_serving.hpp"

#include <openssl/rand.h>

#include <array>
#include <optional>

#include "common/url.hpp"
#include "context/local_names.hpp"

namespace corvane_windows {

namespace {

// By default a continuation byte must be in 80..BF. Callers narrow the range for the first
// continuation byte after E0, ED, F0 and F4.
bool is_continuation(unsigned char byte, unsigned char low = 0x80, unsigned char high = 0xBF) {
  return byte >= low && byte <= high;
}

char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// Takes eight bytes from OpenSSL's RAND_bytes and combines them, most significant first, into one
// 64-bit value. Returns nullopt when RAND_bytes does not report success.
std::optional<std::uint64_t> fresh_nonce() {
  std::array<unsigned char, sizeof(std::uint64_t)> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) return std::nullopt;
  std::uint64_t value = 0;
  for (unsigned char byte : bytes) value = (value << 8) | byte;
  return value;
}

struct Directive {
  std::string name;
  std::vector<std::string> sources;
};

bool is_policy_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

// Splits on ';' and then on whitespace. The first token of each piece is the directive name and
// the rest are its sources; pieces with no token are dropped. The loop runs while start <= size,
// so the last piece is also read. For example, "a b;; c" gives a with [b] and c with [].
std::vector<Directive> parse_policy(std::string_view policy) {
  std::vector<Directive> directives;
  size_t start = 0;
  while (start <= policy.size()) {
    size_t end = policy.find(';', start);
    if (end == std::string_view::npos) end = policy.size();
    const std::string_view piece = policy.substr(start, end - start);
    Directive directive;
    size_t i = 0;
    while (i < piece.size()) {
      while (i < piece.size() && is_policy_space(piece[i])) ++i;
      const size_t token_start = i;
      while (i < piece.size() && !is_policy_space(piece[i])) ++i;
      // Stops when only trailing whitespace is left in the piece.
      if (i == token_start) break;
      std::string token(piece.substr(token_start, i - token_start));
      if (directive.name.empty()) {
        directive.name = std::move(token);
      } else {
        directive.sources.push_back(std::move(token));
      }
    }
    if (!directive.name.empty()) directives.push_back(std::move(directive));
    // After the last piece end equals the size, so start becomes size + 1 and the loop ends.
    start = end + 1;
  }
  return directives;
}

// Writes the directives back with single spaces and "; " separators, so the whitespace of the
// configured policy is normalised.
std::string write_policy(const std::vector<Directive>& directives) {
  std::string policy;
  for (const auto& directive : directives) {
    if (!policy.empty()) policy += "; ";
    policy += directive.name;
    for (const auto& source : directive.sources) {
      policy += ' ';
      policy += source;
    }
  }
  return policy;
}

// Adds the nonces, and the hash sources of the given kind, to the named directive, matching the
// name without regard to ASCII case. A missing directive is appended at the end.
void extend_directive(std::vector<Directive>& directives, std::string_view name,
                      const std::vector<std::uint64_t>& nonces,
                      const std::vector<CspHashSource>& sources, CspHashKind kind) {
  bool has_sources = false;
  for (const auto& source : sources) has_sources = has_sources || source.kind == kind;
  // When there is nothing to add, the policy is left exactly as configured; 'self' is not added
  // either.
  if (nonces.empty() && !has_sources) return;
  Directive* directive = nullptr;
  for (auto& candidate : directives) {
    if (equal_ignoring_ascii_case(candidate.name, name)) {
      directive = &candidate;
      break;
    }
  }
  if (directive == nullptr) directive = &directives.emplace_back(Directive{std::string(name), {}});
  bool has_self = false;
  for (const auto& source : directive->sources) {
    has_self = has_self || equal_ignoring_ascii_case(source, "'self'");
  }
  // Makes sure 'self' is present once before any nonces or hashes are appended.
  if (!has_self) directive->sources.emplace_back("'self'");
  for (std::uint64_t nonce : nonces) {
    // A nonce of 42, for example, becomes the source 'nonce-42'.
    directive->sources.push_back("'nonce-" + std::to_string(nonce) + "'");
  }
  for (const auto& source : sources) {
    if (source.kind == kind) directive->sources.emplace_back(source.text);
  }
}

struct TreatedPage {
  std::string text;
  std::vector<std::uint64_t> script_nonces;
  std::vector<std::uint64_t> style_nonces;
};

// Every placeholder occurrence gets a number of its own, so no two elements share a nonce.
// Nothing when the random generator fails: better no page than one with a guessable nonce.
std::optional<TreatedPage> fill_nonces(const std::string& text) {
  TreatedPage page;
  page.text.reserve(text.size());
  size_t script_at = text.find(shell::script_nonce_placeholder);
  size_t style_at = text.find(shell::style_nonce_placeholder);
  size_t copied = 0;
  while (script_at != std::string::npos || style_at != std::string::npos) {
    // npos is the largest size_t, so the earlier of the two placeholders is handled first, and a
    // kind with no occurrences left is never chosen.
    const bool is_script = script_at < style_at;
    const size_t at = is_script ? script_at : style_at;
    const std::optional<std::uint64_t> nonce = fresh_nonce();
    if (!nonce) return std::nullopt;
    // Copies the original text between the end of the previous placeholder and this one.
    page.text.append(text, copied, at - copied);
    page.text += std::to_string(*nonce);
    if (is_script) {
      page.script_nonces.push_back(*nonce);
      copied = at + shell::script_nonce_placeholder.size();
      // The search resumes in the original text after this placeholder, so the numbers just
      // inserted are never scanned.
      script_at = text.find(shell::script_nonce_placeholder, copied);
    } else {
      page.style_nonces.push_back(*nonce);
      copied = at + shell::style_nonce_placeholder.size();
      style_at = text.find(shell::style_nonce_placeholder, copied);
    }
  }
  // Appends everything after the last placeholder, or the whole text when there were none.
  page.text.append(text, copied, std::string::npos);
  return page;
}

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  static constexpr std::string_view replacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    if (lead < 0x80) {
      out += bytes[i++];
      continue;
    }
    size_t needed = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      needed = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      needed = 2;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      needed = 3;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      out += replacement;
      ++i;
      continue;
    }
    // A sequence broken part way is one replacement for its valid prefix; the byte that broke
    // it is read again as the start of what follows.
    size_t length = 1;
    // length counts the lead byte, so a complete sequence ends with length == needed + 1. The loop
    // also stops at the end of input.
    while (length <= needed && i + length < bytes.size()) {
      const auto byte = static_cast<unsigned char>(bytes[i + length]);
      // Only the first continuation byte uses the narrowed range.
      const bool fits = length == 1 ? is_continuation(byte, low, high) : is_continuation(byte);
      if (!fits) break;
      ++length;
    }
    // For example, E2 82 41 stops at 41 with length 2. That gives one replacement, and 41 is read
    // next as 'A'. A sequence cut off at the end of input also becomes one replacement.
    if (length == needed + 1) {
      out.append(bytes.substr(i, length));
    } else {
      out += replacement;
    }
    i += length;
  }
  return out;
}

// One trailing slash is removed before decoding and one leading slash after it. An empty result
// means index.html. For example, "/docs/" gives "docs", "/" gives "index.html" and "/a%20b" gives
// "a b".
std::string decode_app_path(std::string_view request_path) {
  if (!request_path.empty() && request_path.back() == '/') request_path.remove_suffix(1);
  std::string path = utf8_lossy(percent_decode(request_path));
  if (!path.empty() && path.front() == '/') path.erase(0, 1);
  if (path.empty()) path = "index.html";
  return path;
}

// The extension is the text after the last dot of the last path segment, compared without regard
// to ASCII case. An unknown or missing extension gives application/octet-stream. For example,
// "/app.JS" gives text/javascript, while "/v1.2/readme" has no dot in its last segment.
std::string_view app_content_type(std::string_view key) {
  const size_t slash = key.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? key : key.substr(slash + 1);
  const size_t dot = name.rfind('.');
  const std::string_view extension = dot == std::string_view::npos ? "" : name.substr(dot + 1);
  static constexpr std::pair<std::string_view, std::string_view> types[] = {
      {"html", "text/html; charset=utf-8"},
      {"js", "text/javascript"},
      {"mjs", "text/javascript"},
      {"css", "text/css"},
      {"wasm", "application/wasm"},
      {"woff2", "font/woff2"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"json", "application/json"},
      {"ico", "image/x-icon"},
  };
  for (const auto& [known, type] : types) {
    if (equal_ignoring_ascii_case(extension, known)) return type;
  }
  return "application/octet-stream";
}

AppResponse serve_app_request(const AssetStore& store, std::string_view configured_csp,
                              std::string_view request_path) {
  const std::string path = decode_app_path(request_path);
  // The candidates are tried in order. For example, "about" tries /about, /about.html,
  // /about/index.html and then /index.html, so an unknown path falls back to the index page when
  // one is stored.
  const std::string candidates[] = {path, path + ".html", path + "/index.html", "index.html"};
  for (const auto& candidate : candidates) {
    const std::string key = "/" + candidate;
    std::optional<std::vector<std::uint8_t>> body = get_asset(store, key);
    if (!body) continue;

    AppResponse response;
    // The content type comes from the key that matched, so the index fallback is served as HTML.
    response.headers.emplace_back("Content-Type", std::string(app_content_type(key)));
    if (!ends_with(key, ".html")) {
      response.body = std::move(*body);
      return response;
    }
    // The page is repaired to UTF-8 before the placeholders are searched for.
    std::optional<TreatedPage> page = fill_nonces(
        utf8_lossy(std::string_view(reinterpret_cast<const char*>(body->data()), body->size())));
    // Returns status 500 with no headers and no body.
    if (!page) return AppResponse{500, {}, {}};
    const std::vector<CspHashSource> sources = page_csp_hashes(store, key);
    std::vector<Directive> policy = parse_policy(configured_csp);
    extend_directive(policy, "script-src", page->script_nonces, sources, CspHashKind::script);
    extend_directive(policy, "style-src", page->style_nonces, sources, CspHashKind::style);
    // The policy is rebuilt for each response, so the nonces in it belong to this response only.
    response.headers.emplace_back("Content-Security-Policy", write_policy(policy));
    response.body.assign(page->text.begin(), page->text.end());
    return response;
  }
  return AppResponse{404, {}, {}};
}

}  // namespace corvane_windows
