// A FIFO that a program's descendants hold open for writing: its reader sees the end only once
// every one of them is gone, however many there were and whatever their pids (a fork loop's
// change all the time).
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace corvane_windows {

class HeldFifo {
 public:
  explicit HeldFifo(const std::filesystem::path& path) : path_(path.string()) {
    if (mkfifo(path_.c_str(), 0600) == 0) fd_ = open(path_.c_str(), O_RDONLY | O_NONBLOCK);
  }
  ~HeldFifo() {
    if (fd_ >= 0) close(fd_);
    unlink(path_.c_str());
  }
  HeldFifo(const HeldFifo&) = delete;
  HeldFifo& operator=(const HeldFifo&) = delete;

  const std::string& path() const { return path_; }
  bool ready() const { return fd_ >= 0; }
  bool holders_gone() const {
    char byte = 0;
    return read(fd_, &byte, 1) == 0;  // -1 with EAGAIN while a writer is left
  }

 private:
  std::string path_;
  int fd_ = -1;
};

}  // namespace corvane_windows
