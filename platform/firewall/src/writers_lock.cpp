#include "writers_lock.h"

#include <fcntl.h>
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

// Where the calling thread's network namespace keeps its lock and count:
// a slot picked by the namespace's number. Two namespaces whose numbers
// meet in one slot share it, which only has one wait for the other and
// read again. The file stays small (4096 slots of 8 bytes).
constexpr std::uint64_t kSlots = 4096;

off_t slot_of_this_namespace() {
  struct stat ns {};
  if (::stat("/proc/thread-self/ns/net", &ns) != 0) return 0;
  return static_cast<off_t>((ns.st_ino % kSlots) * sizeof(std::uint64_t));
}

std::uint64_t count_in(int fd, off_t slot) {
  std::uint64_t n = 0;
  return ::pread(fd, &n, sizeof n, slot) == static_cast<ssize_t>(sizeof n) ? n : 0;
}

// The slot's lock, without waiting: 0, or why not.
int try_lock(int fd, off_t slot) {
  struct flock range {};
  range.l_type = F_WRLCK;
  range.l_whence = SEEK_SET;
  range.l_start = slot;
  range.l_len = sizeof(std::uint64_t);
  return ::fcntl(fd, F_OFD_SETLK, &range) == 0 ? 0 : errno;
}

}  // namespace

writers_lock::writers_lock(const std::string& base) : path_("/run/" + base + ".firewall.lock") {}

std::optional<std::uint64_t> writers_lock::count() const {
  const platformprocess::unique_fd fd(::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  return count_in(fd.get(), slot_of_this_namespace());
}

writers_lock::held writers_lock::take(const deadline& by) const {
  const off_t slot = slot_of_this_namespace();
  platformprocess::unique_fd fd = open_lock(path_);
  if (!fd) return held(std::move(fd), std::nullopt, slot);
  // Polled, so that the wait ends with the call's time; each holder holds
  // it for one change.
  auto pause = std::chrono::milliseconds(1);
  for (int error; (error = try_lock(fd.get(), slot)) != 0;) {
    if (error == EINTR) continue;
    if (error != EAGAIN && error != EACCES) return held(platformprocess::unique_fd(), std::nullopt, slot);
    try {
      by.left_ms();
    } catch (const firewall_timeout& e) {
      throw firewall_timeout(std::string(e.what()) + ": another change of ours held the firewall all that time");
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
  const std::uint64_t now = count_in(fd.get(), slot);
  return held(std::move(fd), now, slot);
}

writers_lock::held::~held() {
  if (!fd_ || !count_) return;
  const std::uint64_t next = *count_ + 1;
  // Where it cannot be written, the readings others keep are only as
  // good as they were without the lock.
  if (::pwrite(fd_.get(), &next, sizeof next, slot_) != static_cast<ssize_t>(sizeof next)) return;
}

}  // namespace platformfirewall
