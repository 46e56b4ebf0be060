// Frames to the agent, lines from it, and the events that carry them to the page.
#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "agent/agent_bridge.hpp"
#include "main/caller_guard.hpp"

namespace corvane_windows {

Error agent_queue_error() {
  return make_error(std::string(agent_queue_full_or_closed));
}

Status agent_send(const shell::WebviewHandle& caller, AgentState& state, std::string frame) {
  if (Status admitted = ensure_workbench_caller(caller); !admitted) return admitted;
  if (frame.size() > agent_frame_limit || frame.find('\n') != std::string::npos) {
    return make_error(std::string(agent_frame_bad_delimiter));
  }
  {
    // The parsed value serves only this check; the agent gets the text as the page wrote it.
    Result<Json> parsed = parse_json(frame);
    if (!parsed) return std::move(parsed).take_error();
    const Json* type = json_object_get(*parsed, "t");
    if (type == nullptr || !type->is_string()) {
      return make_error(std::string(agent_frame_type_required));
    }
  }
  auto process = state.process->lock();
  if (!process) return make_error(std::string(agent_state_unavailable));
  auto& stored = **process;
  if (!stored) return make_error(std::string(agent_not_running));
  if (!stored->input.try_put(std::move(frame))) return agent_queue_error();
  return {};
}

void agent_stdin_writer(FrameReceiver frames, os::PipeEnd input) {
  while (std::optional<std::string> frame = frames.wait_take()) {
    if (!os::write_pipe(input, *frame) || !os::write_pipe(input, "\n")) break;
  }
  frames.release();
  input.close();
}

void agent_stderr_drain(os::PipeEnd error) {
  char buffer[4096];
  for (;;) {
    Result<std::size_t> got = os::read_pipe(error, buffer, sizeof buffer);
    if (!got || *got == 0) break;
  }
  error.close();
}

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

// Whether an 8-byte word holds a byte below 0x20, a quote or a backslash.
inline bool word_needs_escape(std::uint64_t word) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t highs = 0x8080808080808080ULL;
  const auto has_zero = [](std::uint64_t v) { return (v - ones) & ~v & highs; };
  const std::uint64_t below_space = (word - ones * 0x20) & ~word & highs;
  return (below_space | has_zero(word ^ (ones * '"')) | has_zero(word ^ (ones * '\\'))) != 0;
}

// Appends `text` as the inside of a JSON string, escaped the way write_json escapes.
void append_escaped(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  const char* const data = text.data();
  const std::size_t size = text.size();
  std::size_t run = 0;  // start of the bytes not yet copied
  std::size_t at = 0;
  while (at < size) {
    // Skip clean words quickly; most lines have long runs without anything to escape.
    while (at + 8 <= size) {
      std::uint64_t word;
      std::memcpy(&word, data + at, 8);
      if (word_needs_escape(word)) break;
      at += 8;
    }
    if (at >= size) break;
    const auto byte = static_cast<unsigned char>(data[at]);
    if (byte >= 0x20 && byte != '"' && byte != '\\') {
      ++at;
      continue;
    }
    out.append(data + run, at - run);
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
    run = ++at;
  }
  out.append(data + run, size - run);
}

}  // namespace

std::string kernel_message_payload_text(std::string_view line, std::uint64_t generation) {
  constexpr std::string_view head = "{\"frame\":\"";
  constexpr std::string_view middle = "\",\"generation\":";
  std::string text;
  // Room for the usual escapes (the line feed at least) without a second allocation.
  text.reserve(head.size() + line.size() + line.size() / 16 + middle.size() + 32);
  text += head;
  append_escaped(text, line);
  text += middle;
  text += std::to_string(generation);
  text += '}';
  return text;
}

void agent_stdout_reader(shell::AppHandle app, std::shared_ptr<std::atomic<std::uint64_t>> counter,
                         os::PipeEnd output, std::uint64_t generation) {
  {
    AgentLineReader lines;
    for (;;) {
      const AgentLineReader::Next next = lines.next(output);
      if (next.outcome != AgentLineReader::Outcome::line) break;
      if (counter->load() != generation) break;
      if (!agent_line_is_valid(next.line)) break;
      (void)shell::emit_to_webview(app, main_webview_label, kernel_message_event,
                                   kernel_message_payload(next.line, generation));
    }
  }  // the line buffer goes before the run is stopped
  Result<std::shared_ptr<AgentState>> state = shell::managed_state<AgentState>(app);
  if (state && stop_agent(**state, generation)) {
    Json payload = Json::object();
    json_object_insert(payload, "generation", Json(generation));
    json_object_insert(payload, "reason", Json(std::string(agent_exit_reason)));
    (void)shell::emit_to_webview(app, main_webview_label, kernel_exit_event, std::move(payload));
  }
  counter.reset();
  output.close();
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
        start_ = end;
        scanned_ = 0;
        return {Outcome::line, line};
      }
      scanned_ = filled_ - start_;
    }
    // Without a line feed in the first line_limit_ bytes the line cannot fit.
    if (scanned_ >= line_limit_) return {Outcome::too_long, {}};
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

}  // namespace corvane_windows
