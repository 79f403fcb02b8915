// Durable replacement of a file: temporary name, sync, rename, folder sync;
// and the one policy for syncs.
#include "platformfiles/files.h"

#include "failure.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

namespace platformfiles {

namespace {

// Six characters for a temporary's name that no other writer is likely to
// pick; O_EXCL decides when one does.
std::string random_suffix() {
  static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char bytes[6];
  if (::getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
    std::random_device device;
    for (unsigned char& b : bytes) b = static_cast<unsigned char>(device());
  }
  std::string suffix;
  for (unsigned char b : bytes) suffix += letters[b % (sizeof letters - 1)];
  return suffix;
}

// The temporary file while it is one: removed when the replacement ends
// before it took the name, on every way out, an exception included.
class temporary_entry {
 public:
  temporary_entry(int folder, std::string name) : folder_(folder), name_(std::move(name)) {}
  ~temporary_entry() { remove(); }
  temporary_entry(const temporary_entry&) = delete;
  temporary_entry& operator=(const temporary_entry&) = delete;
  const std::string& name() const { return name_; }
  void taken() { armed_ = false; }
  // Removes the entry now (errno kept).
  void remove() {
    if (!armed_) return;
    armed_ = false;
    const int saved = errno;
    ::unlinkat(folder_, name_.c_str(), 0);
    errno = saved;
  }

 private:
  int folder_;
  std::string name_;
  bool armed_ = true;
};

constexpr int kCreateFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;

// Creates the temporary for `name`: under the caller's fixed name after
// removing what stands there, or under a fresh one. Empty with errno set
// when it could not.
unique_fd create_temporary(int folder, const std::string& name, const replace_options& options,
                           mode_t mode, std::string& temporary) {
  const auto before = [&](replace_call call) {
    if (options.before) options.before(call, temporary);
  };
  if (!options.temporary.empty()) {
    temporary = options.temporary;
    before(replace_call::remove_stale);
    if (::unlinkat(folder, temporary.c_str(), 0) != 0 && errno != ENOENT) {
      // Nothing there is nothing to remove, whatever the removal answered:
      // on a read-only mount unlink says EROFS before it looks for the name.
      const int error = errno;
      struct stat st;
      if (::fstatat(folder, temporary.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) {
        errno = error;
        return unique_fd();
      }
    }
    before(replace_call::create);
    return unique_fd(::openat(folder, temporary.c_str(), kCreateFlags, mode));
  }
  for (int attempt = 0; attempt < 64; ++attempt) {
    temporary = "." + name + "." + random_suffix();
    before(replace_call::create);
    unique_fd out(::openat(folder, temporary.c_str(), kCreateFlags, mode));
    if (out || errno != EEXIST) return out;
  }
  return unique_fd();
}

bool is_plain_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

void announce(const replace_options& options, replace_call call, const std::string& entry) {
  if (options.before) options.before(call, entry);
}

void report(const replace_options& options, replace_step step, const std::string& entry) {
  if (options.seen) options.seen(step, entry);
}

// The content, then the owner and mode, on the open temporary.
template <typename Fill>
file_failure write_temporary(int out, const std::string& temporary, const std::string& name,
                             const replace_options& options, Fill&& fill) {
  announce(options, replace_call::write, temporary);
  if (!fill(out)) return failure_of(file_failure::write, name, errno);
  if (options.owner || options.group) {
    announce(options, replace_call::owner, temporary);
    if (::fchown(out, options.owner.value_or(static_cast<uid_t>(-1)),
                 options.group.value_or(static_cast<gid_t>(-1))) != 0)
      return failure_of(file_failure::attributes, name, errno);
  }
  if (options.mode) {
    announce(options, replace_call::mode, temporary);
    if (::fchmod(out, *options.mode) != 0) return failure_of(file_failure::attributes, name, errno);
  }
  return {};
}

// The temporary (in `at`) under the name: renamed over it, or linked where
// nothing may be replaced.
file_failure place_temporary(int at, temporary_entry& temporary, int folder, const std::string& name,
                             const replace_options& options) {
  announce(options, replace_call::place, name);
  if (options.keep_existing) {
    // linkat never replaces what is there, a link included.
    if (::linkat(at, temporary.name().c_str(), folder, name.c_str(), 0) != 0)
      return failure_of(file_failure::place, name, errno);
    // The temporary name goes once the file is placed; the folder's sync
    // after it covers both.
  } else {
    if (::renameat(at, temporary.name().c_str(), folder, name.c_str()) != 0)
      return failure_of(file_failure::place, name, errno);
    temporary.taken();
  }
  return {};
}

// The steps of one replacement, in the order the top of files.h gives.
template <typename Fill>
file_failure replace_with(int folder, const std::string& name, const replace_options& options, Fill&& fill) {
  if (!is_plain_name(name)) return failure_of(file_failure::bad_name, name);
  const int at = options.temporary_folder >= 0 ? options.temporary_folder : folder;
  std::string temporary_name;
  unique_fd out = create_temporary(at, name, options, options.mode ? 0600 : 0666, temporary_name);
  if (!out) return failure_of(file_failure::create, name, errno);
  temporary_entry temporary(at, temporary_name);
  report(options, replace_step::created, temporary.name());

  file_failure failure = write_temporary(out.get(), temporary.name(), name, options, fill);
  if (failure.failed()) return failure;
  report(options, replace_step::written, temporary.name());
  announce(options, replace_call::sync, temporary.name());
  failure = sync(out.get(), name);
  if (failure.failed()) return failure;
  report(options, replace_step::synced, temporary.name());
  announce(options, replace_call::close, temporary.name());
  if (out.close() != 0) return failure_of(file_failure::close, name, errno);
  for (int first : options.sync_first) {
    announce(options, replace_call::sync_first, name);
    failure = sync(first, name);
    if (failure.failed()) return failure;
  }
  if (!options.sync_first.empty()) report(options, replace_step::first_synced, name);

  failure = place_temporary(at, temporary, folder, name, options);
  if (failure.failed()) return failure;
  report(options, replace_step::placed, name);
  temporary.remove();
  if (!options.sync_folders) return {};
  announce(options, replace_call::sync_folder, name);
  failure = sync(folder, name);
  if (!failure.failed() && at != folder) failure = sync(at, name);
  if (failure.failed()) {
    failure.step = file_failure::sync_folder;
    return failure;
  }
  report(options, replace_step::folder_synced, name);
  return {};
}

}  // namespace

file_failure sync(int fd, const std::string& name) {
  while (::fsync(fd) != 0) {
    if (errno == EINTR) continue;
    // What cannot be synced at all holds nothing a power cut could take.
    if (errno == EINVAL) break;
    return failure_of(file_failure::sync, name, errno);
  }
  return {};
}

file_failure sync_file_system(int fd, const std::string& name) {
  while (::syncfs(fd) != 0) {
    if (errno == EINTR) continue;
    return failure_of(file_failure::sync, name, errno);
  }
  return {};
}

file_failure replace_file(int folder, const std::string& name, const std::string& content,
                          const replace_options& options) {
  return replace_with(folder, name, options,
                      [&](int out) { return write_all(out, content.data(), content.size()); });
}

file_failure replace_file_from(int folder, const std::string& name, int source, const replace_options& options) {
  bool read_failed = false;
  file_failure failure = replace_with(folder, name, options, [&](int out) {
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::read(source, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return !(read_failed = true);
      if (n == 0) return true;
      if (!write_all(out, buffer, static_cast<std::size_t>(n))) return false;
    }
  });
  if (read_failed && failure.step == file_failure::write) failure.step = file_failure::read;
  return failure;
}

file_failure replace_path(const std::string& path, const std::string& content, const replace_options& options) {
  const std::size_t slash = path.rfind('/');
  const std::string folder_path = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  open_result folder = open_path(folder_path);
  if (!folder) return folder.failure;
  file_failure failure = replace_file(folder.fd.get(), name, content, options);
  if (failure.failed()) failure.name = path;
  return failure;
}

}  // namespace platformfiles
