// The agent bridge: starts the agent beside the host, relays frames to its standard input and
// every line of its standard output to the page, and stops it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/agent_state.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "main/main_window.hpp"
#include "os/process.hpp"
#include "shell/api.hpp"

namespace corvane_windows {

inline constexpr std::string_view agent_executable_name = "corvane-agent.exe";
inline constexpr std::string_view agent_owner_window_variable = "CORVANE_OWNER_WINDOW";

// A frame towards the agent, without its line feed.
inline constexpr std::size_t agent_frame_limit = 50'331'648;
// A line from the agent, line feed included.
inline constexpr std::size_t agent_line_limit = 50'331'648;

inline constexpr std::string_view agent_state_unavailable = "Agent state is unavailable";
inline constexpr std::string_view agent_missing_app_directory = "Missing application directory";
inline constexpr std::string_view agent_executable_missing = "Packaged agent executable is missing";
inline constexpr std::string_view agent_frame_bad_delimiter =
    "Invalid kernel frame length or delimiter";
inline constexpr std::string_view agent_frame_type_required = "A kernel frame type is required";
inline constexpr std::string_view agent_not_running = "Agent is not running";
inline constexpr std::string_view agent_queue_full_or_closed =
    "Agent input queue is full or closed";
inline constexpr std::string_view agent_exit_reason = "Agent connection closed";

inline constexpr std::string_view kernel_message_event = "kernel:message";
inline constexpr std::string_view kernel_exit_event = "kernel:exit";

// ---- Commands ---------------------------------------------------------------------------------

// Starts the agent, or answers the generation of the one already running.
Result<std::uint64_t> agent_start(const shell::WebviewHandle& caller, const shell::AppHandle& app,
                                  AgentState& state);

// Checks a frame and queues it for the agent without waiting.
Status agent_send(const shell::WebviewHandle& caller, AgentState& state, std::string frame,
                  const Url* caller_page = nullptr);

// Ends the current run and advances the generation. With an expected generation that is not the
// current one, nothing changes and the answer is false. A stored run is torn down completely
// (process ended, writer and drain joined) before this returns.
bool stop_agent(AgentState& state, std::optional<std::uint64_t> expected);

// How long stop_agent waits for the input writer and the error drain once the agent's tree is
// killed. Both end as soon as the agent's pipes close, which killing the tree does; only a
// process outside the tree that holds one of the pipes (handed over a socket, or one that left
// the fallback's process group) keeps them waiting. Past this limit the thread is reported on
// standard error and left to end by itself, so that the stop never holds its caller (the event
// loop, for restart and exit) without end.
inline constexpr std::chrono::seconds agent_thread_join_limit{5};

// ---- Parts, exposed for tests and benchmarks --------------------------------------------------

// Where the agent lies: beside the running host executable.
Result<std::filesystem::path> agent_executable_path();

// The error agent_send answers for a put that failed.
Error agent_queue_error();

// Writes each queued frame and a line feed to the agent's input until the queue ends or a write
// fails; then closes the input.
void agent_stdin_writer(FrameReceiver frames, os::PipeEnd input);

// Reads the agent's output line by line, forwards each good line as "kernel:message" and stops
// the run at the first bad line or at the end of the output.
void agent_stdout_reader(shell::AppHandle app, std::shared_ptr<std::atomic<std::uint64_t>> counter,
                         os::PipeEnd output, std::uint64_t generation);

// Reads and discards the agent's standard error until it ends.
void agent_stderr_drain(os::PipeEnd error);

// Whether one line from the agent (line feed included) may be forwarded: within the limit,
// ending in a line feed, valid UTF-8 and exactly one JSON value.
bool agent_line_is_valid(std::string_view line);

// For a frame that validate_json accepted: whether it is an object whose member "t" is a string.
// Of duplicate "t" members the last counts, as parse_json keeps the last. Scans the text once and
// builds nothing, so a 48 MiB frame costs no allocation on the thread that delivers commands.
bool frame_has_string_type(std::string_view validated_frame);

// The "kernel:message" payload for a line.
Json kernel_message_payload(std::string_view line, std::uint64_t generation);

// The same payload serialised as the page receives it (keys ascending, as write_json writes it),
// built straight from a line that passed agent_line_is_valid: its UTF-8 is copied as it stands and
// only quotes, backslashes and control characters are escaped. No DOM, one pass, one allocation.
std::string kernel_message_payload_text(std::string_view line, std::uint64_t generation);

// Appends `text` as the inside of a JSON string, escaped the way write_json escapes.
void append_json_escaped(std::string& out, std::string_view text);

// kernel_message_payload_text built piece by piece, as a line's bytes arrive.
class KernelPayloadText {
 public:
  explicit KernelPayloadText(std::uint64_t generation) : generation_(generation) {}
  // Adds the next bytes of the line. The first piece of a line reserves room for a line of
  // `expected_line_size` bytes.
  void add(std::string_view piece, std::size_t expected_line_size);
  // The payload of the line added so far; the next add starts a new line.
  std::string finish();

 private:
  std::uint64_t generation_;
  std::string text_;
  std::size_t full_size_ = 0;  // room for the whole line, escapes included as usual
  bool started_ = false;
};

// Splits a stream into lines for agent_stdout_reader: one buffer, allocated once at the largest
// size a line may need and reused; bytes are read straight into it and a line is handed out as a
// view into it, never copied.
class AgentLineReader {
 public:
  explicit AgentLineReader(std::size_t line_limit = agent_line_limit,
                           std::size_t read_size = std::size_t{1} << 20);
  AgentLineReader(const AgentLineReader&) = delete;
  AgentLineReader& operator=(const AgentLineReader&) = delete;

  enum class Outcome { line, read_failed, ended, too_long, unterminated };
  struct Next {
    Outcome outcome;
    std::string_view line;  // valid until the next call; line feed included
  };
  Next next(os::PipeEnd& input);

  // From now on every line's bytes also go into `payload` as they arrive (a line that spans
  // reads, read by read), so that its payload is complete when next() hands out the line and
  // only finish() is left. Bytes of a line that turns out too long or cut off are added too.
  void escape_into(KernelPayloadText* payload) { payload_ = payload; }
  // Likewise every line is checked as it arrives: the caller finishes the check with each line
  // next() hands out, which then reads only the bytes of the last read.
  void check_into(JsonTextCheck* check) { check_ = check; }

 private:
  std::size_t line_limit_;
  std::size_t read_size_;
  std::unique_ptr<char[]> buffer_;
  std::size_t capacity_;
  std::size_t start_ = 0;    // first byte of the current line
  std::size_t scanned_ = 0;  // bytes after start_ known to hold no line feed
  std::size_t filled_ = 0;
  KernelPayloadText* payload_ = nullptr;
  JsonTextCheck* check_ = nullptr;
  std::size_t fed_ = 0;  // bytes after start_ already added to payload_
};

// The output reader's loop without the shell: reads the agent's lines, each checked and escaped
// into its "kernel:message" payload text as its bytes arrive, and hands each payload to `deliver`.
// Ends at the end of the output, a failed read or a bad line, once `stale` answers true for a line
// read, or when `deliver` answers false. May throw std::bad_alloc.
void relay_agent_lines(os::PipeEnd& output, std::uint64_t generation,
                       const std::function<bool()>& stale,
                       const std::function<bool(std::string payload)>& deliver);

}  // namespace corvane_windows
