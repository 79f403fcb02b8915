// Leaving the caller's descriptors, groups, control groups and session;
// see the header for what is left and what is not.
#include "platformprocess/callers_place.h"

#include "platformprocess/folder.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/magic.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <utility>

namespace platformprocess {

namespace {

std::vector<std::string> split(const std::string& text, char by) {
  std::vector<std::string> out;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, by)) out.push_back(part);
  return out;
}

// A path of /proc/self/mountinfo with its escapes ("\040" for a blank)
// undone.
std::string unescaped(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool octal = i + 3 < text.size() && text.find_first_not_of("01234567", i + 1) >= i + 4;
    if (text[i] == '\\' && octal) {
      out += static_cast<char>(std::strtol(text.substr(i + 1, 3).c_str(), nullptr, 8));
      i += 3;
    } else {
      out += text[i];
    }
  }
  return out;
}

// A mounted control group hierarchy whose top is visible here.
struct hierarchy_mount {
  bool version2 = false;
  std::set<std::string> options;  // v1: its controllers and name=, among others
  std::string top;                // where its top group is mounted
};

// The mounts of control group hierarchies that show a hierarchy's top
// group, the first of each.
std::vector<hierarchy_mount> hierarchy_tops(const std::string& proc_root) {
  std::vector<hierarchy_mount> out;
  std::set<std::string> seen;
  std::ifstream in(proc_root + "/self/mountinfo");
  for (std::string line; std::getline(in, line);) {
    const std::size_t dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    const std::vector<std::string> head = split(line.substr(0, dash), ' ');
    const std::vector<std::string> tail = split(line.substr(dash + 3), ' ');
    if (head.size() < 5 || tail.size() < 3 || (tail[0] != "cgroup" && tail[0] != "cgroup2")) continue;
    if (head[3] != "/" || !seen.insert(head[2]).second) continue;
    hierarchy_mount mount;
    mount.version2 = tail[0] == "cgroup2";
    for (const std::string& option : split(tail[2], ',')) mount.options.insert(option);
    mount.top = unescaped(head[4]);
    out.push_back(std::move(mount));
  }
  return out;
}

// Where the hierarchy of one line of /proc/self/cgroup ("4:memory:/a",
// "0::/a") has its top mounted; empty when it is not mounted here.
std::string top_of(const std::string& controllers, const std::vector<hierarchy_mount>& mounts) {
  for (const hierarchy_mount& mount : mounts) {
    if (controllers.empty()) {
      if (mount.version2) return mount.top;
      continue;
    }
    if (mount.version2) continue;
    bool all = true;
    for (const std::string& controller : split(controllers, ','))
      all = all && mount.options.count(controller) != 0;
    if (all) return mount.top;
  }
  return std::string();
}

// Writes this process's id into the group at `top`; empty, or why not. The
// file must be a control group's: a folder mounted over the hierarchy's
// place (a user's, say) would take the id and leave the process where it
// was, and a link planted there is not followed.
std::string move_into(const std::string& top) {
  const int fd = ::open((top + "/cgroup.procs").c_str(), O_WRONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::strerror(errno);
  struct statfs fs {};
  std::string failure;
  if (::fstatfs(fd, &fs) != 0) {
    failure = std::strerror(errno);
  } else if (fs.f_type != CGROUP2_SUPER_MAGIC && fs.f_type != CGROUP_SUPER_MAGIC) {
    failure = top + "/cgroup.procs is no control group's file";
  } else {
    const std::string pid = std::to_string(::getpid());
    const ssize_t written = ::write(fd, pid.data(), pid.size());
    if (written != static_cast<ssize_t>(pid.size())) failure = std::strerror(written < 0 ? errno : EIO);
  }
  ::close(fd);
  return failure;
}

// The lines of /proc/self/cgroup: the controllers of each hierarchy ("" for
// v2) and the group the process is in there.
std::vector<std::pair<std::string, std::string>> own_groups(const std::string& proc_root) {
  std::vector<std::pair<std::string, std::string>> out;
  std::ifstream in(proc_root + "/self/cgroup");
  for (std::string line; std::getline(in, line);) {
    const std::size_t first = line.find(':');
    const std::size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second != std::string::npos)
      out.emplace_back(line.substr(first + 1, second - first - 1), line.substr(second + 1));
  }
  return out;
}

std::string shown(const std::string& controllers, const std::string& group) {
  return (controllers.empty() ? "v2" : controllers) + ":" + group;
}

void leave_control_groups(const std::string& proc_root, std::vector<std::string>& kept) {
  if (!std::ifstream(proc_root + "/self/cgroup")) {
    kept.push_back("no control groups to leave: " + proc_root + "/self/cgroup cannot be read");
    return;
  }
  const std::vector<hierarchy_mount> mounts = hierarchy_tops(proc_root);
  // The hierarchies the process was moved in, and where to.
  std::vector<std::pair<std::string, std::string>> moved;
  for (const auto& [controllers, group] : own_groups(proc_root)) {
    if (group == "/") continue;
    const std::string top = top_of(controllers, mounts);
    if (top.empty()) {
      kept.push_back("control group " + shown(controllers, group) + " stays: its hierarchy is not mounted here");
      continue;
    }
    const std::string failure = move_into(top);
    if (!failure.empty()) {
      kept.push_back("control group " + shown(controllers, group) + " stays: cannot move into " + top + ": " + failure);
      continue;
    }
    moved.emplace_back(controllers, top);
  }
  // Where the id was taken and the process is still elsewhere (what stands
  // at the hierarchy's place is another group), the move did not take.
  for (const auto& [controllers, group] : own_groups(proc_root)) {
    if (group == "/") continue;
    for (const auto& [hierarchy, top] : moved)
      if (hierarchy == controllers)
        kept.push_back("control group " + shown(controllers, group) + " stays: the move into " + top +
                       " did not take");
  }
}

// The caller's process once a child has the session: waits for the child
// and ends as it ended.
[[noreturn]] void end_as(pid_t child) {
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) ::_exit(127);
  }
  if (WIFEXITED(status)) ::_exit(WEXITSTATUS(status));
  const int sig = WTERMSIG(status);
  ::signal(sig, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(sig);
  ::_exit(128 + sig);
}

void leave_session(std::vector<std::string>& kept) {
  if (::setsid() >= 0) return;
  // A process group's leader may not start a session; a child of it may.
  const pid_t child = ::fork();
  if (child < 0) {
    kept.push_back(std::string("the caller's session stays: no child to start one: ") + std::strerror(errno));
    return;
  }
  if (child > 0) end_as(child);
  if (::setsid() < 0)
    kept.push_back(std::string("the caller's session stays: ") + std::strerror(errno));
}

}  // namespace

void close_inherited_descriptors() {
  if (::syscall(SYS_close_range, 3U, ~0U, 0U) == 0) return;
  // A kernel before close_range: what the process holds, one by one.
  const int self = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (self < 0) {
    for (int fd = 3; fd < 65536; ++fd) ::close(fd);
    return;
  }
  const folder_listing open_now = list_folder(self);
  for (const std::string& name : open_now.names) {
    const int fd = std::atoi(name.c_str());
    if (fd > 2 && fd != self) ::close(fd);
  }
  ::close(self);
}

std::vector<std::string> leave_callers_place(const std::string& proc_root) {
  std::vector<std::string> kept;
  if (::setgroups(0, nullptr) != 0)
    kept.push_back(std::string("the caller's supplementary groups stay: ") + std::strerror(errno));
  // Before the session: a child that starts it is made in root's groups,
  // so a limit on the number of the caller's processes does not stop it.
  leave_control_groups(proc_root, kept);
  leave_session(kept);
  return kept;
}

}  // namespace platformprocess
