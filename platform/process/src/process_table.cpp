// Reading the process table from /proc: a process's program name, the
// processes running a program, the process holding a socket, and
// signalling them through holds.
#include "platformprocess/process.h"

#include <dirent.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace platformprocess {

namespace {

std::string base_name(const std::string& path)
{
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool read_small_file(const std::string& path, std::string& out)
{
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  out = text.str();
  return true;
}

// The real user id a process's status gives.
bool real_uid(const std::string& status, uid_t& uid)
{
  const auto uid_at = status.find("\nUid:");
  if (uid_at == std::string::npos) return false;
  uid = static_cast<uid_t>(std::strtoul(status.c_str() + uid_at + 5, nullptr, 10));
  return true;
}

// Each process of the table, by its id, until `each` says it is done.
template <class Each>
void for_each_process(const std::string& proc_root, Each each)
{
  DIR* dir = opendir(proc_root.c_str());
  if (dir == nullptr) return;
  while (dirent* entry = readdir(dir)) {
    char* end = nullptr;
    const long value = std::strtol(entry->d_name, &end, 10);
    if (*entry->d_name == '\0' || *end != '\0' || value <= 0) continue;
    if (each(static_cast<pid_t>(value))) break;
  }
  closedir(dir);
}

}  // namespace

std::string program_name(pid_t pid, const std::string& proc_root)
{
  const std::string dir = proc_root + "/" + std::to_string(pid);
  std::string comm;
  if (!read_small_file(dir + "/comm", comm)) return {};
  while (!comm.empty() && comm.back() == '\n') comm.pop_back();
  if (comm.empty()) return {};

  // The kernel's short name holds at most 15 characters of the name the
  // program was started under; a longer name is taken from the file it
  // runs or from its first command-line word, whichever the short name is
  // the start of.
  std::vector<std::string> candidates;
  char target[4096];
  const ssize_t n = readlink((dir + "/exe").c_str(), target, sizeof target - 1);
  if (n > 0) {
    std::string exe(target, static_cast<std::size_t>(n));
    const std::string deleted = " (deleted)";
    if (exe.size() > deleted.size() &&
        exe.compare(exe.size() - deleted.size(), deleted.size(), deleted) == 0)
      exe.resize(exe.size() - deleted.size());
    candidates.push_back(base_name(exe));
  }
  std::string cmdline;
  if (read_small_file(dir + "/cmdline", cmdline) && !cmdline.empty())
    candidates.push_back(base_name(std::string(cmdline.c_str())));
  for (const auto& c : candidates)
    if (!c.empty() && c.compare(0, 15, comm) == 0 && (c.size() >= 15 || c == comm)) return c;
  return comm;
}

std::vector<process_entry> find_by_name(const std::string& name, std::optional<uid_t> owner,
                                        const std::string& proc_root)
{
  std::vector<process_entry> found;
  if (name.empty()) return found;
  const pid_t self = getpid();
  for_each_process(proc_root, [&](pid_t pid) {
    if (pid == self) return false;
    std::string status;
    if (!read_small_file(proc_root + "/" + std::to_string(pid) + "/status", status)) return false;
    // A process that has ended but was not yet waited for runs nothing any
    // more and cannot be stopped: it is not listed.
    const auto state_at = status.find("\nState:");
    if (state_at != std::string::npos) {
      const auto code = status.find_first_not_of(" \t", state_at + 7);
      if (code != std::string::npos && (status[code] == 'Z' || status[code] == 'X')) return false;
    }
    uid_t uid = 0;
    if (!real_uid(status, uid) || (owner && uid != *owner)) return false;
    if (program_name(pid, proc_root) == name) found.push_back({pid, uid, name});
    return false;
  });
  return found;
}

std::optional<process_entry> socket_holder(unsigned long inode, const std::string& proc_root)
{
  const std::string target = "socket:[" + std::to_string(inode) + "]";
  std::optional<process_entry> found;
  for_each_process(proc_root, [&](pid_t pid) {
    const std::string fds = proc_root + "/" + std::to_string(pid) + "/fd";
    DIR* dir = opendir(fds.c_str());
    if (dir == nullptr) return false;
    bool holds = false;
    while (dirent* f = holds ? nullptr : readdir(dir)) {
      char link[64] = {};
      holds = readlink((fds + "/" + f->d_name).c_str(), link, sizeof link - 1) > 0 && target == link;
    }
    closedir(dir);
    std::string status;
    uid_t uid = 0;
    if (!holds || !read_small_file(proc_root + "/" + std::to_string(pid) + "/status", status) ||
        !real_uid(status, uid))
      return false;
    found = process_entry{pid, uid, program_name(pid, proc_root)};
    return true;
  });
  return found;
}

unique_fd hold_process(const process_entry& entry, const std::string& proc_root)
{
  unique_fd hold(static_cast<int>(syscall(SYS_pidfd_open, entry.pid, 0)));
  if (!hold) return hold;
  // What /proc shows under the id now is the held process's only if that
  // process is still there once it was read.
  std::string status;
  uid_t uid = 0;
  if (!read_small_file(proc_root + "/" + std::to_string(entry.pid) + "/status", status) || !real_uid(status, uid) ||
      uid != entry.uid || program_name(entry.pid, proc_root) != entry.name || signal_held(hold, 0) != 0)
    return {};
  return hold;
}

int signal_held(const unique_fd& hold, int sig)
{
  if (syscall(SYS_pidfd_send_signal, hold.get(), sig, nullptr, 0) == 0) return 0;
  return errno;
}

signal_result signal_by_name(const std::string& name, int sig, std::optional<uid_t> owner,
                             const std::string& proc_root)
{
  signal_result result;
  for (const auto& p : find_by_name(name, owner, proc_root)) {
    const unique_fd hold = hold_process(p, proc_root);
    if (!hold) continue;
    const int error = owner ? signal_held_as(hold, sig, *owner) : signal_held(hold, sig);
    if (error == 0) {
      ++result.found;
      ++result.signalled;
    } else if (error != ESRCH && !(owner && error == EPERM)) {
      ++result.found;  // there, but the signal could not reach it
    }
  }
  return result;
}

}  // namespace platformprocess
