// Helpers of the Windows OS tests: programs beside the test executable, processes by id.
#pragma once

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "os/process.hpp"

namespace corvane_windows::os {

inline std::filesystem::path beside_test(const char* name) {
  return current_executable_path()->parent_path() / name;
}

inline std::string read_line(PipeEnd& pipe) {
  std::string line;
  char byte = 0;
  for (;;) {
    auto got = read_pipe(pipe, &byte, 1);
    if (!got || *got == 0 || byte == '\n') return line;
    line += byte;
  }
}

// Whether the process with this id has ended (or never existed) within the limit.
inline bool ends_within(unsigned long pid, std::chrono::milliseconds limit) {
  HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (process == nullptr) return true;
  const DWORD waited = WaitForSingleObject(process, static_cast<DWORD>(limit.count()));
  CloseHandle(process);
  return waited == WAIT_OBJECT_0;
}

inline void tear_down(StartedProcess& started, ProcessJob& job) {
  started.input.close();
  close_job(job);
  terminate_process(started.process, 1);
  wait_process(started.process);
  close_process(started.process);
}

}  // namespace corvane_windows::os
