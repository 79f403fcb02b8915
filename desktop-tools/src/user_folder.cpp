// The user folder through its descriptor.
#include "user_folder.h"

#include <platformfiles/files.h>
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

// Reads errno when it is called, so it has to come straight after the failing call, before
// anything else can change errno.
std::string failed(const std::string& what) { return what + ": " + std::strerror(errno); }

// The temporary name a copy is written under before it takes its place.
std::string partName(const std::string& name) { return "." + name + ".launcher-part"; }

// The options of every file the launcher writes in the user folder: private
// to the user, written under the one temporary name of its own.
platformfiles::replace_options privateFile(const std::string& name, bool keepExisting) {
  // Mode 0600 keeps the file to its owner. The temporary takes the name with a leading dot, so
  // "settings" is written first as ".settings.launcher-part".
  platformfiles::replace_options options;
  options.mode = 0600;
  options.temporary = partName(name);
  options.keep_existing = keepExisting;
  return options;
}

// "name: reason", the temporary's name where it could not be made.
std::string describe(const platformfiles::file_failure& failure, const std::string& name) {
  // A failure at the create step concerns the temporary, so name "a" is reported as
  // ".a.launcher-part: " followed by the reason.
  const bool temporary = failure.step == platformfiles::file_failure::create;
  return (temporary ? partName(name) : name) + ": " + std::strerror(failure.error);
}

}  // namespace

bool UserFolder::open(const std::string& path, std::string& why) {
  platformfiles::open_result opened = platformfiles::open_path(path);
  // folder_ takes the descriptor even when the open failed, and that leaves it empty. why is set
  // only on failure.
  folder_ = std::move(opened.fd);
  if (!folder_) why = path + ": " + std::strerror(opened.failure.error);
  return isOpen();
}

mode_t UserFolder::mode() const {
  struct stat info {};
  // Keeps the permission bits together with set-user-id, set-group-id and sticky. It returns 0
  // when the folder is not open or fstat fails, and that is the same value as a real mode of 0.
  return folder_ && ::fstat(folder_.get(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

uid_t UserFolder::owner() const {
  struct stat info {};
  // -1 stands for "unknown owner" when the folder is not open or fstat fails.
  return folder_ && ::fstat(folder_.get(), &info) == 0 ? info.st_uid : static_cast<uid_t>(-1);
}

bool UserFolder::setMode(mode_t mode, std::string& why) {
  if (::fchmod(folder_.get(), mode) == 0) return true;
  why = failed("chmod");
  return false;
}

Entry UserFolder::look(const std::string& name) const {
  struct stat info {};
  // The flag 0 follows links, so a dangling link, like any other stat error, reads as absent.
  return folder_ && ::fstatat(folder_.get(), name.c_str(), &info, 0) == 0 ? Entry::present : Entry::absent;
}

bool UserFolder::copyIn(const std::string& from, const std::string& name, std::string& why) {
  if (!folder_) {
    why = "the user folder is not open";
    return false;
  }
  // O_NONBLOCK keeps the open from waiting on a FIFO. The kind is then checked on the opened
  // descriptor, so the file checked is the one copied.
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

  // linkat never replaces what is there, a link included.
  const platformfiles::file_failure failure =
      platformfiles::replace_file_from(folder_.get(), name, source.get(), privateFile(name, true));
  if (failure.failed()) why = describe(failure, name);
  return !failure.failed();
}

bool UserFolder::replace(const std::string& name, const std::string& bytes, std::string& why) {
  if (!folder_) {
    why = "the user folder is not open";
    return false;
  }
  const platformfiles::file_failure failure =
      platformfiles::replace_file(folder_.get(), name, bytes, privateFile(name, false));
  // A failure to sync the folder gets its own wording and is not reported under the file's name.
  if (failure.step == platformfiles::file_failure::sync_folder) {
    why = std::string("syncing the user folder: ") + std::strerror(failure.error);
    return false;
  }
  if (failure.failed()) why = describe(failure, name);
  return !failure.failed();
}

SmallRead UserFolder::readSmall(const std::string& name, std::size_t bound, std::string& bytes) const {
  if (!folder_) return SmallRead::failed;
  // Neither a link nor a FIFO is opened as the file: the open never follows
  // nor waits, and the kind is checked on what was opened.
  const platformfiles::open_result file = platformfiles::open_beneath(folder_.get(), name, {platformfiles::open_rules::file});
  using platformfiles::file_failure;
  // A refused kind, or ELOOP from the open, means a link or some other non-regular file, so both
  // map to notRegular.
  if (file.failure.step == file_failure::kind ||
      (file.failure.step == file_failure::open && file.failure.error == ELOOP))
    return SmallRead::notRegular;
  if (!file || !platformfiles::read_all(file.fd.get(), bytes, bound)) return SmallRead::failed;
  // More bytes than bound means tooLarge: with bound 4096, 4097 bytes in bytes gives tooLarge.
  return bytes.size() > bound ? SmallRead::tooLarge : SmallRead::read;
}

mode_t UserFolder::tighten(const std::string& name) {
  if (!folder_) return 0;
  const platformfiles::open_result file =
      platformfiles::open_beneath(folder_.get(), name, {platformfiles::open_rules::file, ::geteuid()});
  struct stat info {};
  if (!file || ::fstat(file.fd.get(), &info) != 0) return 0;
  const mode_t mode = info.st_mode & 07777;
  // Only group and other bits are cleared, and the old mode is returned only when there were some
  // to clear and fchmod worked. For example, 0644 becomes 0600 and 0644 is returned, while 0600 is
  // left as it is and 0 is returned.
  if ((mode & 077) == 0 || ::fchmod(file.fd.get(), mode & 07700) != 0) return 0;
  return mode;
}
unique_fd lockIn(int folder, const std::string& name, bool& taken, std::string& why) {
  taken = false;
  // O_EXCL with O_NOFOLLOW creates the file only where nothing, not even a link, is there. fchmod
  // then sets exactly 0600, which the umask could otherwise have narrowed.
  unique_fd file(::openat(folder, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (file) {
    ::fchmod(file.get(), 0600);
  } else if (errno == EEXIST) {
    // An existing file is reopened without O_CREAT. O_NONBLOCK keeps a FIFO from blocking, and the
    // regular-file check below turns such a FIFO down.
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
  // The lock is tried without waiting, and an interrupted try is made again. A lock held elsewhere
  // sets taken and leaves why unchanged. The lock lasts as long as the returned descriptor stays
  // open.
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
  // Unlike look, this does not follow links, so a link, even a dangling one, counts as held.
  return folder_ && ::fstatat(folder_.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
}

namespace {

// Removes `name` below the folder open on `folder`, never following a link.
bool removeAt(int folder, const std::string& name, std::string& why) {
  struct stat info {};
  if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    // An entry that is already gone counts as removed, here and again at the unlink below.
    if (errno == ENOENT) return true;
    why = failed(name);
    return false;
  }
  if (!S_ISDIR(info.st_mode)) {
    if (::unlinkat(folder, name.c_str(), 0) == 0 || errno == ENOENT) return true;
    why = failed(name);
    return false;
  }
  // Each level goes down through its own descriptor. After a failure the other entries are still
  // removed. why ends up as the path of the last failure: with "c" failing inside "a/b", it reads
  // "a/b/c: " followed by the reason.
  const platformfiles::open_result inner = platformfiles::open_beneath(folder, name);
  if (!inner) {
    why = name + ": " + std::strerror(inner.failure.error);
    return false;
  }
  const platformprocess::folder_listing listing = platformprocess::list_folder(inner.fd.get());
  bool removed = listing.complete();
  if (!removed) why = name + ": " + std::strerror(listing.error);
  for (const std::string& entry : listing.names) {
    std::string inside;
    if (!removeAt(inner.fd.get(), entry, inside)) {
      why = name + "/" + inside;
      removed = false;
    }
  }
  // The folder stays whenever its listing was incomplete or any entry could not be removed.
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
