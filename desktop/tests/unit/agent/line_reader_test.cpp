// The reader's line splitting and the input queue, at small sizes where every boundary shows.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "agent/agent_bridge.hpp"
#include "agent/agent_state.hpp"
#include "os/process.hpp"

namespace corvane_windows {
namespace {

using Outcome = AgentLineReader::Outcome;

// Wraps both ends of a POSIX pipe in os::PipeEnd; split closes the write end from its writer
// thread so the reader sees the end of input.
struct Pipe {
  os::PipeEnd read, write;
  Pipe() {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    read = os::PipeEnd(fds[0]);
    write = os::PipeEnd(fds[1]);
  }
};

// The three vectors line up index by index, one entry for each line the reader returned; `end`
// holds the outcome that stopped the loop.
struct Split {
  std::vector<std::string> lines;
  std::vector<std::string> payloads;  // built as the bytes arrived
  std::vector<bool> checked;          // the JSON check, read by read as the bytes arrived
  Outcome end;
};

// Writes `input` in pieces of `piece` bytes from another thread and splits what arrives.
Split split(const std::string& input, std::size_t limit, std::size_t read_size, std::size_t piece) {
  Pipe pipe;
  // Writing from another thread in pieces unrelated to the read size makes read boundaries fall
  // anywhere in a line, and closing the write end afterwards is what lets the reader report ended
  // or unterminated instead of blocking.
  std::thread writer([&] {
    for (std::size_t at = 0; at < input.size(); at += piece) {
      // substr clamps the last piece: ten bytes in pieces of 4 are written as 4, 4 and 2.
      EXPECT_TRUE(os::write_pipe(pipe.write, std::string_view(input).substr(at, piece)).ok());
    }
    pipe.write.close();
  });
  // The payload and the check are fed as bytes arrive; generation 7 must match the
  // kernel_message_payload(…, 7) the cases compare against.
  AgentLineReader reader(limit, read_size);
  KernelPayloadText payload(7);
  reader.escape_into(&payload);
  JsonTextCheck check;
  reader.check_into(&check);
  Split result;
  for (;;) {
    const AgentLineReader::Next next = reader.next(pipe.read);
    // Any outcome other than a line (ended, too_long, unterminated) is final.
    if (next.outcome != Outcome::line) {
      result.end = next.outcome;
      break;
    }
    result.lines.emplace_back(next.line);
    // One payload and one check serve every line, so each finish() must yield this line's text and
    // verdict alone, as the per-line comparisons require.
    result.payloads.push_back(payload.finish());
    result.checked.push_back(check.finish(next.line).ok());
  }
  // The writer captures `input` and `pipe` by reference, so it is joined before they go out of
  // scope.
  writer.join();
  return result;
}

// With a limit of 8, "1234567\n" (8 bytes) is a line but "12345678\n" (9) is too_long;
// "ok\n12345678" ends after 8 bytes with no line feed and so is unterminated, while "123456789"
// passes the limit first and is too_long.
TEST(AgentLineReader, SplitsAtLineFeedsWhateverTheReadSizes) {
  struct Case {
    std::string input;
    std::vector<std::string> lines;
    Outcome end;
  };
  // Limit 8 bytes per line, line feed included.
  const Case cases[] = {
      {"", {}, Outcome::ended},
      {"a\nbb\n", {"a\n", "bb\n"}, Outcome::ended},
      {"\n\r\n", {"\n", "\r\n"}, Outcome::ended},
      {"1234567\nx\n", {"1234567\n", "x\n"}, Outcome::ended},  // exactly the limit
      {"12345678\n", {}, Outcome::too_long},                   // one over
      {"ok\n123456789", {"ok\n"}, Outcome::too_long},          // over, and never ended
      {"ok\nhalf", {"ok\n"}, Outcome::unterminated},
      {"ok\n12345678", {"ok\n"}, Outcome::unterminated},  // the limit, then the end
      // Bytes the payload escapes, on every read boundary.
      {"\"\\\t\x01\n\xc3\xa9\"\x1f\"\n", {"\"\\\t\x01\n", "\xc3\xa9\"\x1f\"\n"}, Outcome::ended},
  };
  for (const Case& c : cases) {
    // Sixteen read and piece size pairs per case; read size 1 splits every escape and the two-byte
    // UTF-8 sequence.
    for (std::size_t read_size : {1, 3, 8, 64}) {
      for (std::size_t piece : {1, 2, 5, 100}) {
        const Split got = split(c.input, 8, read_size, piece);
        EXPECT_EQ(got.lines, c.lines) << c.input << " read " << read_size << " piece " << piece;
        EXPECT_EQ(got.end, c.end) << c.input << " read " << read_size << " piece " << piece;
        ASSERT_EQ(got.payloads.size(), got.lines.size());
        for (std::size_t i = 0; i < got.lines.size(); ++i) {
          // The payload built piece by piece must equal the one written from the whole line.
          EXPECT_EQ(got.payloads[i], write_json(kernel_message_payload(got.lines[i], 7)))
              << c.input << " read " << read_size << " piece " << piece;
        }
      }
    }
  }
}

TEST(AgentLineReader, ManyLinesThroughOneBuffer) {
  std::string input;
  std::vector<std::string> expected;
  // 5000 lines of 0 to 96 bytes plus a line feed, all under the limit of 128; reads of 1000 and
  // pieces of 777 make lines straddle both.
  for (int i = 0; i < 5000; ++i) {
    // For i = 30: 30 % 97 = 30 copies of 'a' + 30 % 26 = 'e', then a line feed.
    expected.push_back(std::string(static_cast<std::size_t>(i % 97), 'a' + i % 26) + "\n");
    input += expected.back();
  }
  const Split got = split(input, 128, 1000, 777);
  EXPECT_EQ(got.lines, expected);
  EXPECT_EQ(got.end, Outcome::ended);
}

TEST(AgentLineChecks, ForwardsExactlyOneValidValuePerLine) {
  struct Case {
    std::string line;
    bool valid;
  };
  // 127 nested arrays pass and 128 fail; a blank line, two values, bad UTF-8 and a line without a
  // line feed all fail.
  const Case cases[] = {
      {"{}\n", true},
      {"42\n", true},
      {"null\r\n", true},
      {" \t[1,\"\xC3\xA9\"]\r\n", true},
      {std::string(127, '[') + std::string(127, ']') + "\n", true},
      {"\n", false},
      {"{} {}\n", false},
      {"{\"t\":\"\xC3\x28\"}\n", false},
      {"\xFF\n", false},
      {std::string(128, '[') + std::string(128, ']') + "\n", false},
      {"{}", false},
  };
  for (const Case& c : cases) EXPECT_EQ(agent_line_is_valid(c.line), c.valid) << c.line;

  // The same verdicts when each line is checked read by read as it arrives, one after another
  // through one reader, whatever the read size.
  std::string stream;
  for (const Case& c : cases) {
    // The unterminated "{}" is left out of the stream, where it would join the line after it.
    if (!c.line.empty() && c.line.back() == '\n') stream += c.line;
  }
  for (const std::size_t read_size : {std::size_t{1}, std::size_t{3}, std::size_t{64}}) {
    // agent_line_limit keeps every line under the limit, so each case yields exactly one checked
    // entry.
    const Split got = split(stream, agent_line_limit, read_size, 5);
    std::size_t index = 0;
    for (const Case& c : cases) {
      // The same skip as when the stream was built keeps `index` in step with got.checked.
      if (c.line.empty() || c.line.back() != '\n') continue;
      ASSERT_LT(index, got.checked.size());
      EXPECT_EQ(got.checked[index++], c.valid) << c.line << " read " << read_size;
    }
  }
}

TEST(AgentPayloadText, IsExactlyWhatTheWriterMakesOfThePayload) {
  std::string every_control;
  // Every control byte from 0x01 to 0x1f; NUL appears only in its escaped form further down.
  for (char c = 1; c < 0x20; ++c) every_control += c;
  const std::string lines[] = {
      "{}\n",
      "42\r\n",
      "{\"t\":\"quote \\\" backslash \\\\ slash / tab\\t\"}\n",
      std::string("\"") + every_control + "\x7f\"\n",  // raw bytes, escaped on the way out
      "[\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\"]\n",
      std::string(1000, 'a') + "\"" + std::string(13, 'b') + "\\\n",
      std::string(7, ' ') + "\t{\"k\":\"\\u0000\"}\r\n",
  };
  for (const std::string& line : lines) {
    // Generation 1 and 2^64 − 1, the shortest and the longest numbers the payload can carry.
    for (std::uint64_t generation : {std::uint64_t{1}, std::uint64_t{18446744073709551615ULL}}) {
      EXPECT_EQ(kernel_message_payload_text(line, generation),
                write_json(kernel_message_payload(line, generation)))
          << line;
    }
  }
  // Every offset of a special byte against the 8-byte steps.
  for (std::size_t at = 0; at < 24; ++at) {
    std::string line(24, 'x');
    // A 25-byte line with its quote at each of the first 24 offsets, covering every position
    // within three 8-byte steps.
    line[at] = '"';
    line += '\n';
    EXPECT_EQ(kernel_message_payload_text(line, 3), write_json(kernel_message_payload(line, 3)));
  }
}

// A line longer than a payload's first reservation, built read by read, with escapes on both
// sides of where the payload grows.
TEST(AgentLineReader, ALongLineBuiltAsItArrivesMatchesItsPayload) {
  std::string line = "\"";
  // One quote and 21 MiB of 'x', then a quote every 3 MiB from offset 1000, so escapes fall
  // throughout the line as the payload grows.
  line.append(std::size_t{21} << 20, 'x');
  for (std::size_t at = 1000; at < line.size(); at += std::size_t{3} << 20) line[at] = '"';
  line += "\t\n";
  // Reads and pieces of 1 MiB build the line over many reads.
  const Split got = split(line, agent_line_limit, std::size_t{1} << 20, std::size_t{1} << 20);
  ASSERT_EQ(got.lines.size(), 1u);
  // EXPECT_TRUE on == keeps a mismatch from printing two strings of over 21 MiB.
  EXPECT_TRUE(got.payloads[0] == write_json(kernel_message_payload(line, 7)));
  // Compared with the whole-line check rather than a fixed verdict.
  EXPECT_EQ(got.checked[0], agent_line_is_valid(line));
}

TEST(FrameQueue, HoldsAtMostItsCapacityAndNeverWaits) {
  FrameQueue queue = make_frame_queue();
  // The default queue takes exactly agent_input_queue_capacity frames, and try_put refuses the
  // next one at once instead of waiting.
  for (std::size_t i = 0; i < agent_input_queue_capacity; ++i) {
    ASSERT_TRUE(queue.sender.try_put(std::to_string(i)));
  }
  EXPECT_FALSE(queue.sender.try_put("one too many"));
  EXPECT_EQ(*queue.receiver.wait_take(), "0");
  // Here a frame taken with wait_take frees its slot at once, without written().
  EXPECT_TRUE(queue.sender.try_put("room again"));
  queue.sender.release();
  std::vector<std::string> rest;
  while (auto frame = queue.receiver.wait_take()) rest.push_back(*frame);
  ASSERT_EQ(rest.size(), agent_input_queue_capacity);
  EXPECT_EQ(rest.front(), "1");
  EXPECT_EQ(rest.back(), "room again");
}

// Frames and their bytes count from the put until the writer reports them written, so a writer
// stuck in a write keeps its frames counted while the queue refills behind it.
TEST(FrameQueue, HoldsAtMostItsCapacitiesUntilWritten) {
  {
    // Two frames and 1000 bytes: "a", though taken by wait_take_all, still counts until written(1,
    // 1) reports it.
    FrameQueue queue = make_frame_queue(2, 1000);
    ASSERT_TRUE(queue.sender.try_put("a"));
    std::vector<std::string> taken;
    ASSERT_TRUE(queue.receiver.wait_take_all(taken));
    ASSERT_TRUE(queue.sender.try_put("b"));
    EXPECT_FALSE(queue.sender.try_put("c")) << "one queued and one being written";
    queue.receiver.written(1, 1);
    EXPECT_TRUE(queue.sender.try_put("c"));
  }
  // A bound of 10 bytes: "1234" and "567890" fill it exactly, so one more byte is refused.
  FrameQueue queue = make_frame_queue(agent_input_queue_capacity, 10);
  ASSERT_TRUE(queue.sender.try_put("1234"));
  ASSERT_TRUE(queue.sender.try_put("567890"));
  EXPECT_FALSE(queue.sender.try_put("x"));
  std::vector<std::string> taken;
  ASSERT_TRUE(queue.receiver.wait_take_all(taken));
  EXPECT_EQ(taken, (std::vector<std::string>{"1234", "567890"}));
  EXPECT_FALSE(queue.sender.try_put("x")) << "taken but not written";
  // Reporting the 4 bytes of "1234" leaves 6 counted, so "abcd" brings the total back to 10.
  queue.receiver.written(1, 4);
  EXPECT_TRUE(queue.sender.try_put("abcd"));
  EXPECT_FALSE(queue.sender.try_put("x"));
  queue.receiver.written(1, 6);
  queue.sender.release();
  // wait_take_all replaces the vector's contents rather than appending: it now holds only "abcd",
  // and once the released queue is empty it returns false with the vector cleared.
  ASSERT_TRUE(queue.receiver.wait_take_all(taken));
  EXPECT_EQ(taken, (std::vector<std::string>{"abcd"}));
  EXPECT_FALSE(queue.receiver.wait_take_all(taken));
  EXPECT_TRUE(taken.empty());
}

TEST(FrameQueue, AGoneReceiverClosesTheQueue) {
  FrameQueue queue = make_frame_queue();
  queue.receiver.release();
  // With the receiver gone, try_put fails rather than holding the frame.
  EXPECT_FALSE(queue.sender.try_put("{}"));
}

TEST(FrameQueue, TheWriterDrainsWhatIsQueuedThenEnds) {
  FrameQueue queue = make_frame_queue();
  Pipe pipe;
  ASSERT_TRUE(queue.sender.try_put("{\"t\":\"a\"}\r"));
  ASSERT_TRUE(queue.sender.try_put("{\"t\":\"b\"}"));
  queue.sender.release();
  // The writer runs on this thread and returns once the released queue is drained; its 21 bytes
  // fit in the pipe, so it never blocks.
  agent_stdin_writer(std::move(queue.receiver), std::move(pipe.write));
  std::string written(64, '\0');
  const auto got = os::read_pipe(pipe.read, written.data(), written.size());
  ASSERT_TRUE(got.ok());
  written.resize(*got);
  // A line feed follows each frame, and the first frame's carriage return is kept as written.
  EXPECT_EQ(written, "{\"t\":\"a\"}\r\n{\"t\":\"b\"}\n");
  char byte = 0;
  // A read of zero bytes shows the writer closed its end of the pipe.
  EXPECT_EQ(*os::read_pipe(pipe.read, &byte, 1), 0u) << "the writer closed the agent's input";
}

}  // namespace
}  // namespace corvane_windows
