// Lines from the agent: splitting the stream, the check every line passes, and the payload that
// carries a line to the page. Nothing here touches the shell, so the fuzz target builds it alone.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "agent/agent_bridge.hpp"

namespace corvane_windows {

bool agent_line_is_valid(std::string_view line) {
  if (line.empty() || line.size() > agent_line_limit || line.back() != '\n') return false;
  // The reader rejects bytes that are not UTF-8 and enforces the nesting limit, both inside
  // and outside strings.
  return validate_json(line).ok();
}

Json kernel_message_payload(std::string_view line, std::uint64_t generation) {
  Json payload = Json::object();
  json_object_insert(payload, "frame", Json(std::string(line)));
  json_object_insert(payload, "generation", Json(generation));
  return payload;
}

namespace {

inline bool needs_escape(unsigned char byte) {
  return byte < 0x20 || byte == '"' || byte == '\\';
}

// The first byte at or after `at` that JSON must escape (below 0x20, a quote or a backslash), or
// `size`. Most lines have long runs without one.
std::size_t next_to_escape(const char* data, std::size_t at, std::size_t size) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i below_space = _mm_set1_epi8(0x1F);
  const auto special = [&](__m128i bytes) {
    // Unsigned: a byte is at most 0x1F when the smaller of it and 0x1F is itself.
    const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(bytes, below_space), bytes);
    return _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash)), control);
  };
  while (at + 32 <= size) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at + 16));
    const auto mask = static_cast<std::uint32_t>(_mm_movemask_epi8(special(a))) |
                      (static_cast<std::uint32_t>(_mm_movemask_epi8(special(b))) << 16);
    if (mask != 0) return at + static_cast<std::size_t>(__builtin_ctz(mask));
    at += 32;
  }
#endif
  while (at < size && !needs_escape(static_cast<unsigned char>(data[at]))) ++at;
  return at;
}

}  // namespace

// Appends `text` as the inside of a JSON string, escaped the way write_json escapes.
void append_json_escaped(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  const char* const data = text.data();
  const std::size_t size = text.size();
  std::size_t at = 0;
  for (;;) {
    const std::size_t special = next_to_escape(data, at, size);
    out.append(data + at, special - at);
    if (special == size) return;
    const auto byte = static_cast<unsigned char>(data[special]);
    switch (byte) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default: {
        const char escape[] = {'\\', 'u', '0', '0', hex[byte >> 4], hex[byte & 0xF]};
        out.append(escape, sizeof escape);
      }
    }
    at = special + 1;
  }
}

namespace {
constexpr std::string_view payload_head = "{\"frame\":\"";
constexpr std::string_view payload_middle = "\",\"generation\":";
}  // namespace

std::string kernel_message_payload_text(std::string_view line, std::uint64_t generation) {
  KernelPayloadText payload(generation);
  payload.add(line, line.size());
  return payload.finish();
}

void KernelPayloadText::add(std::string_view piece, std::size_t expected_line_size) {
  if (!started_) {
    // Room for the usual escapes (the line feed at least) without a second allocation, but at
    // first short of the size above which the allocator maps fresh pages for every block: a
    // line whose length is not known yet then reuses the memory earlier payloads gave back.
    constexpr std::size_t reusable_block = std::size_t{20} << 20;
    full_size_ = payload_head.size() + expected_line_size + expected_line_size / 16 +
                 payload_middle.size() + 32;
    text_.reserve(std::min(full_size_, reusable_block));
    text_ += payload_head;
    started_ = true;
  }
  // A longer line grows its payload once, straight to the full size, never by doubling: that
  // would hold two large copies at once and leave the payload far larger than the line.
  if (text_.size() + piece.size() > text_.capacity() && text_.capacity() < full_size_) {
    text_.reserve(full_size_);
  }
  append_json_escaped(text_, piece);
}

std::string KernelPayloadText::finish() {
  if (!started_) add({}, 0);
  text_ += payload_middle;
  text_ += std::to_string(generation_);
  text_ += '}';
  started_ = false;
  return std::exchange(text_, std::string());
}

// ---- Lines ----------------------------------------------------------------------------------

AgentLineReader::AgentLineReader(std::size_t line_limit, std::size_t read_size)
    : line_limit_(line_limit),
      read_size_(std::max<std::size_t>(read_size, 1)),
      // Not value-initialised: only the pages a line actually reaches get touched.
      buffer_(new char[line_limit + 1]),
      capacity_(line_limit + 1) {}

AgentLineReader::Next AgentLineReader::next(os::PipeEnd& input) {
  char* const buffer = buffer_.get();
  for (;;) {
    const std::size_t unscanned_from = start_ + scanned_;
    if (filled_ > unscanned_from) {
      const auto* feed = static_cast<const char*>(
          std::memchr(buffer + unscanned_from, '\n', filled_ - unscanned_from));
      if (feed != nullptr) {
        const std::size_t end = static_cast<std::size_t>(feed - buffer) + 1;
        const std::size_t length = end - start_;
        if (length > line_limit_) return {Outcome::too_long, {}};
        const std::string_view line(buffer + start_, length);
        if (payload_ != nullptr) payload_->add(line.substr(fed_), length);
        start_ = end;
        scanned_ = 0;
        fed_ = 0;
        return {Outcome::line, line};
      }
      scanned_ = filled_ - start_;
      // A line that spans reads is checked and escaped read by read, while each read is still
      // in cache.
      if (scanned_ <= line_limit_) {
        if (check_ != nullptr) check_->add(std::string_view(buffer + start_, scanned_));
        if (payload_ != nullptr) {
          payload_->add(std::string_view(buffer + start_ + fed_, scanned_ - fed_), line_limit_);
        }
        fed_ = scanned_;
      }
    }
    // One byte past the limit without a line feed: the line cannot fit. (At exactly the limit
    // the next read decides between too long and cut off by the end of the output.)
    if (scanned_ > line_limit_) return {Outcome::too_long, {}};
    if (start_ > 0) {
      // Only the unfinished tail of the last read moves, never a long line: a line that spans
      // reads starts at the front of the buffer.
      std::memmove(buffer, buffer + start_, filled_ - start_);
      filled_ -= start_;
      start_ = 0;
    }
    // Holds at most line_limit_ + 1 bytes of one line.
    const std::size_t room = std::min(read_size_, capacity_ - filled_);
    Result<std::size_t> got = os::read_pipe(input, buffer + filled_, room);
    if (!got) return {Outcome::read_failed, {}};
    if (*got == 0) return {filled_ > start_ ? Outcome::unterminated : Outcome::ended, {}};
    filled_ += *got;
  }
}

namespace {

std::size_t skip_space(std::string_view text, std::size_t at) {
  while (at < text.size() &&
         (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) {
    ++at;
  }
  return at;
}

// `at` is on an opening quote of valid JSON; answers the index just past the closing quote.
std::size_t skip_string(std::string_view text, std::size_t at) {
  for (++at;;) {
    const void* quote = std::memchr(text.data() + at, '"', text.size() - at);
    const std::size_t found = static_cast<const char*>(quote) - text.data();
    std::size_t backslashes = 0;
    while (text[found - 1 - backslashes] == '\\') ++backslashes;
    if (backslashes % 2 == 0) return found + 1;  // not itself escaped
    at = found + 1;
  }
}

// `at` is on the first byte of a valid JSON value; answers the index just past it.
std::size_t skip_value(std::string_view text, std::size_t at) {
  if (text[at] == '"') return skip_string(text, at);
  if (text[at] != '{' && text[at] != '[') {
    while (at < text.size() && std::strchr(",}] \t\n\r", text[at]) == nullptr) ++at;
    return at;
  }
  int depth = 0;
  for (;; ++at) {
    switch (text[at]) {
      case '"':
        at = skip_string(text, at) - 1;
        break;
      case '{':
      case '[':
        ++depth;
        break;
      case '}':
      case ']':
        if (--depth == 0) return at + 1;
        break;
      default:
        break;
    }
  }
}

}  // namespace

bool frame_has_string_type(std::string_view text) {
  std::size_t at = skip_space(text, 0);
  if (at == text.size() || text[at] != '{') return false;
  at = skip_space(text, at + 1);
  bool type_is_string = false;
  while (text[at] != '}') {
    const std::size_t key_end = skip_string(text, at);
    const std::string_view key = text.substr(at + 1, key_end - at - 2);
    at = skip_space(text, skip_space(text, key_end) + 1);  // past the colon
    // The only spellings of the key "t": the letter itself or its \u escape.
    if (key == "t" || key == "\\u0074") type_is_string = text[at] == '"';
    at = skip_space(text, skip_value(text, at));
    if (text[at] == ',') at = skip_space(text, at + 1);
  }
  return type_is_string;
}

void relay_agent_lines(os::PipeEnd& output, std::uint64_t generation,
                       const std::function<bool()>& stale,
                       const std::function<bool(std::string payload)>& deliver) {
  AgentLineReader lines;
  KernelPayloadText payload(generation);
  lines.escape_into(&payload);
  JsonTextCheck line_check;
  lines.check_into(&line_check);
  for (;;) {
    const AgentLineReader::Next next = lines.next(output);
    if (next.outcome != AgentLineReader::Outcome::line) return;
    if (stale()) return;
    // next() hands out only lines within the limit that end in a line feed; what is left is
    // agent_line_is_valid's JSON check, mostly done already as the line arrived.
    if (!line_check.finish(next.line).ok()) return;
    // The payload goes out as text built straight from the line as it arrived: no JSON value,
    // and the shell writes nothing of it again.
    if (!deliver(payload.finish())) return;
  }
}

}  // namespace corvane_windows
