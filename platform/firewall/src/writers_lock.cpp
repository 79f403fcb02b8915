#include "writers_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

namespace platformfirewall {

namespace {

// Opened anew by every taker: the lock belongs to an open file, and one
// shared with a child made by fork would be held by both at once.
platformprocess::unique_fd open_lock(const std::string& path) {
  platformprocess::unique_fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600));
  struct stat info {};
  if (fd && (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode))) fd.reset();
  return fd;
}

std::uint64_t count_in(int fd) {
  std::uint64_t n = 0;
  return ::pread(fd, &n, sizeof n, 0) == static_cast<ssize_t>(sizeof n) ? n : 0;
}

}  // namespace

writers_lock::writers_lock(const std::string& base) : path_("/run/" + base + ".firewall.lock") {}

std::optional<std::uint64_t> writers_lock::count() const {
  const platformprocess::unique_fd fd(::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  return count_in(fd.get());
}

writers_lock::held writers_lock::take(const deadline& by) const {
  platformprocess::unique_fd fd = open_lock(path_);
  if (!fd) return held(std::move(fd), std::nullopt);
  // Polled, so that the wait ends with the call's time; each holder holds
  // it for one change.
  auto pause = std::chrono::milliseconds(1);
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return held(platformprocess::unique_fd(), std::nullopt);
    try {
      by.left_ms();
    } catch (const firewall_timeout& e) {
      throw firewall_timeout(std::string(e.what()) + ": another change of ours held the firewall all that time");
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
  const std::uint64_t now = count_in(fd.get());
  return held(std::move(fd), now);
}

writers_lock::held::~held() {
  if (!fd_ || !count_) return;
  const std::uint64_t next = *count_ + 1;
  // Where it cannot be written, the readings others keep are only as
  // good as they were without the lock.
  if (::pwrite(fd_.get(), &next, sizeof next, 0) != static_cast<ssize_t>(sizeof next)) return;
}

}  // namespace platformfirewall
