// The user folder through its descriptor.
#include "user_folder.h"

#include <platformprocess/folder.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace desktoptools {

using platformprocess::unique_fd;

namespace {

std::string failed(const std::string& what) { return what + ": " + std::strerror(errno); }

// Writes all of `size` bytes, retrying after interruptions and short writes.
bool writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t done = ::write(fd, data, size);
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) return false;
    data += done;
    size -= static_cast<std::size_t>(done);
  }
  return true;
}

// Reads into `buffer` until `size` bytes or the end; -1 on failure.
ssize_t readUpTo(int fd, char* buffer, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::read(fd, buffer + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

// The temporary name a copy is written under before it takes its place.
std::string partName(const std::string& name) { return "." + name + ".launcher-part"; }

enum class PartFile { notCreated, notWritten, written };

// Writes the part file `part` in `folder` afresh: what was under that name
// (a part file left by a write that was cut short, or anything else) goes
// first, and unlinkat removes a link itself, never its target. The new file
// is private to the user, filled by `fill` (given its descriptor; false when
// it failed), synced and closed. `why` is set only when it was not created.
template <typename Fill>
PartFile writePart(int folder, const std::string& part, Fill&& fill, std::string& why) {
  if (::unlinkat(folder, part.c_str(), 0) != 0 && errno != ENOENT) {
    why = failed(part);
    return PartFile::notCreated;
  }
  unique_fd target(::openat(folder, part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!target) {
    why = failed(part);
    return PartFile::notCreated;
  }
  bool written = ::fchmod(target.get(), 0600) == 0 && fill(target.get()) && ::fsync(target.get()) == 0;
  if (written) written = ::close(target.release()) == 0;
  return written ? PartFile::written : PartFile::notWritten;
}

}  // namespace

bool UserFolder::open(const std::string& path, std::string& why) {
  folder_.reset(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder_) why = failed(path);
  return isOpen();
}

mode_t UserFolder::mode() const {
  struct stat info {};
  return folder_ && ::fstat(folder_.get(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

uid_t UserFolder::owner() const {
  struct stat info {};
  return folder_ && ::fstat(folder_.get(), &info) == 0 ? info.st_uid : static_cast<uid_t>(-1);
}

bool UserFolder::setMode(mode_t mode, std::string& why) {
  if (::fchmod(folder_.get(), mode) == 0) return true;
  why = failed("chmod");
  return false;
}

Entry UserFolder::look(const std::string& name) const {
  struct stat info {};
  return folder_ && ::fstatat(folder_.get(), name.c_str(), &info, 0) == 0 ? Entry::present : Entry::absent;
}

bool UserFolder::copyIn(const std::string& from, const std::string& name, std::string& why) {
  if (!folder_) {
    why = "the user folder is not open";
    return false;
  }
  const unique_fd source(::open(from.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  struct stat info {};
  if (!source || ::fstat(source.get(), &info) != 0) {
    why = failed(from);
    return false;
  }
  if (!S_ISREG(info.st_mode)) {
    why = from + " is not a regular file";
    return false;
  }

  const std::string part = partName(name);
  const auto copy = [&source](int target) {
    char buffer[65536];
    for (ssize_t n; (n = readUpTo(source.get(), buffer, sizeof buffer)) != 0;) {
      if (n < 0 || !writeAll(target, buffer, static_cast<std::size_t>(n))) return false;
    }
    return true;
  };
  const PartFile file = writePart(folder_.get(), part, copy, why);
  if (file == PartFile::notCreated) return false;
  const bool written = file == PartFile::written;
  // linkat never replaces what is there, a link included.
  const bool placed = written && ::linkat(folder_.get(), part.c_str(), folder_.get(), name.c_str(), 0) == 0;
  if (!placed) why = failed(name);
  ::unlinkat(folder_.get(), part.c_str(), 0);
  ::fsync(folder_.get());
  return placed;
}

bool UserFolder::replace(const std::string& name, const std::string& bytes, std::string& why) {
  if (!folder_) {
    why = "the user folder is not open";
    return false;
  }
  const std::string part = partName(name);
  const PartFile file = writePart(
      folder_.get(), part, [&bytes](int target) { return writeAll(target, bytes.data(), bytes.size()); }, why);
  if (file == PartFile::notCreated) return false;
  const bool written = file == PartFile::written;
  const bool placed = written && ::renameat(folder_.get(), part.c_str(), folder_.get(), name.c_str()) == 0;
  if (!placed) {
    why = failed(name);
    ::unlinkat(folder_.get(), part.c_str(), 0);
    return false;
  }
  if (::fsync(folder_.get()) != 0) {
    why = failed("syncing the user folder");
    return false;
  }
  return true;
}

SmallRead UserFolder::readSmall(const std::string& name, std::size_t bound, std::string& bytes) const {
  struct stat info {};
  if (!folder_ || ::fstatat(folder_.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return SmallRead::failed;
  if (!S_ISREG(info.st_mode)) return SmallRead::notRegular;
  // Swapped for a FIFO or link after the look: O_NONBLOCK and O_NOFOLLOW
  // keep the open from hanging or following it, fstat tells.
  const unique_fd file(::openat(folder_.get(), name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!file) return errno == ELOOP ? SmallRead::notRegular : SmallRead::failed;
  if (::fstat(file.get(), &info) != 0) return SmallRead::failed;
  if (!S_ISREG(info.st_mode)) return SmallRead::notRegular;
  bytes.resize(bound + 1);
  const ssize_t got = readUpTo(file.get(), &bytes[0], bytes.size());
  if (got < 0) return SmallRead::failed;
  bytes.resize(static_cast<std::size_t>(got));
  return bytes.size() > bound ? SmallRead::tooLarge : SmallRead::read;
}

mode_t UserFolder::tighten(const std::string& name) {
  if (!folder_) return 0;
  const unique_fd file(::openat(folder_.get(), name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  struct stat info {};
  if (!file || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) return 0;
  const mode_t mode = info.st_mode & 07777;
  if ((mode & 077) == 0 || ::fchmod(file.get(), mode & 07700) != 0) return 0;
  return mode;
}

unique_fd lockIn(int folder, const std::string& name, bool& taken, std::string& why) {
  taken = false;
  unique_fd file(::openat(folder, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (file) {
    ::fchmod(file.get(), 0600);
  } else if (errno == EEXIST) {
    file.reset(::openat(folder, name.c_str(), O_RDWR | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  }
  struct stat info {};
  if (!file || ::fstat(file.get(), &info) != 0) {
    why = failed(name);
    return unique_fd();
  }
  if (!S_ISREG(info.st_mode)) {
    why = name + " is not a regular file";
    return unique_fd();
  }
  while (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) {
      taken = true;
    } else {
      why = failed(name);
    }
    return unique_fd();
  }
  return file;
}

bool UserFolder::holds(const std::string& name) const {
  struct stat info {};
  return folder_ && ::fstatat(folder_.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
}

namespace {

// Removes `name` below the folder open on `folder`, never following a link.
bool removeAt(int folder, const std::string& name, std::string& why) {
  struct stat info {};
  if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return true;
    why = failed(name);
    return false;
  }
  if (!S_ISDIR(info.st_mode)) {
    if (::unlinkat(folder, name.c_str(), 0) == 0 || errno == ENOENT) return true;
    why = failed(name);
    return false;
  }
  const unique_fd inner(::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!inner) {
    why = failed(name);
    return false;
  }
  const platformprocess::folder_listing listing = platformprocess::list_folder(inner.get());
  bool removed = listing.complete();
  if (!removed) why = name + ": " + std::strerror(listing.error);
  for (const std::string& entry : listing.names) {
    std::string inside;
    if (!removeAt(inner.get(), entry, inside)) {
      why = name + "/" + inside;
      removed = false;
    }
  }
  if (!removed) return false;
  if (::unlinkat(folder, name.c_str(), AT_REMOVEDIR) == 0) return true;
  why = failed(name);
  return false;
}

}  // namespace

bool UserFolder::remove(const std::string& name, std::string& why) {
  if (!folder_) {
    why = "the user folder is not open";
    return false;
  }
  return removeAt(folder_.get(), name, why);
}

}  // namespace desktoptools
