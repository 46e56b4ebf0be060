// What a freshly forked child of the host runs: the supervisor of a contained program, or the
// program itself in the fallback. The host is multi-threaded, so this code may make raw system
// calls only: no allocation, no locks, no sanitizer interceptors.
#pragma once

#include <sys/types.h>

namespace corvane_windows::os::child_side {

// Everything the child needs, prepared by the host before the fork.
struct ChildPlan {
  const char* program = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  int input_read = -1;        // becomes fd 0 of the program
  int output_write = -1;      // fd 1
  int error_write = -1;       // fd 2
  int exec_error_write = -1;  // close-on-exec; carries errno when the start fails
  pid_t expected_parent = 0;  // the host

  // Fallback: one byte from the host; its write end closes when the host ends.
  int sync_read = -1;
  int sync_write = -1;  // the host's end, closed in the child

  // Supervisor only.
  int lifeline_read = -1;   // the host closes its end to close the job (or by ending)
  int lifeline_write = -1;  // the host's end
  int report_write = -1;    // the supervisor writes the program's pid here
  int gate_read = -1;       // the program waits for one byte here before it starts
  int gate_write = -1;      // the host's end
};

// The supervisor: becomes a child subreaper, starts the program and holds its whole tree until
// the job is closed or the host ends; then empties the tree and exits.
[[noreturn]] void run_supervisor(const ChildPlan& plan);

// The fallback: the program itself in its own process group, with a parent-death signal.
[[noreturn]] void run_grouped_program(const ChildPlan& plan);

}  // namespace corvane_windows::os::child_side
