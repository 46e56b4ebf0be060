// Watching processes that tests start: whether one has ended, and a FIFO that tells when a whole
// group of them has.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace corvane_windows {

// Gone, or a zombie nobody has reaped yet: either way it runs no more. A process that ends while
// its stat is read is gone as well.
inline bool process_has_ended(long pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;
  char text[512];
  const ssize_t got = read(fd, text, sizeof text);
  close(fd);
  if (got <= 0) return true;
  const std::string_view stat(text, static_cast<std::size_t>(got));
  const auto close_paren = stat.rfind(')');
  return close_paren != std::string_view::npos && close_paren + 2 < stat.size() &&
         stat[close_paren + 2] == 'Z';
}

// A FIFO that a program's descendants hold open for writing: its reader sees the end only once
// every one of them is gone, however many there were and whatever their pids (a fork loop's
// change all the time).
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
