// Opening beneath a folder one component at a time, never through a link,
// with the owner and mode checked on each open descriptor.
#include "platformfiles/files.h"

#include "failure.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace platformfiles {

namespace {

// O_CLOEXEC on every open keeps these descriptors out of programs this process later executes;
// O_NOFOLLOW is added per component in open_beneath and only for the last one in open_path.
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
// O_NONBLOCK lets the open of a FIFO return at once instead of waiting for a writer; check then
// refuses it because it is not a regular file.
constexpr int kFileFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// The rules on the open descriptor of the component `name`; a folder on
// the way (`on_the_way`) must be a folder whatever kind the rules ask for.
file_failure check(int fd, const std::string& name, const open_rules& rules, bool on_the_way) {
  struct stat st {};
  // The rules are read with fstat on the descriptor already open, so nothing swapped in at the
  // name afterwards can change what was checked; an fstat error is reported as step open.
  if (::fstat(fd, &st) != 0) return failure_of(file_failure::open, name, errno);
  // For "a/b" with kind file, "a" must be a folder and only "b" must be a regular file.
  const bool folder = on_the_way || rules.kind == open_rules::folder;
  if (folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) return failure_of(file_failure::kind, name);
  if (rules.owner && st.st_uid != *rules.owner) {
    file_failure failure = failure_of(file_failure::owner, name);
    failure.found_owner = st.st_uid;
    return failure;
  }
  if (rules.owner_alone) {
    const bool group_trusted = std::find(rules.group_may_write.begin(), rules.group_may_write.end(),
                                         st.st_gid) != rules.group_may_write.end();
    // With owner_alone, mode 0757 is refused whatever its group; 0775 is refused unless its gid is
    // in group_may_write; 0755 passes.
    if ((st.st_mode & S_IWOTH) != 0 || ((st.st_mode & S_IWGRP) != 0 && !group_trusted)) {
      file_failure failure = failure_of(file_failure::writable, name);
      // 07777 keeps the permission, set-id and sticky bits and drops the file type bits, so
      // describe prints it as, say, "0775".
      failure.found_mode = st.st_mode & 07777;
      return failure;
    }
  }
  return {};
}

// The components of `relative`; false when one may not stand below a
// folder (empty, ".."), or the path is absolute.
bool split(const std::string& relative, std::vector<std::string>& parts) {
  // An empty path yields no parts, which open_beneath takes as reopening the folder itself.
  if (relative.empty()) return true;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = relative.find('/', start);
    // "a/b" splits into "a" then "b"; "/a" starts with an empty part and "a/" ends with one, so
    // both are refused; "." passes as a part.
    const std::string part = relative.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (part.empty() || part == "..") return false;
    parts.push_back(part);
    if (slash == std::string::npos) return true;
    start = slash + 1;
  }
}

}  // namespace

std::string file_failure::describe() const {
  const std::string quoted = "'" + name + "'";
  const auto with_error = [&](const char* doing) {
    return std::string(doing) + " " + quoted + " failed: " + std::strerror(error);
  };
  switch (step) {
    case none: return "no failure";
    case open: return with_error("opening");
    case kind: return quoted + " is not of the kind expected (a folder or a regular file, not a link)";
    case owner:
      return quoted + " does not belong to the user it must (owner " + std::to_string(found_owner) + ")";
    case writable: {
      char mode[8];
      std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(found_mode));
      return quoted + " may be written by others (mode " + mode + ")";
    }
    case bad_name: return quoted + " is not a name below the folder";
    case create: return with_error("creating the temporary file for");
    case write: return with_error("writing");
    case attributes: return with_error("setting the owner and mode of");
    case sync: return with_error("syncing");
    case close: return with_error("closing");
    case place: return with_error("putting in place");
    case sync_folder: return with_error("syncing the folder of");
    case read: return with_error("reading the content for");
  }
  // Reached only when step holds a value outside the enum.
  return "unknown failure";
}

void throw_if_failed(const file_failure& failure) {
  if (failure.failed()) throw file_error(failure);
}

unique_fd open_result::take_or_throw() {
  throw_if_failed(failure);
  return std::move(fd);
}

open_result open_beneath(int folder, const std::string& relative, const open_rules& rules) {
  open_result result;
  std::vector<std::string> parts;
  if (!split(relative, parts)) {
    result.failure = failure_of(file_failure::bad_name, relative);
    return result;
  }
  if (parts.empty()) {
    // A fresh descriptor of the same folder; check is told it is on the way, so it must be a
    // folder whatever kind the rules ask for.
    unique_fd self(::openat(folder, ".", kFolderFlags));
    if (!self) {
      result.failure = failure_of(file_failure::open, relative, errno);
      return result;
    }
    result.failure = check(self.get(), relative, rules, true);
    if (!result.failure.failed()) result.fd = std::move(self);
    return result;
  }
  unique_fd at;  // empty: still at the caller's folder
  std::string name;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const bool last = i + 1 == parts.size();
    name += (i == 0 ? "" : "/") + parts[i];
    const int flags =
        (last && rules.kind == open_rules::file ? kFileFlags : kFolderFlags) | O_NOFOLLOW;
    // The first component is opened from the caller's folder, each later one from the descriptor
    // of the one before it.
    unique_fd next(::openat(at ? at.get() : folder, parts[i].c_str(), flags));
    if (!next) {
      result.failure = failure_of(file_failure::open, name, errno);
      return result;
    }
    result.failure = check(next.get(), name, rules, !last);
    if (result.failure.failed()) return result;
    // The previous component's descriptor is released here, so at most two are open at once.
    at = std::move(next);
  }
  result.fd = std::move(at);
  return result;
}

open_result open_path(const std::string& path, const open_rules& rules, bool follow_last) {
  open_result result;
  // A relative path is taken from the current folder, and links before the last component are
  // always followed.
  unique_fd fd(::open(path.c_str(), (rules.kind == open_rules::file ? kFileFlags : kFolderFlags) |
                                        (follow_last ? 0 : O_NOFOLLOW)));
  if (!fd) {
    result.failure = failure_of(file_failure::open, path, errno);
    return result;
  }
  // Passing false lets rules.kind alone decide whether a folder or a regular file is required.
  result.failure = check(fd.get(), path, rules, false);
  if (!result.failure.failed()) result.fd = std::move(fd);
  return result;
}

}  // namespace platformfiles
