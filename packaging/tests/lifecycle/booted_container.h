// A machine of the test's own, booted by its own systemd: the package is
// installed there and its service runs as systemd runs it, under the
// unit's real limits (address families, system calls, capabilities),
// restarts and stops.
//
// Its root is an overlay over this machine's own root file system, its
// changes on a tmpfs: nothing is downloaded, and the machine that builds
// the product holds what it needs (systemd, dpkg, both iptables front ends,
// nft and the package's Depends). systemd-nspawn boots it in a network
// namespace of its own, which outlives a reboot of the container (as a
// machine's network cards do) while its firewall starts empty again (as a
// machine's does). A shell is process 1 of a PID namespace of its own, made
// by an unshare that is this process's child and dies with it, and runs
// systemd-nspawn again whenever the container reboots; when process 1 of a
// PID namespace ends, the kernel ends everything in it, the container's
// systemd and all it started included. So a test that is
// killed leaves nothing running, and its mounts go with their mount
// namespace; what stays on disk (an empty scratch folder, control-group
// folders) is removed when the next container is made.
#ifndef PACKAGING_LIFECYCLE_BOOTED_CONTAINER_H
#define PACKAGING_LIFECYCLE_BOOTED_CONTAINER_H

#include <platformprocess/process.h>

#include "lifecycle_files.h"
#include "lifecycle_users.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace lifecycle {

using namespace std::chrono_literals;

// Where the containers' scratch folders are: <prefix>XXXXXX, with
// <prefix>XXXXXX.lock held by the test that uses it and <prefix>XXXXXX.log
// the boot's output.
constexpr char kContainerPrefix[] = "/tmp/quorlix-container-";

// Process 1 of the container's PID namespace, which runs systemd-nspawn:
// control groups of the container's own (systemd-nspawn makes its groups
// below the ones it runs in, so two containers must not share one), then
// the root: this machine's root file system under an overlay whose changes
// go to a tmpfs in this mount namespace alone, and the network namespace
// <scratch>/network. A reboot (systemd-nspawn's status 133) boots the same
// root again in the same network, its firewall emptied first.
// Further arguments of the container's systemd for the next boot are in
// <scratch>/boot-arguments. Arguments: scratch folder, machine name, the
// control groups, "--", then further options of systemd-nspawn.
constexpr char kContainerKeeper[] = R"(set -e
scratch=$1 machine=$2
shift 2
while [ "$1" != -- ]; do
  mkdir -p "$1"
  echo $$ >"$1/cgroup.procs"
  shift
done
shift
mount -t tmpfs -o mode=0700 quorlix-container "$scratch"
mkdir "$scratch/up" "$scratch/work" "$scratch/root"
mount -t overlay -o "lowerdir=/,upperdir=$scratch/up,workdir=$scratch/work" quorlix-container "$scratch/root"
# An image's "start no service" (Docker's): this container is a machine.
rm -f "$scratch/root/usr/sbin/policy-rc.d"
touch "$scratch/network"
unshare --net="$scratch/network" true
while :; do
  status=0
  boot=$(cat "$scratch/boot-arguments" 2>/dev/null || true)
  # The right to change its own network, which --private-network implies.
  systemd-nspawn --quiet --boot --network-namespace-path="$scratch/network" --capability=CAP_NET_ADMIN \
    --register=no --keep-unit \
    --console=passive --directory="$scratch/root" --machine="$machine" "$@" -- systemd.unit=basic.target $boot ||
    status=$?
  [ "$status" -eq 133 ] || exit "$status"
  nsenter --net="$scratch/network" sh -c '
    nft flush ruleset 2>/dev/null
    for save in iptables-legacy ip6tables-legacy; do
      for table in filter nat mangle raw security; do
        $save -t $table -F 2>/dev/null; $save -t $table -X 2>/dev/null
      done
    done
    conntrack -F 2>/dev/null
    true'
done)";

// The control-group folders this process is in, for the hierarchies
// systemd-nspawn uses: the named "systemd" one and the unified one.
inline std::vector<std::string> own_control_groups() {
  std::vector<std::string> out;
  std::istringstream lines(read_file("/proc/self/cgroup"));
  for (std::string line; std::getline(lines, line);) {
    const auto first = line.find(':'), second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    std::string path = line.substr(second + 1);
    if (path == "/") path.clear();
    std::string mount;
    if (controllers == "name=systemd")
      mount = "/sys/fs/cgroup/systemd";
    else if (controllers.empty())
      mount = exists("/sys/fs/cgroup/unified/cgroup.procs") ? "/sys/fs/cgroup/unified" : "/sys/fs/cgroup";
    if (!mount.empty() && exists(mount + "/cgroup.procs")) out.push_back(mount + path);
  }
  return out;
}

// Removes a control group and those below it; false while a process is
// still in one of them.
inline bool remove_control_group(const std::string& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return errno == ENOENT;
  std::vector<std::string> below;
  while (const dirent* e = ::readdir(dir))
    if (e->d_type == DT_DIR && std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
      below.push_back(folder + "/" + e->d_name);
  ::closedir(dir);
  bool removed = true;
  for (const std::string& group : below) removed = remove_control_group(group) && removed;
  return (::rmdir(folder.c_str()) == 0 || errno == ENOENT) && removed;
}

// What a container left behind on disk: its control groups, scratch
// folder, log and lock.
inline void remove_container_leftovers(const std::string& scratch) {
  const std::string base = scratch.substr(scratch.rfind('/') + 1);
  for (const std::string& group : own_control_groups())
    if (!wait_until([&] { return remove_control_group(group + "/" + base); }, 60s))
      ADD_FAILURE() << "the control group " << group << "/" << base << " still holds processes";
  ::rmdir(scratch.c_str());
  ::unlink((scratch + ".log").c_str());
  ::unlink((scratch + ".lock").c_str());
}

// Taken while a container's folders are made or leftovers are looked for,
// so that a fresh container's lock is never taken for a leftover.
class containers_lock {
 public:
  containers_lock() : fd_(::open("/tmp/quorlix-containers.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~containers_lock() {
    if (fd_ >= 0) ::close(fd_);
  }
  containers_lock(const containers_lock&) = delete;
  containers_lock& operator=(const containers_lock&) = delete;

 private:
  int fd_;
};

// The leftovers of containers whose tests were killed: their locks are
// held by nobody.
inline void remove_killed_containers() {
  const containers_lock lock;
  DIR* dir = ::opendir("/tmp");
  if (dir == nullptr) return;
  const std::string prefix = std::string(kContainerPrefix).substr(5);
  std::vector<std::string> locks;
  while (const dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name.rfind(prefix, 0) == 0 && name.size() > 5 && name.compare(name.size() - 5, 5, ".lock") == 0)
      locks.push_back("/tmp/" + name);
  }
  ::closedir(dir);
  for (const std::string& path : locks) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) remove_container_leftovers(path.substr(0, path.size() - 5));
    if (fd >= 0) ::close(fd);
  }
}

// The processes whose parent is `pid`.
inline std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> out;
  std::istringstream words(read_file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children"));
  for (pid_t child; words >> child;) out.push_back(child);
  return out;
}

inline std::string namespace_of(pid_t pid, const char* kind) {
  char target[128] = {};
  const std::string link = "/proc/" + std::to_string(pid) + "/ns/" + kind;
  return ::readlink(link.c_str(), target, sizeof target - 1) > 0 ? target : "";
}

// Whether a child of this process has ended (it is not reaped here).
inline bool has_ended(pid_t child) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != 0;
}

// This machine's process id of the process `inside` of the PID namespace
// whose process 1 is `init` (0 when there is none).
inline pid_t outside_pid(pid_t init, pid_t inside) {
  const std::string ns = namespace_of(init, "pid");
  DIR* dir = ::opendir("/proc");
  pid_t found = 0;
  while (const dirent* e = dir != nullptr ? ::readdir(dir) : nullptr) {
    const pid_t pid = std::atoi(e->d_name);
    if (pid <= 0 || namespace_of(pid, "pid") != ns) continue;
    std::istringstream lines(read_file("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(lines, line);)
      if (line.rfind("NSpid:", 0) == 0 && line.substr(line.find_last_of(" \t") + 1) == std::to_string(inside))
        found = pid;
  }
  if (dir != nullptr) ::closedir(dir);
  return found;
}

class booted_container {
 public:
  ~booted_container() {
    if (keeper_ <= 0) return;
    // Process 1 of the namespace: everything in it ends with it.
    ::kill(nspawn_ > 0 ? nspawn_ : keeper_, SIGKILL);
    ::kill(keeper_, SIGKILL);
    while (::waitpid(keeper_, nullptr, 0) < 0 && errno == EINTR) {
    }
    remove_container_leftovers(scratch_);
  }

  // Boots the machine `name`, with these folders of this machine bound
  // read-only at the same place in it, and waits until its systemd has
  // started what it starts at boot (basic.target). Empty when it runs;
  // else why it could not boot.
  std::string boot(const std::string& name, const std::vector<std::string>& read_only_folders) {
    for (const char* program : {"/usr/bin/systemd-nspawn", "/usr/bin/unshare", "/usr/bin/nsenter"})
      if (!exists(program)) return std::string(program) + " is not installed";
    remove_killed_containers();
    {
      const containers_lock lock;
      std::string pattern = std::string(kContainerPrefix) + "XXXXXX";
      if (::mkdtemp(pattern.data()) == nullptr) return std::string("no scratch folder: ") + std::strerror(errno);
      scratch_ = pattern;
      lock_.reset(::open((scratch_ + ".lock").c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
      if (!lock_ || ::flock(lock_.get(), LOCK_EX) != 0) return "cannot lock " + scratch_ + ".lock";
    }
    std::vector<std::string> arguments = {"--pid", "--fork", "--kill-child=SIGKILL", "--mount-proc", "--",
                                          "/bin/sh", "-c", kContainerKeeper, "sh", scratch_, name};
    const std::string base = scratch_.substr(scratch_.rfind('/') + 1);
    for (const std::string& group : own_control_groups()) arguments.push_back(group + "/" + base);
    arguments.push_back("--");
    for (const std::string& folder : read_only_folders) arguments.push_back("--bind-ro=" + folder);
    platformprocess::spawn_options o;
    o.no_input = true;
    o.clean = platformprocess::clean_state::always;
    o.parent_death_signal = SIGKILL;
    const platformprocess::unique_fd output(
        ::open((scratch_ + ".log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    o.output_fd = output.get();
    try {
      keeper_ = platformprocess::spawn("/usr/bin/unshare", arguments, o);
    } catch (const std::exception& e) {
      return std::string("cannot start the container: ") + e.what();
    }

    return booted(-1);
  }

  // Reboots the machine (systemctl reboot, as an administrator does) and
  // waits until its new systemd has started what it starts at boot, and
  // `boot_units` besides (systemd.wants=: as multi-user.target starts what
  // is enabled there, on a machine that boots that far). Empty when it runs
  // again; else why not.
  std::string reboot(const std::vector<std::string>& boot_units = {}) {
    const pid_t old = init_;
    std::string words;
    for (const std::string& unit : boot_units) words += " systemd.wants=" + unit;
    write_file("/proc/" + std::to_string(nspawn_) + "/root" + scratch_ + "/boot-arguments", words + "\n");
    // Its answer may never come: the systemd it asks is going.
    (void)run({"/usr/bin/systemctl", "reboot"}, 60s);
    return booted(old);
  }

  // The container's network namespace, as a path of this machine: the
  // same before and after a reboot.
  std::string network() const { return "/proc/" + std::to_string(nspawn_) + "/root" + scratch_ + "/network"; }

  // `command` (its program's path first) run in the container as root
  // with a fixed environment; its output and errors in the status.
  platformprocess::exit_status run(const std::vector<std::string>& command,
                                   std::chrono::milliseconds timeout = 300s) const {
    std::vector<std::string> arguments = {"--target", std::to_string(init_), "--all", "--root", "--wd", "--"};
    arguments.insert(arguments.end(), command.begin(), command.end());
    std::vector<std::string> environment = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C",
                                            "DEBIAN_FRONTEND=noninteractive", "HOME=/root"};
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"})
      if (const char* value = std::getenv(name)) environment.push_back(std::string(name) + "=" + value);
    return lifecycle::run("/usr/bin/nsenter", arguments, timeout, environment);
  }

  // A path of the container, as this process reaches it.
  std::string path(const std::string& inside) const { return "/proc/" + std::to_string(init_) + "/root" + inside; }
  // Everything the container changed of this machine's tree: the
  // overlay's upper folder (a removed file is a character device 0:0).
  std::string changes() const { return "/proc/" + std::to_string(nspawn_) + "/root" + scratch_ + "/up"; }
  // This machine's process id of a process of the container.
  pid_t outside(pid_t inside) const { return outside_pid(init_, inside); }
  // Its scratch folder (a tmpfs in its own mount namespace).
  const std::string& scratch() const { return scratch_; }
  // The container's PID namespace, as /proc names it.
  std::string processes() const { return namespace_of(init_, "pid"); }

  // What systemd-nspawn said, and the end of the container's journal.
  std::string log() const {
    std::string out = "--- systemd-nspawn:\n" + read_file(scratch_ + ".log");
    if (init_ > 0 && !has_ended(keeper_))
      out += "--- journal:\n" + run({"/usr/bin/journalctl", "--no-pager", "-n", "200"}, 60s).output;
    return out;
  }

 private:
  // The container's systemd other than `old`: systemd-nspawn is a child of
  // process 1 of the namespace, and its child in a PID namespace of its
  // own is the container's systemd. Waits for it to start what it starts
  // at boot.
  std::string booted(pid_t old) {
    init_ = -1;
    wait_until(
        [&] {
          const auto keeper_children = children_of(keeper_);
          if (!keeper_children.empty()) nspawn_ = keeper_children.front();
          for (const pid_t nspawn : nspawn_ > 0 ? children_of(nspawn_) : std::vector<pid_t>{})
            for (const pid_t child : children_of(nspawn))
              if (child != old && namespace_of(child, "pid") != namespace_of(nspawn_, "pid") &&
                  read_file("/proc/" + std::to_string(child) + "/comm") == "systemd\n")
                init_ = child;
          return init_ > 0 || has_ended(keeper_);
        },
        120s);
    if (init_ <= 0) return "systemd-nspawn did not start a systemd:\n" + log();
    if (!wait_until([&] { return exists(path("/run/systemd/private")) || has_ended(keeper_); }, 120s) ||
        has_ended(keeper_))
      return "the container's systemd does not answer:\n" + log();
    // "degraded" is a machine one of whose own services failed to start
    // there: the container runs all the same.
    const auto state = run({"/usr/bin/systemctl", "is-system-running", "--wait"}, 300s);
    if (state.output != "running\n" && state.output != "degraded\n")
      return "the container's systemd did not finish its start (" + state.describe() + ": " + state.output + "):\n" +
             log();
    return std::string();
  }

  std::string scratch_;
  platformprocess::unique_fd lock_;  // held while the container is in use
  pid_t keeper_ = -1;                // unshare, this process's child
  pid_t nspawn_ = -1;                // process 1 of the namespace
  pid_t init_ = -1;                  // the container's systemd
};

// Runs `command` in the container and fails the test when it fails.
inline platformprocess::exit_status in_box(const booted_container& box, const std::vector<std::string>& command) {
  const auto status = box.run(command);
  EXPECT_TRUE(status.success()) << command.front() << " " << (command.size() > 1 ? command[1] : "") << ": "
                                << status.describe() << "\n" << status.output;
  return status;
}

// What systemctl says of the product's unit: "enabled", "disabled", ...
inline std::string enabled(const booted_container& box) {
  const std::string out = box.run({"/usr/bin/systemctl", "is-enabled", "quorlix.service"}).output;
  return out.substr(0, out.find('\n'));
}

}  // namespace lifecycle

#endif
