// Starts the program named by argv[1] through the OS layer with the containment named by
// argv[2] ("default" or "group"), relays its first line (the pid it reports for a child it
// started) together with the pid of the process it started, then waits to be killed.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "os/process.hpp"

using namespace corvane_windows;

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const os::ProcessSettings settings{argv[1], "", ""};
  auto started = std::string_view(argv[2]) == "group"
                     ? os::start_piped_process(settings, os::Containment::process_group)
                     : os::start_piped_process(settings);
  if (!started) {
    std::fprintf(stderr, "%s\n", started.error().c_str());
    return 1;
  }
  auto job = os::create_agent_job(*started);
  if (!job) return 1;
  std::string line;
  char byte = 0;
  for (;;) {
    auto got = os::read_pipe(started->output, &byte, 1);
    if (!got || *got == 0) return 1;
    if (byte == '\n') break;
    line += byte;
  }
  std::printf("%d %s\n", static_cast<int>(started->process.id), line.c_str());
  std::fflush(stdout);
  for (;;) pause();
}
