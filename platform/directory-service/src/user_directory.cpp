// User records from the password database, and a fixed set for tests.
#include <directoryservice/user_directory.h>

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

namespace directoryservice {

// The message names only the status; the failed step is read through stage().
DirectoryError::DirectoryError(Stage stage, int status)
    : std::runtime_error("user directory failed with status " + std::to_string(status)),
      stage_(stage),
      status_(status) {}

namespace {

// getpwent walks one process-wide cursor.
std::mutex passwdCursor;

// Looks up by name when `name` is non-null, otherwise by `uid`. The buffer starts at the sysconf
// hint, or 16384 when there is none, and doubles on ERANGE while below 1 MiB: 16384, 32768, …
// 1048576. An ERANGE at 1 MiB gives nothing. The returned entry's strings point into `buffer`, so
// each caller keeps its own buffer alive while reading them.
std::optional<passwd> lookUp(const char* name, uid_t uid, std::vector<char>& buffer) {
  passwd entry{};
  passwd* found = nullptr;
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  buffer.resize(hint > 0 ? static_cast<std::size_t>(hint) : 16384);
  for (;;) {
    const int error = name != nullptr
                          ? ::getpwnam_r(name, &entry, buffer.data(), buffer.size(), &found)
                          : ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
    if (error == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (error != 0 || found == nullptr) return std::nullopt;
    return entry;
  }
}

}  // namespace

UserList PasswdDirectory::allUsers() {
  // getpwent's cursor is shared by the whole process; two concurrent walks would each skip entries
  // the other consumed.
  std::lock_guard<std::mutex> lock(passwdCursor);
  UserList list;
  list.sources = 1;
  ::setpwent();
  for (;;) {
    // getpwent returns null both at the end and on failure, so errno is cleared first to tell them
    // apart.
    errno = 0;
    const passwd* entry = ::getpwent();
    if (entry == nullptr) {
      const int error = errno;
      ::endpwent();
      // glibc reports the plain end of the records as 0 or ENOENT.
      if (error != 0 && error != ENOENT) throw DirectoryError(Stage::FindSearchNode, error);
      break;
    }
    // Entries without a name are skipped rather than listed as empty strings.
    if (entry->pw_name != nullptr) list.names.emplace_back(entry->pw_name);
  }
  return list;
}

std::optional<std::string> PasswdDirectory::homeFolder(const std::string& name) {
  std::vector<char> buffer;
  // The uid argument is ignored when a name is given.
  const auto entry = lookUp(name.c_str(), 0, buffer);
  // An empty home field counts as no home folder.
  if (!entry || entry->pw_dir == nullptr || *entry->pw_dir == '\0') return std::nullopt;
  return std::string(entry->pw_dir);
}

std::optional<UserRecord> PasswdDirectory::user(const std::string& name) {
  std::vector<char> buffer;
  const auto entry = lookUp(name.c_str(), 0, buffer);
  if (!entry) return std::nullopt;
  UserRecord record;
  record.name = name;
  record.uid = entry->pw_uid;
  record.gid = entry->pw_gid;
  if (entry->pw_dir != nullptr && *entry->pw_dir != '\0') record.home = std::string(entry->pw_dir);
  // getgrouplist fails with -1 when the array is too small and sets `count` to the number needed.
  // For a user in 40 groups: 32 fails, `count` becomes 40, the array grows to 56, and the retry
  // succeeds with `count` 40.
  int count = 32;
  record.groups.resize(static_cast<std::size_t>(count));
  while (::getgrouplist(name.c_str(), entry->pw_gid, record.groups.data(), &count) < 0) {
    record.groups.resize(static_cast<std::size_t>(count) + 16);
    count = static_cast<int>(record.groups.size());
  }
  // Trims the array to the groups actually filled in.
  record.groups.resize(static_cast<std::size_t>(count));
  return record;
}

std::optional<gid_t> PasswdDirectory::groupId(const std::string& name) {
  group entry{};
  group* found = nullptr;
  const long hint = ::sysconf(_SC_GETGR_R_SIZE_MAX);
  // Starts at the sysconf hint or 16384, and doubles up to 4 MiB below.
  std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 16384);
  for (;;) {
    const int error = ::getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
    // A large group (many members) needs a larger buffer.
    if (error == ERANGE && buffer.size() < (1u << 22)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    // An unknown group is not an error for getgrnam_r: it returns 0 with `found` null, which gives
    // nothing here.
    if (error != 0 || found == nullptr) return std::nullopt;
    return entry.gr_gid;
  }
}

std::string PasswdDirectory::currentUserName() {
  std::vector<char> buffer;
  const auto entry = lookUp(nullptr, ::getuid(), buffer);
  // A real uid without an entry is named by its number as text, for example "1234".
  if (!entry || entry->pw_name == nullptr) return std::to_string(::getuid());
  return entry->pw_name;
}

std::string PasswdDirectory::currentHomeFolder() {
  // The password database's entry decides, never the caller's variables: a
  // tool started set-user-id root must not be sent into another user's home.
  std::vector<char> buffer;
  const auto entry = lookUp(nullptr, ::getuid(), buffer);
  if (entry && entry->pw_dir != nullptr && *entry->pw_dir != '\0') return entry->pw_dir;
  // No entry (an id without a record): $HOME, unless the process runs with
  // raised rights (secure_getenv gives nothing then).
  const char* home = ::secure_getenv("HOME");
  // With no usable $HOME the result is "/".
  return home != nullptr && *home != '\0' ? home : "/";
}

FixedDirectory::FixedDirectory(std::vector<User> users, std::string currentName, std::string currentHome)
    : users_(std::move(users)), currentName_(std::move(currentName)), currentHome_(std::move(currentHome)) {}

void FixedDirectory::failWith(Stage stage, int status) { failure_ = std::make_pair(stage, status); }

UserList FixedDirectory::allUsers() {
  // Once failWith has been called, every call throws before any user is listed.
  if (failure_) throw DirectoryError(failure_->first, failure_->second);
  UserList list;
  list.sources = 1;
  for (const auto& user : users_) list.names.push_back(user.name);
  return list;
}

std::optional<std::string> FixedDirectory::homeFolder(const std::string& name) {
  for (const auto& user : users_) {
    // The first user with that name wins, and its home may itself be nothing.
    if (user.name == name) return user.home;
  }
  return std::nullopt;
}

std::optional<UserRecord> FixedDirectory::user(const std::string& name) {
  for (const auto& user : users_) {
    if (user.name == name) return UserRecord{user.name, user.uid, user.gid, user.groups, user.home};
  }
  return std::nullopt;
}

std::optional<gid_t> FixedDirectory::groupId(const std::string& name) {
  const auto found = groups_.find(name);
  if (found == groups_.end()) return std::nullopt;
  return found->second;
}

}  // namespace directoryservice
