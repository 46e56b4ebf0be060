// The basic URL parser (no state override), the href serialiser and the accessors.
//
// The parser walks bytes rather than code points: every delimiter is ASCII and every non-ASCII
// code point is percent-encoded byte by byte in each encode set, so the result is the same once
// the input is well-formed UTF-8.
#include "common/url.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/url_internal.hpp"

namespace corvane_windows {
namespace {

using url_detail::append_encoded;
using url_detail::ascii_lower;
using url_detail::is_ascii_alpha;
using url_detail::is_ascii_digit;
using url_detail::UrlFailure;

// Every read outside the input, including at index -1 after a state rewinds the pointer, comes
// back as kEof, so states can test for end of input like an ordinary byte.
constexpr int kEof = -1;
// kNotSpecial and kNoDefaultPort are distinct negative values: file counts as special but has no
// port, and no real port number can equal either one.
constexpr int kNotSpecial = -1;
constexpr int kNoDefaultPort = -2;

// The scheme's default port, kNoDefaultPort for file, kNotSpecial for non-special schemes.
int special_scheme_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  if (scheme == "file") return kNoDefaultPort;
  return kNotSpecial;
}

// Accepts both "C:" and "c|". The second byte may be '|', which the path state later rewrites to
// ':'.
bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(static_cast<unsigned char>(s[0])) &&
         (s[1] == ':' || s[1] == '|');
}

// Only the ':' form is normalised, so "C|" is a drive letter here but not a normalised one.
bool is_normalized_windows_drive_letter(std::string_view s) {
  return is_windows_drive_letter(s) && s[1] == ':';
}

// Needs the drive letter to be the whole rest of the input or to be followed by a delimiter. For
// example "C:/x" and "C:" pass, while "C:x" and "Cx" fail.
bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  const char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

// The second argument must already be lower case, because only the first side is folded. For
// example "%2E" matches "%2e".
bool iequals(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != lower[i]) return false;
  }
  return true;
}

bool is_single_dot_segment(std::string_view s) {
  return s == "." || iequals(s, "%2e");
}

// Covers the four case-insensitive spellings of "..", such as ".%2E" and "%2e%2E".
bool is_double_dot_segment(std::string_view s) {
  return s == ".." || iequals(s, ".%2e") || iequals(s, "%2e.") || iequals(s, "%2e%2e");
}

enum class State {
  scheme_start,
  scheme,
  no_scheme,
  special_relative_or_authority,
  path_or_authority,
  relative,
  relative_slash,
  special_authority_slashes,
  special_authority_ignore_slashes,
  authority,
  host,
  port,
  file,
  file_slash,
  file_host,
  path_start,
  path,
  opaque_path,
  query,
  fragment,
};

// Path segments are stored each prefixed by '/'.
std::string_view first_segment(const std::string& path) {
  // For "/C:/x", the next '/' is at index 3, so the result is "C:". An empty path gives an empty
  // view.
  if (path.empty()) return {};
  const size_t end = path.find('/', 1);
  return std::string_view(path).substr(1, end == std::string::npos ? std::string::npos : end - 1);
}

// True for "/C:" and for "/", where the only segment is empty. False for "" and for "/a/b".
bool has_single_segment(const std::string& path) {
  return !path.empty() && path.find('/', 1) == std::string::npos;
}

// A file URL whose only segment is a normalised drive letter keeps it, so ".." cannot climb above
// "C:". Otherwise the last '/'-prefixed segment is removed: "/a/b" becomes "/a", and "/a" becomes
// "". Because every segment starts with '/', rfind always finds one in a non-empty path.
void shorten_path(Url& url) {
  if (url.scheme == "file" && has_single_segment(url.path) &&
      is_normalized_windows_drive_letter(first_segment(url.path))) {
    return;
  }
  if (!url.path.empty()) url.path.erase(url.path.rfind('/'));
}

void copy_authority(Url& url, const Url& base) {
  url.username = base.username;
  url.password = base.password;
  url.host_kind = base.host_kind;
  url.host = base.host;
  url.port = base.port;
}

// An empty host string gets the empty kind, not text, which keeps host non-empty only for the text
// kind.
void set_host(Url& url, std::string host) {
  url.host_kind = host.empty() ? UrlHostKind::empty : UrlHostKind::text;
  url.host = std::move(host);
}

// Builds the href from the stored components, which are already encoded. The extra 16 bytes leave
// room for the separators and up to five port digits.
void serialize(Url& url) {
  std::string& out = url.serialization;
  out.clear();
  out.reserve(url.scheme.size() + url.username.size() + url.password.size() + url.host.size() +
              url.path.size() + (url.query ? url.query->size() : 0) +
              (url.fragment ? url.fragment->size() : 0) + 16);
  out.append(url.scheme);
  out.push_back(':');
  if (url.host_kind != UrlHostKind::none) {
    out.append("//");
    if (!url.username.empty() || !url.password.empty()) {
      out.append(url.username);
      if (!url.password.empty()) {
        out.push_back(':');
        out.append(url.password);
      }
      out.push_back('@');
    }
    out.append(url.host);
    // Only a non-default port is stored, so the default port never appears in the href.
    if (url.port) {
      out.push_back(':');
      out.append(std::to_string(*url.port));
    }
  } else if (!url.has_opaque_path && url.path.size() >= 2 && url.path[0] == '/' &&
             url.path[1] == '/') {
    // Keeps an empty first segment from reading back as an authority.
    out.append("/.");
  }
  // An opaque path is written as is, and a hierarchical path already carries its leading slashes.
  out.append(url.path);
  if (url.query) {
    out.push_back('?');
    out.append(*url.query);
  }
  if (url.fragment) {
    out.push_back('#');
    out.append(*url.fragment);
  }
}

// Holds the whole parse state. The step method reads and moves pointer, and it rewinds the pointer
// to make the loop in run re-feed a byte to the next state. The buffer collects the pending
// scheme, authority, host, port or path segment, and each state clears it once it has been used.
struct Parser {
  std::string_view input;
  const Url* base = nullptr;
  Url url;
  State state = State::scheme_start;
  std::string buffer;
  // This is signed, because the scheme state sets it to -1 to restart the input and other states
  // decrement it at index 0.
  ptrdiff_t pointer = 0;
  // at_sign_seen and password_token_seen are kept across steps, so a later '@' or ':' in the
  // userinfo is handled differently from the first one.
  bool at_sign_seen = false;
  bool inside_brackets = false;
  bool password_token_seen = false;
  bool special = false;
  // This is set together with special by set_scheme. The port state compares it with the parsed
  // number to drop a default port.
  int default_port = kNotSpecial;

  int at(ptrdiff_t i) const {
    return i >= 0 && static_cast<size_t>(i) < input.size() ? static_cast<unsigned char>(input[i])
                                                           : kEof;
  }
  std::string_view remaining() const {
    const auto next = static_cast<size_t>(pointer + 1);
    return next <= input.size() ? input.substr(next) : std::string_view{};
  }
  // Gives the unread input from the current byte onward, or an empty view once the pointer is past
  // the end.
  std::string_view rest_from_pointer() const {
    return static_cast<size_t>(pointer) <= input.size() ? input.substr(static_cast<size_t>(pointer))
                                                        : std::string_view{};
  }

  // The bytes from the pointer up to (not including) the first byte that stops the run.
  template <typename Stops>
  std::string_view run_until(Stops stops) const {
    // Stops at the first byte the predicate accepts, or at the end of the input. The returned run
    // may be empty if the current byte is itself a stop byte.
    const auto from = static_cast<size_t>(pointer);
    size_t end = from;
    while (end < input.size() && !stops(static_cast<unsigned char>(input[end]))) ++end;
    return input.substr(from, end - from);
  }
  // Consumes a run: the main loop's increment then lands on the byte that stopped it.
  void skip_run(std::string_view run) { pointer += static_cast<ptrdiff_t>(run.size()) - 1; }

  // The special flag comes from the port table, so http, https, ws, wss, ftp and file are special
  // and every other scheme is not.
  void set_scheme(std::string scheme) {
    url.scheme = std::move(scheme);
    default_port = special_scheme_port(url.scheme);
    special = default_port != kNotSpecial;
  }

  UrlFailure run();
  UrlFailure step(int c);
};

// One step runs per position, including one at the position just past the end, where kEof is
// delivered. A state that rewinds at kEof gets kEof again at the same position, so the loop ends
// only after a step at the end leaves the pointer there.
UrlFailure Parser::run() {
  buffer.reserve(32);
  for (pointer = 0;; ++pointer) {
    const UrlFailure failure = step(at(pointer));
    if (failure != UrlFailure::none) return failure;
    if (pointer >= static_cast<ptrdiff_t>(input.size())) break;
  }
  return UrlFailure::none;
}

UrlFailure Parser::step(int c) {
  // A backslash counts as a slash only for special schemes, so it stays a plain path byte in
  // non-special URLs.
  const bool slash_like = c == '/' || (special && c == '\\');
  switch (state) {
    case State::scheme_start:
      if (c != kEof && is_ascii_alpha(static_cast<unsigned char>(c))) {
        buffer.push_back(ascii_lower(static_cast<char>(c)));
        state = State::scheme;
      } else {
        state = State::no_scheme;
        // The rewind makes the loop re-feed this same byte to the no_scheme state.
        --pointer;
      }
      break;

    case State::scheme:
      if (c != kEof &&
          (is_ascii_alpha(static_cast<unsigned char>(c)) ||
           is_ascii_digit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) {
        buffer.push_back(ascii_lower(static_cast<char>(c)));
      } else if (c == ':') {
        set_scheme(std::move(buffer));
        buffer.clear();
        if (url.scheme == "file") {
          state = State::file;
        } else if (special && base != nullptr && base->scheme == url.scheme) {
          state = State::special_relative_or_authority;
        } else if (special) {
          state = State::special_authority_slashes;
        } else if (at(pointer + 1) == '/') {
          state = State::path_or_authority;
          ++pointer;
        } else {
          // A non-special scheme without a slash, as in "mailto:x", gets an opaque path.
          url.has_opaque_path = true;
          state = State::opaque_path;
        }
      } else {
        buffer.clear();
        state = State::no_scheme;
        // A byte that cannot belong to a scheme, as in "a b", restarts the parse. The loop's
        // increment moves the pointer to 0, and the whole input is read again as scheme-less.
        pointer = -1;
      }
      break;

    case State::no_scheme:
      // A base with an opaque path accepts only a fragment. For example "#f" against "mailto:x"
      // gives "mailto:x#f", and anything else fails.
      if (base == nullptr || (base->has_opaque_path && c != '#')) {
        return UrlFailure::relative_without_base;
      }
      if (base->has_opaque_path) {
        set_scheme(base->scheme);
        url.has_opaque_path = true;
        url.path = base->path;
        url.query = base->query;
        url.fragment.emplace();
        state = State::fragment;
      } else if (base->scheme != "file") {
        state = State::relative;
        --pointer;
      } else {
        state = State::file;
        --pointer;
      }
      break;

    case State::special_relative_or_authority:
      if (c == '/' && at(pointer + 1) == '/') {
        state = State::special_authority_ignore_slashes;
        ++pointer;
      } else {
        state = State::relative;
        --pointer;
      }
      break;

    case State::path_or_authority:
      if (c == '/') {
        state = State::authority;
      } else {
        state = State::path;
        --pointer;
      }
      break;

    case State::relative:
      set_scheme(base->scheme);
      if (c == '/' || (special && c == '\\')) {
        state = State::relative_slash;
      } else {
        copy_authority(url, *base);
        url.path = base->path;
        url.query = base->query;
        if (c == '?') {
          url.query.emplace();
          state = State::query;
        } else if (c == '#') {
          url.fragment.emplace();
          state = State::fragment;
        } else if (c != kEof) {
          url.query.reset();
          shorten_path(url);
          state = State::path;
          --pointer;
        }
      }
      break;

    case State::relative_slash:
      if (special && (c == '/' || c == '\\')) {
        state = State::special_authority_ignore_slashes;
      } else if (c == '/') {
        state = State::authority;
      } else {
        // A single slash followed by a non-slash keeps the base authority. The path then starts
        // fresh from the input's own segments.
        copy_authority(url, *base);
        state = State::path;
        --pointer;
      }
      break;

    case State::special_authority_slashes:
      // This state also accepts input without the two slashes, as in "http:h". The rewind re-reads
      // that byte as the start of the authority.
      state = State::special_authority_ignore_slashes;
      if (c == '/' && at(pointer + 1) == '/') {
        ++pointer;
      } else {
        --pointer;
      }
      break;

    case State::special_authority_ignore_slashes:
      if (c != '/' && c != '\\') {
        state = State::authority;
        --pointer;
      }
      break;

    case State::authority:
      if (c == '@') {
        if (at_sign_seen) buffer.insert(0, "%40");
        at_sign_seen = true;
        for (const char byte : buffer) {
          // Only the first ':' anywhere in the userinfo separates the username from the password.
          // Later colons are encoded into the password.
          if (byte == ':' && !password_token_seen) {
            password_token_seen = true;
            continue;
          }
          append_encoded(password_token_seen ? url.password : url.username,
                         static_cast<unsigned char>(byte), url_detail::kUserinfoSet);
        }
        buffer.clear();
      } else if (c == kEof || slash_like || c == '?' || c == '#') {
        if (at_sign_seen && buffer.empty()) return UrlFailure::empty_host;
        pointer -= static_cast<ptrdiff_t>(buffer.size()) + 1;
        buffer.clear();
        state = State::host;
      } else {
        // A whole run of ordinary bytes is taken in one step, but the run stops at each '@' so
        // that every '@' gets its own step.
        const std::string_view run = run_until([this](unsigned char b) {
          return b == '@' || b == '/' || b == '?' || b == '#' || (special && b == '\\');
        });
        buffer.append(run);
        skip_run(run);
      }
      break;

    case State::host:
      // A colon inside "[...]" belongs to an IPv6 address, not to a port. Non-special schemes pass
      // true as the second argument and get an opaque host.
      if (c == ':' && !inside_brackets) {
        if (buffer.empty()) return UrlFailure::empty_host;
        std::string host;
        if (const UrlFailure f = url_detail::parse_host(buffer, !special, host);
            f != UrlFailure::none) {
          return f;
        }
        set_host(url, std::move(host));
        buffer.clear();
        state = State::port;
      } else if (c == kEof || slash_like || c == '?' || c == '#') {
        --pointer;
        if (special && buffer.empty()) return UrlFailure::empty_host;
        std::string host;
        if (const UrlFailure f = url_detail::parse_host(buffer, !special, host);
            f != UrlFailure::none) {
          return f;
        }
        set_host(url, std::move(host));
        buffer.clear();
        state = State::path_start;
      } else {
        if (c == '[') inside_brackets = true;
        if (c == ']') inside_brackets = false;
        buffer.push_back(static_cast<char>(c));
      }
      break;

    case State::port:
      if (c != kEof && is_ascii_digit(static_cast<unsigned char>(c))) {
        buffer.push_back(static_cast<char>(c));
      } else if (c == kEof || slash_like || c == '?' || c == '#') {
        if (!buffer.empty()) {
          uint32_t port = 0;
          for (const char digit : buffer) {
            port = port * 10 + static_cast<uint32_t>(digit - '0');
            if (port > 65535) return UrlFailure::invalid_port;
          }
          if (static_cast<int>(port) == default_port) {
            url.port.reset();
          } else {
            url.port = static_cast<uint16_t>(port);
          }
          buffer.clear();
        }
        state = State::path_start;
        --pointer;
      } else {
        return UrlFailure::invalid_port;
      }
      break;

    case State::file:
      set_scheme("file");
      // A file URL always has a host, empty unless the base or the input supplies one.
      url.host_kind = UrlHostKind::empty;
      url.host.clear();
      if (c == '/' || c == '\\') {
        state = State::file_slash;
      } else if (base != nullptr && base->scheme == "file") {
        url.host_kind = base->host_kind;
        url.host = base->host;
        url.path = base->path;
        url.query = base->query;
        if (c == '?') {
          url.query.emplace();
          state = State::query;
        } else if (c == '#') {
          url.fragment.emplace();
          state = State::fragment;
        } else if (c != kEof) {
          url.query.reset();
          // A relative reference that starts with a drive letter, such as "D:/x", replaces the
          // base path instead of being resolved under it.
          if (!starts_with_windows_drive_letter(rest_from_pointer())) {
            shorten_path(url);
          } else {
            url.path.clear();
          }
          state = State::path;
          --pointer;
        }
      } else {
        state = State::path;
        --pointer;
      }
      break;

    case State::file_slash:
      if (c == '/' || c == '\\') {
        state = State::file_host;
      } else {
        if (base != nullptr && base->scheme == "file") {
          url.host_kind = base->host_kind;
          url.host = base->host;
          if (!starts_with_windows_drive_letter(rest_from_pointer()) && !base->has_opaque_path) {
            const std::string_view first = first_segment(base->path);
            if (is_normalized_windows_drive_letter(first)) {
              url.path.push_back('/');
              url.path.append(first);
            }
          }
        }
        state = State::path;
        --pointer;
      }
      break;

    case State::file_host:
      if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
        --pointer;
        if (is_windows_drive_letter(buffer)) {
          // The drive letter becomes the first path segment; buffer is kept for the path state.
          state = State::path;
        } else if (buffer.empty()) {
          url.host_kind = UrlHostKind::empty;
          url.host.clear();
          state = State::path_start;
        } else {
          std::string host;
          if (const UrlFailure f = url_detail::parse_host(buffer, false, host);
              f != UrlFailure::none) {
            return f;
          }
          if (host == "localhost") host.clear();
          set_host(url, std::move(host));
          buffer.clear();
          state = State::path_start;
        }
      } else {
        buffer.push_back(static_cast<char>(c));
      }
      break;

    case State::path_start:
      if (special) {
        state = State::path;
        // For special schemes, a leading slash or backslash is consumed here. Any other byte is
        // re-read as the start of the first segment.
        if (c != '/' && c != '\\') --pointer;
      } else if (c == '?') {
        url.query.emplace();
        state = State::query;
      } else if (c == '#') {
        url.fragment.emplace();
        state = State::fragment;
      } else if (c != kEof) {
        state = State::path;
        if (c != '/') --pointer;
      }
      break;

    case State::path:
      if (c == kEof || slash_like || c == '?' || c == '#') {
        if (is_double_dot_segment(buffer)) {
          // The extra '/' leaves an empty last segment when ".." or "." ends the path. So
          // "/a/b/.." becomes "/a/", and "/a/b/../c" becomes "/a/c".
          shorten_path(url);
          if (!slash_like) url.path.push_back('/');
        } else if (is_single_dot_segment(buffer)) {
          if (!slash_like) url.path.push_back('/');
        } else {
          // Only the first segment of a file path is rewritten, so "C|" becomes "C:" there but
          // stays "C|" further down the path.
          if (url.scheme == "file" && url.path.empty() && is_windows_drive_letter(buffer)) {
            buffer[1] = ':';
          }
          url.path.push_back('/');
          url.path.append(buffer);
        }
        buffer.clear();
        if (c == '?') {
          url.query.emplace();
          state = State::query;
        } else if (c == '#') {
          url.fragment.emplace();
          state = State::fragment;
        }
      } else {
        const std::string_view run = run_until([this](unsigned char b) {
          return b == '/' || b == '?' || b == '#' || (special && b == '\\');
        });
        // Percent-encoding happens while the segment is collected, so the dot-segment checks see
        // the encoded "%2e" forms as well as a literal ".".
        append_encoded(buffer, run, url_detail::kPathSet);
        skip_run(run);
      }
      break;

    case State::opaque_path:
      // Here '?' and '#' are the only delimiters, and slashes are ordinary path bytes.
      if (c == '?' || c == '#') {
        // A space right before the query or fragment is encoded, so that the path keeps its
        // trailing spaces when query and fragment are later taken away.
        if (!url.path.empty() && url.path.back() == ' ') {
          url.path.pop_back();
          url.path += "%20";
        }
        if (c == '?') {
          url.query.emplace();
          state = State::query;
        } else {
          url.fragment.emplace();
          state = State::fragment;
        }
      } else if (c != kEof) {
        const std::string_view run =
            run_until([](unsigned char b) { return b == '?' || b == '#'; });
        append_encoded(url.path, run, url_detail::kC0ControlSet);
        skip_run(run);
      }
      break;

    case State::query:
      if (c == '#') {
        url.fragment.emplace();
        state = State::fragment;
      } else if (c != kEof) {
        const std::string_view run = run_until([](unsigned char b) { return b == '#'; });
        // Special and non-special schemes use different encode sets for the query.
        append_encoded(*url.query, run,
                       special ? url_detail::kSpecialQuerySet : url_detail::kQuerySet);
        skip_run(run);
      }
      break;

    case State::fragment:
      if (c != kEof) {
        // Once in the fragment, no byte is a delimiter, so the rest of the input is encoded in a
        // single step.
        const std::string_view run = rest_from_pointer();
        append_encoded(*url.fragment, run, url_detail::kFragmentSet);
        skip_run(run);
      }
      break;
  }
  return UrlFailure::none;
}

// This covers every byte from 0x00 to 0x20, so the space is included with the C0 controls.
bool is_c0_or_space(char c) {
  return static_cast<unsigned char>(c) <= 0x20;
}
bool is_tab_or_newline(char c) {
  return c == '\t' || c == '\n' || c == '\r';
}

Result<Url> parse(std::string_view input, const Url* base) {
  // The size check uses the untrimmed length.
  if (input.size() >= (uint64_t{1} << 32)) {
    return make_error(url_detail::failure_text(UrlFailure::too_large));
  }
  // Leading and trailing C0 controls and spaces go, then every tab and newline.
  while (!input.empty() && is_c0_or_space(input.front())) input.remove_prefix(1);
  while (!input.empty() && is_c0_or_space(input.back())) input.remove_suffix(1);
  // The copy is made only when a tab or newline is present. Otherwise input keeps viewing the
  // caller's bytes.
  std::string cleaned;
  bool needs_copy = false;
  for (const char c : input) {
    if (is_tab_or_newline(c)) {
      needs_copy = true;
      break;
    }
  }
  if (needs_copy) {
    cleaned.reserve(input.size());
    for (const char c : input) {
      if (!is_tab_or_newline(c)) cleaned.push_back(c);
    }
    input = cleaned;
  }
  // Ill-formed UTF-8 is repaired before parsing, which is what allows the byte-wise parser to act
  // as a code-point parser.
  if (!url_detail::is_valid_utf8(input)) {
    cleaned = url_detail::utf8_decode_repair(input);
    input = cleaned;
  }

  Parser parser;
  parser.input = input;
  parser.base = base;
  if (const UrlFailure failure = parser.run(); failure != UrlFailure::none) {
    return make_error(url_detail::failure_text(failure));
  }
  // The href is built only once the parse succeeds, from the final components.
  serialize(parser.url);
  return std::move(parser.url);
}

}  // namespace

Result<Url> parse_url(std::string_view input) {
  return parse(input, nullptr);
}

Result<Url> parse_url(std::string_view input, const Url& base) {
  return parse(input, &base);
}

std::string_view url_scheme(const Url& url) {
  return url.scheme;
}

// An empty host gives "" and no host gives nullopt, so the two cases can be told apart.
std::optional<std::string_view> url_host(const Url& url) {
  if (url.host_kind == UrlHostKind::none) return std::nullopt;
  return std::string_view(url.host);
}

UrlHostKind url_host_kind(const Url& url) {
  return url.host_kind;
}

std::string_view url_username(const Url& url) {
  return url.username;
}

// A password that is present but empty is also reported as nullopt.
std::optional<std::string_view> url_password(const Url& url) {
  if (url.password.empty()) return std::nullopt;
  return std::string_view(url.password);
}

std::optional<uint16_t> url_port(const Url& url) {
  return url.port;
}

// Both negative values from the table map to nullopt, so file and non-special schemes have no
// known default.
std::optional<uint16_t> url_port_or_known_default(const Url& url) {
  if (url.port) return url.port;
  const int port = special_scheme_port(url.scheme);
  if (port < 0) return std::nullopt;
  return static_cast<uint16_t>(port);
}

std::string url_path(const Url& url) {
  return url.path;
}

std::optional<std::string_view> url_query(const Url& url) {
  if (!url.query) return std::nullopt;
  return std::string_view(*url.query);
}

std::optional<std::string_view> url_fragment(const Url& url) {
  if (!url.fragment) return std::nullopt;
  return std::string_view(*url.fragment);
}

// Each piece between '&' is split at its first '='. For example "a=1&&b+c=%41&d" gives ("a","1"),
// ("b c","A") and ("d",""). Both the empty middle piece and an empty trailing piece are skipped.
std::vector<std::pair<std::string, std::string>> url_query_pairs(const Url& url) {
  std::vector<std::pair<std::string, std::string>> pairs;
  if (!url.query) return pairs;
  auto decode = [](std::string_view bytes) {
    // '+' is turned into a space before percent decoding, so an encoded "%2B" still decodes to
    // '+'.
    std::string plus_as_space(bytes);
    for (char& c : plus_as_space) {
      if (c == '+') c = ' ';
    }
    std::string decoded = percent_decode(plus_as_space);
    if (!url_detail::is_valid_utf8(decoded)) decoded = url_detail::utf8_decode_repair(decoded);
    return decoded;
  };
  const std::string_view query = *url.query;
  size_t start = 0;
  // The loop condition includes the end, so the final piece after the last '&' is read. An empty
  // query yields one empty piece and therefore no pairs.
  while (start <= query.size()) {
    size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view piece = query.substr(start, end - start);
    if (!piece.empty()) {
      const size_t equals = piece.find('=');
      if (equals == std::string_view::npos) {
        pairs.emplace_back(decode(piece), std::string());
      } else {
        pairs.emplace_back(decode(piece.substr(0, equals)), decode(piece.substr(equals + 1)));
      }
    }
    start = end + 1;
  }
  return pairs;
}

const std::string& url_serialization(const Url& url) {
  return url.serialization;
}

std::string url_origin(const Url& url) {
  // A blob URL takes the origin of the URL in its path, but only when that URL is http or https.
  // Anything else gives "null".
  if (url.scheme == "blob") {
    const Result<Url> inner = parse_url(url_path(url));
    if (inner.ok() && (inner->scheme == "http" || inner->scheme == "https")) {
      return url_origin(*inner);
    }
    return "null";
  }
  const int port = special_scheme_port(url.scheme);
  // file and every non-special scheme have opaque origins.
  if (port == kNotSpecial || port == kNoDefaultPort) return "null";
  std::string origin = url.scheme;
  origin.append("://");
  origin.append(url.host);
  if (url.port) {
    origin.push_back(':');
    origin.append(std::to_string(*url.port));
  }
  return origin;
}

}  // namespace corvane_windows
