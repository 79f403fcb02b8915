#include "writers_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

namespace platformfirewall {

namespace {

// Opened without blocking (a FIFO left at the path would otherwise hold
// the open for good) and without following a link.
constexpr int kOpenFlags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// Only root's regular file, one name, that no one else may open: anything
// else at the path is not our lock.
bool is_our_lock(int fd) {
  struct stat info {};
  return ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == 0 && info.st_nlink == 1 &&
         (info.st_mode & 07777) == 0600;
}

// A name of this taker's own beside the lock's.
std::string own_name(const std::string& path, const char* what) {
  return path + what + std::to_string(::getpid()) + "-" +
         std::to_string(std::hash<std::thread::id>()(std::this_thread::get_id()));
}

// A fresh lock file put in place of whatever is at the path: made under a
// name of its own and renamed over it, so that no one ever opens half of
// it, and a link at the path is replaced, never followed. A folder, which
// no file can be renamed over, is moved aside first (with whatever it
// holds, for whoever wants to look at it: /run goes with the next boot).
void replace_lock(const std::string& path) {
  const std::string fresh = own_name(path, ".new-");
  const platformprocess::unique_fd fd(::open(fresh.c_str(), O_RDWR | O_CREAT | O_EXCL | kOpenFlags, 0600));
  if (!fd) return;
  bool placed = ::fchmod(fd.get(), 0600) == 0 && ::rename(fresh.c_str(), path.c_str()) == 0;
  if (!placed && (errno == EISDIR || errno == ENOTEMPTY || errno == EEXIST)) {
    const std::string aside = own_name(path, ".not-ours-");
    placed = ::rename(path.c_str(), aside.c_str()) == 0 && ::rename(fresh.c_str(), path.c_str()) == 0;
  }
  if (!placed) ::unlink(fresh.c_str());
}

// Opened anew by every taker: the lock belongs to an open file, and one
// shared with a child made by fork would be held by both at once. Empty,
// with errno set, when no lock of ours can be had there.
platformprocess::unique_fd open_lock(const std::string& path) {
  int error = EPERM;
  for (int attempt = 0; attempt < 3; ++attempt) {
    platformprocess::unique_fd fd(::open(path.c_str(), O_RDWR | O_CREAT | kOpenFlags, 0600));
    if (fd && is_our_lock(fd.get())) return fd;
    // Not a lock of ours, or nothing we may open (a link, a folder).
    if (!fd && errno != ELOOP && errno != ENXIO && errno != EACCES && errno != EISDIR && errno != EWOULDBLOCK)
      return fd;
    error = fd ? EPERM : errno;
    fd.reset();
    replace_lock(path);
  }
  errno = error;
  return platformprocess::unique_fd();
}

// A change made without the lock could cross another change of ours and
// leave the shared chains wrong for everyone: none is made.
[[noreturn]] void no_lock(const std::string& path, int error) {
  throw firewall_unavailable("the lock of our firewall changes, " + path + ", cannot be had (" + std::strerror(error) +
                       "; is something else than root's own file there?): no change is made without it");
}

// Whether `fd` is still what the path names: a taker that replaced the
// file meanwhile left this one to nobody.
bool still_at_path(int fd, const std::string& path) {
  struct stat held {}, named {};
  return ::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
         held.st_ino == named.st_ino;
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

bool write_count(int fd, off_t slot, std::uint64_t n) {
  return ::pwrite(fd, &n, sizeof n, slot) == static_cast<ssize_t>(sizeof n);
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
  const platformprocess::unique_fd fd(::open(path_.c_str(), O_RDONLY | kOpenFlags));
  if (!fd || !is_our_lock(fd.get())) return std::nullopt;
  return count_in(fd.get(), slot_of_this_namespace());
}

writers_lock::held writers_lock::take(const deadline& by) const {
  using clock = std::chrono::steady_clock;
  const off_t slot = slot_of_this_namespace();
  const auto patience = std::chrono::milliseconds(static_cast<long long>(by.limit_ms()) * kCallRuns);
  auto progress_at = clock::now();
  std::optional<std::uint64_t> last_seen;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    platformprocess::unique_fd fd = open_lock(path_);
    if (!fd) no_lock(path_, errno);
    // Polled, so that the wait ends when nothing moves; each holder holds
    // it for one change.
    int error = 0;
    while ((error = try_lock(fd.get(), slot)) != 0) {
      if (error == EINTR) continue;
      if (error != EAGAIN && error != EACCES) no_lock(path_, error);
      const std::uint64_t now = count_in(fd.get(), slot);
      if (now != last_seen) {
        last_seen = now;
        progress_at = clock::now();
      }
      by.check_given_up();
      if (clock::now() - progress_at >= patience) {
        throw firewall_timeout("the firewall did not answer within " + std::to_string(patience.count()) +
                               " ms: another change of ours held the firewall all that time");
      }
      std::this_thread::sleep_for(pause);
      pause = std::min(pause * 2, std::chrono::milliseconds(20));
    }
    if (!still_at_path(fd.get(), path_)) continue;
    const std::uint64_t found = count_in(fd.get(), slot);
    // Odd: the last holder ended (was killed) with its change under way.
    const std::uint64_t taken = found + (found % 2 == 0 ? 1 : 2);
    // Where it cannot be written, the readings others keep are only as
    // good as they were without the lock.
    if (!write_count(fd.get(), slot, taken)) return held(std::move(fd), std::nullopt, std::nullopt, slot);
    return held(std::move(fd), found, taken, slot);
  }
}

writers_lock::held::~held() {
  if (!fd_ || !taken_) return;
  (void)write_count(fd_.get(), slot_, *taken_ + 1);
}

}  // namespace platformfirewall
