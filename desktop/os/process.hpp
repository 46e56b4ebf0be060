// Child processes with piped standard streams, contained so that they and everything they start
// end with their run and with the host.
//
// The sequence is the same on every platform: start_piped_process, then create_agent_job with the
// started process; teardown is close_job (ends everything contained), terminate_process,
// wait_process, close_process. On Windows the job is a job object with kill-on-job-close; the
// program is created suspended and runs only once create_agent_job has assigned it. On Linux the
// containment is set up while the process starts (a supervisor process of ours that holds the
// program's whole process tree, or a process group with a parent-death signal where that is
// unavailable), so create_agent_job only takes over what start_piped_process prepared. Neither
// changes what the program sees: its process ids, /proc, its user and its privileges are those
// of any program the user starts.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace corvane_windows::os {

#ifdef _WIN32
using NativeHandle = void*;  // HANDLE
#else
using NativeHandle = int;  // file descriptor or process id
#endif

// The host's end of one pipe. Owns its handle; closes it when destroyed.
class PipeEnd {
 public:
  PipeEnd() = default;
  explicit PipeEnd(NativeHandle handle) : handle_(handle) {}
  PipeEnd(PipeEnd&& other) noexcept;
  PipeEnd& operator=(PipeEnd&& other) noexcept;
  PipeEnd(const PipeEnd&) = delete;
  PipeEnd& operator=(const PipeEnd&) = delete;
  ~PipeEnd() { close(); }

  bool is_open() const;
  NativeHandle native() const { return handle_; }
  void close();

 private:
#ifdef _WIN32
  NativeHandle handle_ = nullptr;
#else
  NativeHandle handle_ = -1;
#endif
};

// Reads at most `size` bytes; 0 means the other end is closed. Interrupted reads are repeated.
Result<std::size_t> read_pipe(PipeEnd& pipe, char* buffer, std::size_t size);

// Writes every byte. A closed reader is an error, never a signal that ends the host.
Status write_pipe(PipeEnd& pipe, std::string_view bytes);

// Writes every byte of each piece in turn, with as few system calls as the pipe allows.
Status write_pipe_gathered(PipeEnd& pipe, std::span<const std::string_view> pieces);

// The full path of the running executable, or the system error text.
Result<std::filesystem::path> current_executable_path();

// How started processes are contained on this machine.
enum class Containment {
  // Linux: the program's parent is a small supervisor of ours and a child subreaper, so every
  // descendant (also one that calls setsid or forks twice) stays in its tree. When the job is
  // closed or the host ends in any way, the supervisor stops and kills the whole tree.
  supervisor,
  process_group,  // Linux fallback: own process group, parent-death signal on the child
  job_object,     // Windows: job object with kill-on-job-close
};
std::string_view containment_name(Containment containment);

// The containment start_piped_process uses; decided once per host process.
Containment process_containment();

#ifndef _WIN32
// Makes start_piped_process(settings) use this containment from now on (tests reach the
// fallback through it).
void set_process_containment(Containment containment);
#endif

// A started process: the program itself.
struct ProcessHandle {
#ifdef _WIN32
  NativeHandle process = nullptr;
  NativeHandle thread = nullptr;
#else
  NativeHandle id = -1;     // the program's process id, the same one it sees for itself
  NativeHandle watch = -1;  // supervisor: a pidfd, readable once the program has ended
  bool waited = false;
#endif
};

// Everything a started process belongs to; ending it ends the process and all it started.
struct ProcessJob {
#ifdef _WIN32
  NativeHandle job = nullptr;
#else
  NativeHandle id = -1;  // the supervisor, or the process group
  // Supervisor: the host's end of a pipe the supervisor watches; its closing (also by the host's
  // death) ends the tree.
  PipeEnd lifeline;
  Containment containment = Containment::process_group;
#endif
};

struct StartedProcess {
  ProcessHandle process;
  PipeEnd input;   // the program's standard input
  PipeEnd output;  // its standard output
  PipeEnd error;   // its standard error
  Containment containment = Containment::process_group;
#ifndef _WIN32
  ProcessJob prepared_job;  // taken over by create_agent_job
#endif
};

struct ProcessSettings {
  std::filesystem::path program;  // started without arguments
  // Added to the host's environment, replacing a variable of the same name.
  std::string environment_name;
  std::string environment_value;
};

// Starts the program in the host's working directory with three new pipes. The error is the
// system error text "<text> (os error N)".
Result<StartedProcess> start_piped_process(const ProcessSettings& settings);
// The same with a given containment (tests use it to reach the fallback).
Result<StartedProcess> start_piped_process(const ProcessSettings& settings,
                                           Containment containment);

Result<ProcessJob> create_agent_job(StartedProcess& process);

#ifndef _WIN32
// How long close_job waits for the supervisor to report an empty tree, and wait_process for a
// supervised program. Killing a tree takes milliseconds; only a process that cannot die (stuck
// in the kernel, uninterruptibly) holds it up, and the host must not wait on such a process
// without end. Past this limit the wait is reported on standard error and given up (close_job
// leaves the supervisor's reaping to a detached thread).
inline constexpr std::chrono::seconds job_close_limit{10};
#endif

// Ends every process in the job and, on Linux, waits until they are gone (idempotent).
void close_job(ProcessJob& job);
// Ends the process with the given exit code where the platform allows one; results ignored.
void terminate_process(ProcessHandle& process, std::uint32_t exit_code);
// Waits until the process has ended (and reaps it); results ignored. On Linux a supervised
// program is waited for at most job_close_limit.
void wait_process(ProcessHandle& process);
void close_process(ProcessHandle& process);

}  // namespace corvane_windows::os
