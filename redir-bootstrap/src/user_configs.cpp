// Finding the users to divert and reading their configuration safely.
#include <redirbootstrap/bootstrap.h>

#include <cpputils/config_lines.h>
#include <platformfiles/files.h>
#include <platformprocess/children.h>
#include <platformprocess/process.h>
#include <redirsettings/settings.h>

#include <grp.h>
#include <pwd.h>
#include <poll.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <set>

namespace redirbootstrap {

std::vector<account> password_accounts() {
  std::vector<account> out;
  std::set<uid_t> seen;
  ::setpwent();
  while (const passwd* p = ::getpwent()) {
    if (!seen.insert(p->pw_uid).second) continue;
    out.push_back({p->pw_name, p->pw_uid, p->pw_gid, p->pw_dir ? p->pw_dir : ""});
  }
  ::endpwent();
  return out;
}

std::string redirector_lines(const std::string& text) {
  std::string out;
  cpputils::forEachConfigLine(text, [&](std::string_view line) {
    cpputils::ConfigLine parts;
    if (!cpputils::splitConfigLine(line, parts)) return;
    for (const char* wanted : redirsettings::kKeys)
      if (parts.key == wanted) out.append(line).append("\n");
  });
  return out;
}

namespace {

// Why the reading child ended; 0: the text follows on the pipe.
enum reading : int {
  read_ok = 0,
  not_found = 10,
  cannot_become,
  folder_not_a_folder,
  folder_not_owned,
  folder_writable,
  file_is_link,
  file_not_regular,
  file_not_owned,
  file_writable,
  file_too_large,
  file_unreadable,
};

const char* describe(int code) {
  switch (code) {
    case cannot_become: return "its user's ids could not be taken to read it";
    case folder_not_a_folder: return ".quorlix is a link or not a folder";
    case folder_not_owned: return ".quorlix does not belong to the user";
    case folder_writable: return ".quorlix may be written by other users";
    case file_is_link: return "quorlix.conf is a link";
    case file_not_regular: return "quorlix.conf is not a regular file";
    case file_not_owned: return "quorlix.conf does not belong to the user";
    case file_writable: return "quorlix.conf may be written by other users";
    case file_too_large: return "quorlix.conf is larger than the redirector settings can be";
    case file_unreadable: return "quorlix.conf cannot be read";
    default: return "its reading failed";
  }
}

// The reading's code for a failure to open `.quorlix`.
reading folder_refusal(const platformfiles::file_failure& failure) {
  using step = platformfiles::file_failure;
  switch (failure.step) {
    case step::open: return failure.error == ENOENT ? not_found : folder_not_a_folder;
    case step::owner: return folder_not_owned;
    case step::writable: return folder_writable;
    default: return folder_not_a_folder;
  }
}

// The reading's code for a failure to open `quorlix.conf`.
reading file_refusal(const platformfiles::file_failure& failure) {
  using step = platformfiles::file_failure;
  switch (failure.step) {
    case step::open:
      return failure.error == ENOENT ? not_found : failure.error == ELOOP ? file_is_link : file_unreadable;
    case step::kind: return file_not_regular;
    case step::owner: return file_not_owned;
    case step::writable: return file_writable;
    default: return file_unreadable;
  }
}

// The child's work, as the user; returns its exit code. The home folder is
// the user's to arrange (a link there is followed); below it nothing is
// followed, and the folder and the file must be the user's and written by
// no one else.
int read_as_user(const account& user, const std::set<gid_t>& own_groups, int out) {
  const platformfiles::open_result home = platformfiles::open_path(user.home);
  if (!home) return not_found;
  const std::vector<gid_t> may_write(own_groups.begin(), own_groups.end());
  const platformfiles::open_result folder = platformfiles::open_beneath(
      home.fd.get(), ".quorlix", {platformfiles::open_rules::folder, user.uid, true, may_write});
  if (!folder) return folder_refusal(folder.failure);
  const platformfiles::open_result file = platformfiles::open_beneath(
      folder.fd.get(), "quorlix.conf", {platformfiles::open_rules::file, user.uid, true, may_write});
  if (!file) return file_refusal(file.failure);
  std::string text;
  if (!platformfiles::read_all(file.fd.get(), text, kMaxConfigBytes)) return file_unreadable;
  if (text.size() > kMaxConfigBytes) return file_too_large;
  if (!platformfiles::write_all(out, text.data(), text.size())) return file_unreadable;
  return read_ok;
}

// The groups the calling process holds (the reader's: its user's).
std::vector<gid_t> groups_held() {
  const int count = ::getgroups(0, nullptr);
  std::vector<gid_t> groups(static_cast<std::size_t>(std::max(count, 0)));
  const int got = ::getgroups(static_cast<int>(groups.size()), groups.data());
  groups.resize(static_cast<std::size_t>(std::max(got, 0)));
  return groups;
}

}  // namespace

std::vector<std::string> group_database_members(gid_t group) {
  std::vector<char> buffer(16384);
  for (;;) {
    struct group record {};
    struct group* found = nullptr;
    const int error = ::getgrgid_r(group, &record, buffer.data(), buffer.size(), &found);
    if (error == ERANGE && buffer.size() < (1u << 24)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    std::vector<std::string> out;
    if (error == 0 && found != nullptr)
      for (char** name = found->gr_mem; name != nullptr && *name != nullptr; ++name) out.emplace_back(*name);
    return out;
  }
}

std::set<gid_t> private_groups(const account& user, const std::vector<gid_t>& groups,
                               const std::vector<account>& everyone, const group_members& members) {
  std::set<gid_t> out;
  for (const gid_t group : groups) {
    bool alone = true;
    for (const account& other : everyone)
      if (other.uid != user.uid && other.gid == group) alone = false;
    if (alone)
      for (const std::string& name : members(group))
        if (name != user.name) alone = false;
    if (alone) out.insert(group);
  }
  return out;
}

namespace {

// What a reader's end says of the user's configuration.
user_config config_from(const platformprocess::child_result& reader) {
  using ending = platformprocess::child_result::ending;
  user_config result;
  if (reader.how == ending::returned && reader.code == not_found) return result;
  result.found = true;
  switch (reader.how) {
    case ending::not_started:
      result.refusal = std::string("cannot start its reader: ") + std::strerror(reader.error);
      result.unsettled = true;
      break;
    case ending::timed_out:
      result.refusal = reader.left != 0 ? "reading quorlix.conf did not end in time, and its reader could not be "
                                          "ended (stopped by its user?): it is left to end on its own"
                                        : "reading quorlix.conf did not end in time";
      result.unsettled = true;
      result.left_reader = reader.left;
      break;
    case ending::identity_refused:
      result.refusal = describe(cannot_become);
      break;
    case ending::signalled:
      result.refusal = describe(-1);
      break;
    case ending::returned:
      if (reader.code != read_ok || reader.output.size() > kMaxConfigBytes)
        result.refusal = describe(reader.code);
      else
        result.text = reader.output;
      break;
  }
  return result;
}

// The file read with the user's own rights, in a child that holds them for
// good: the user's links and modes decide what it can reach. The user's
// groups, and which of them are the user's alone, are looked up in the
// child: a slow group database holds up neither this process nor the
// other readings.
class reading_child : public pending_reading {
 public:
  reading_child(const account& user, const std::vector<account>& everyone, const platformprocess::identity& as,
                std::chrono::milliseconds timeout)
      : child_(
            as,
            [&user, &everyone](int out) {
              return read_as_user(user, private_groups(user, groups_held(), everyone), out);
            },
            timeout, kMaxConfigBytes, platformprocess::work_as::group_lookup::in_child) {}
  bool ended() override { return child_.ended(); }
  user_config result() override { return config_from(child_.result()); }
  std::vector<int> descriptors() const override {
    std::vector<int> out;
    for (const int fd : {child_.end_descriptor(), child_.output_descriptor()})
      if (fd >= 0) out.push_back(fd);
    return out;
  }
  std::chrono::steady_clock::time_point deadline() const override { return child_.deadline(); }

 private:
  platformprocess::work_as child_;
};

class reading_ended : public pending_reading {
 public:
  explicit reading_ended(user_config config) : config_(std::move(config)) {}
  bool ended() override { return true; }
  user_config result() override { return config_; }

 private:
  user_config config_;
};

}  // namespace

std::unique_ptr<pending_reading> reading_done(user_config config) {
  return std::make_unique<reading_ended>(std::move(config));
}

std::unique_ptr<pending_reading> start_reading(const account& user, const std::vector<account>& everyone,
                                               std::chrono::milliseconds timeout) {
  if (user.home.empty() || user.home[0] != '/') return reading_done({});
  // Most accounts have no user folder: no reader is started for them. This
  // only asks whether a name exists; nothing is opened or read.
  struct stat st {};
  if (::lstat((user.home + "/.quorlix/quorlix.conf").c_str(), &st) != 0 && errno == ENOENT) return reading_done({});
  platformprocess::identity as;
  as.uid = user.uid;
  as.gid = user.gid;
  return std::make_unique<reading_child>(user, everyone, as, timeout);
}

user_config read_user_config(const account& user, const std::vector<account>& everyone,
                             const std::function<void()>& meanwhile, std::chrono::milliseconds timeout) {
  const std::unique_ptr<pending_reading> reading = start_reading(user, everyone, timeout);
  while (!wait_for_readings({reading.get()}, std::chrono::milliseconds(50)))
    if (meanwhile) meanwhile();
  return reading->result();
}

bool wait_for_readings(const std::vector<pending_reading*>& readings, std::chrono::milliseconds longest) {
  std::vector<pollfd> fds;
  auto until = std::chrono::steady_clock::now() + longest;
  for (pending_reading* r : readings) {
    if (r->ended()) return true;
    for (const int fd : r->descriptors()) fds.push_back({fd, POLLIN, 0});
    // A reader past its deadline is ended at once.
    until = std::min(until, r->deadline());
    // One with nothing to wait on is looked at again shortly.
    if (r->descriptors().empty()) until = std::min(until, std::chrono::steady_clock::now() + std::chrono::milliseconds(5));
  }
  const auto left = std::max<long long>(
      0, std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count());
  (void)::poll(fds.data(), fds.size(), static_cast<int>(left));
  for (pending_reading* r : readings)
    if (r->ended()) return true;
  return false;
}

}  // namespace redirbootstrap
