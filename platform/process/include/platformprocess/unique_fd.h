// The one owner of an open file or folder descriptor.
//
// A unique_fd closes what it holds when it goes, on every way out of a
// function, so no code writes its own close runs. It moves, it does not
// copy. close() is for the one place where the close itself must be
// checked (a file just written: a failing close can mean lost data).
#pragma once

#include <unistd.h>

#include <utility>

namespace platformprocess {

class unique_fd {
 public:
  unique_fd() = default;
  // Takes fd over; a negative fd (a failed open) holds nothing.
  explicit unique_fd(int fd) : fd_(fd) {}
  ~unique_fd() { reset(); }

  unique_fd(unique_fd&& other) noexcept : fd_(other.release()) {}
  unique_fd& operator=(unique_fd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  unique_fd(const unique_fd&) = delete;
  unique_fd& operator=(const unique_fd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }

  // Hands the descriptor over; this holds nothing afterwards.
  int release() { return std::exchange(fd_, -1); }

  // Closes what is held (its result not looked at) and takes fd.
  void reset(int fd = -1) {
    const int old = std::exchange(fd_, fd);
    if (old >= 0) ::close(old);
  }

  // Closes what is held and returns close's result (0, or -1 with errno
  // set); 0 when nothing is held.
  int close() {
    const int old = release();
    return old >= 0 ? ::close(old) : 0;
  }

 private:
  int fd_ = -1;
};

}  // namespace platformprocess
