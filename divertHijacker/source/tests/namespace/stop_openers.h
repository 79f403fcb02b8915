// A user who stops the reader of their configuration, for the tests of
// the bootstrap: every process of the user's that opens the file is
// stopped before its open goes on.
#pragma once

#include "bootstrap_machine.h"

#include <sys/fanotify.h>

#include <mutex>
#include <thread>
#include <vector>

namespace redir_sandbox {

// Stops every process of `uid` that opens `path`, as a user who stops the
// reader of their configuration: a permission event names each opener
// before its open goes on.
class stop_openers {
 public:
  stop_openers(const std::string& path, uid_t uid) : uid_(uid) {
    fd_ = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_CLOEXEC);
    if (fd_ < 0 || ::fanotify_mark(fd_, FAN_MARK_ADD, FAN_OPEN_PERM, AT_FDCWD, path.c_str()) != 0 ||
        ::pipe2(end_, O_CLOEXEC) != 0) {
      error = errno;
      return;
    }
    thread_ = std::thread([this] { watch(); });
  }
  ~stop_openers() {
    // A watcher that cannot be told to end is left to the process's end.
    if (thread_.joinable() && ::write(end_[1], "e", 1) == 1) thread_.join();
    if (thread_.joinable()) thread_.detach();
    // Closing answers what still waits: its open goes on.
    for (const int fd : {fd_, end_[0], end_[1]})
      if (fd >= 0) ::close(fd);
  }
  stop_openers(const stop_openers&) = delete;
  stop_openers& operator=(const stop_openers&) = delete;

  int error = 0;
  std::vector<pid_t> stopped() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return stopped_;
  }

 private:
  static long real_uid(pid_t pid) {
    const std::string status = read_proc(("/proc/" + std::to_string(pid) + "/status").c_str());
    const std::size_t at = status.find("\nUid:");
    return at == std::string::npos ? -1 : std::strtol(status.c_str() + at + 5, nullptr, 10);
  }
  void watch() {
    for (;;) {
      pollfd p[2] = {{fd_, POLLIN, 0}, {end_[0], POLLIN, 0}};
      if (::poll(p, 2, -1) < 0 && errno != EINTR) return;
      if (p[1].revents != 0) return;
      alignas(fanotify_event_metadata) char buffer[4096];
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) continue;
      auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer);
      for (ssize_t left = n; FAN_EVENT_OK(event, left); event = FAN_EVENT_NEXT(event, left)) {
        if ((event->mask & FAN_OPEN_PERM) != 0) {
          if (real_uid(event->pid) == static_cast<long>(uid_) && ::kill(event->pid, SIGSTOP) == 0) {
            std::lock_guard<std::mutex> lock(mutex_);
            stopped_.push_back(event->pid);
          }
          // Unanswered, the open waits until the watch is closed.
          const fanotify_response allow{event->fd, FAN_ALLOW};
          if (::write(fd_, &allow, sizeof allow) != static_cast<ssize_t>(sizeof allow)) {
          }
        }
        if (event->fd >= 0) ::close(event->fd);
      }
    }
  }

  uid_t uid_;
  int fd_ = -1;
  int end_[2] = {-1, -1};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<pid_t> stopped_;
};

}  // namespace redir_sandbox
