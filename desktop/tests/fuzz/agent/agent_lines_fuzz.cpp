// Checks on every input, taken as what an agent writes: the reader splits it exactly as a plain
// split at line feeds would (with the length limit and an unfinished last line), whatever its
// read size; a line passes the check exactly when it is one JSON value ending in a line feed,
// also when checked read by read as it arrives;
// and the payload text of a passing line is exactly what the writer makes of the payload value.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent_bridge.hpp"

namespace {

using corvane_windows::AgentLineReader;

constexpr std::size_t limit = 32;  // small, so that inputs reach it

void require(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "agent_lines_fuzz: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > 60000) return 0;  // the whole input fits the pipe
  const std::size_t read_size = 1 + data[0] % 40;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);

  // The reference: lines up to each line feed; the first over the limit, or an unfinished
  // rest, ends the stream.
  std::vector<std::string_view> expected;
  AgentLineReader::Outcome expected_end = AgentLineReader::Outcome::ended;
  for (std::size_t at = 0; at < input.size();) {
    const std::size_t feed = input.find('\n', at);
    const std::size_t length = (feed == std::string_view::npos ? input.size() : feed + 1) - at;
    if (length > limit) {
      expected_end = AgentLineReader::Outcome::too_long;
      break;
    }
    if (feed == std::string_view::npos) {
      expected_end = AgentLineReader::Outcome::unterminated;
      break;
    }
    expected.push_back(input.substr(at, length));
    at += length;
  }

  int fds[2];
  require(pipe(fds) == 0, "pipe");
  corvane_windows::os::PipeEnd read_end(fds[0]);
  corvane_windows::os::PipeEnd write_end(fds[1]);
  require(corvane_windows::os::write_pipe(write_end, input).ok(), "write");
  write_end.close();

  AgentLineReader reader(limit, read_size);
  corvane_windows::JsonTextCheck line_check;
  reader.check_into(&line_check);
  std::size_t index = 0;
  for (;;) {
    const AgentLineReader::Next next = reader.next(read_end);
    if (next.outcome != AgentLineReader::Outcome::line) {
      require(index == expected.size(), "stream ended early");
      require(next.outcome == expected_end, "wrong end");
      break;
    }
    require(index < expected.size() && next.line == expected[index], "wrong line");
    ++index;
    const bool valid = corvane_windows::agent_line_is_valid(next.line);
    require(valid == corvane_windows::validate_json(next.line).ok(), "line check disagrees");
    require(valid == line_check.finish(next.line).ok(), "the check read by read disagrees");
    if (valid) {
      require(
          corvane_windows::kernel_message_payload_text(next.line, 7) ==
              corvane_windows::write_json(corvane_windows::kernel_message_payload(next.line, 7)),
          "payload text differs from the written payload");
    }
  }
  return 0;
}
