// quorlix-redir-bs as the product runs it, inside the client namespace of
// redirector_sandbox.h: a machine of the test's own, made of a mount and a
// PID namespace. Its password and group databases list only the test's
// users (homes in the test's folder), the installation folder holds the
// built quorlix-redir and quorlix-redir-bs, /run is empty, /dev holds only
// /dev/null and, at /dev/log, the test's log sink, and /proc shows only the
// machine's processes. Its first process only reaps (as init does) and
// starts the bootstrap when asked, as the launcher and the uninstaller
// start it: without arguments, in the background, waiting for its status;
// or with --foreground, as the systemd unit does; and it starts, when asked,
// another program of root's that holds a netfilter queue ("qx-queue-taker").
// Its /var/lib is a tmpfs of its own (the bootstrap keeps its users there).
// When the test ends, or is
// killed, that first process dies and the kernel kills everything in the
// machine with it.
#pragma once

#include "redirector_sandbox.h"

#include <quorlix/build_config.h>

#include <arpa/inet.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_queue.h>
#include <linux/netlink.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <map>
#include <set>

namespace redir_sandbox {

// A process of the machine as the host sees it.
struct machine_process {
  pid_t pid = 0;      // on the host
  pid_t inside = 0;   // in the machine (as its log lines carry it)
  pid_t parent = 0;   // on the host
  long uid = -1;      // its real user id
  std::vector<std::string> argv;
  std::string name() const {
    if (argv.empty()) return {};
    const std::size_t slash = argv[0].rfind('/');
    return slash == std::string::npos ? argv[0] : argv[0].substr(slash + 1);
  }
  // The "-u" argument of a redirector, or -1.
  long user() const {
    for (std::size_t i = 0; i + 1 < argv.size(); ++i)
      if (argv[i] == "-u") return std::strtol(argv[i + 1].c_str(), nullptr, 10);
    return -1;
  }
};

// Binds a netlink socket to netfilter queue `queue` as a queue's program
// does (NFQNL_CFG_CMD_BIND), with system calls only; 0, or the errno.
inline int bind_netfilter_queue(std::uint16_t queue) {
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER);
  if (fd < 0) return errno;
  sockaddr_nl self{};
  self.nl_family = AF_NETLINK;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0) return errno;
  struct {
    nlmsghdr header;
    nfgenmsg general;
    nlattr attribute;
    nfqnl_msg_config_cmd command;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = (NFNL_SUBSYS_QUEUE << 8) | NFQNL_MSG_CONFIG;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
  request.header.nlmsg_seq = 1;
  request.general.nfgen_family = AF_UNSPEC;
  request.general.version = NFNETLINK_V0;
  request.general.res_id = htons(queue);
  request.attribute.nla_len = sizeof(nlattr) + sizeof(nfqnl_msg_config_cmd);
  request.attribute.nla_type = NFQA_CFG_CMD;
  request.command.command = NFQNL_CFG_CMD_BIND;
  request.command.pf = htons(AF_UNSPEC);
  if (::send(fd, &request, sizeof request, 0) != static_cast<ssize_t>(sizeof request)) return errno;
  alignas(nlmsghdr) char answer[256];
  if (::recv(fd, answer, sizeof answer, 0) < static_cast<ssize_t>(sizeof(nlmsghdr) + sizeof(nlmsgerr))) return EIO;
  const auto* header = reinterpret_cast<const nlmsghdr*>(answer);
  if (header->nlmsg_type != NLMSG_ERROR) return EPROTO;
  const auto* error = reinterpret_cast<const nlmsgerr*>(NLMSG_DATA(header));
  return -error->error;  // the socket stays open, bound, until the process ends
}

inline std::string read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A small file of /proc, read with plain system calls: the machine's
// processes are looked at every few milliseconds while a test waits, and
// in a sanitizer build each stream's buffers cost far more than the
// reading.
inline std::string read_proc(const char* path) {
  std::string out;
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

// The host's process `pid` whose parent is `parent`, as the host sees it.
inline machine_process host_process(pid_t pid, pid_t parent) {
  machine_process p;
  p.pid = pid;
  p.parent = parent;
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
  const std::string status = read_proc(path);
  const std::size_t nspid = status.find("\nNSpid:");
  if (nspid != std::string::npos) {
    std::istringstream ids(status.substr(nspid + 7, status.find('\n', nspid + 1) - nspid - 7));
    for (long id; ids >> id;) p.inside = static_cast<pid_t>(id);  // the innermost
  }
  const std::size_t uid = status.find("\nUid:");
  if (uid != std::string::npos) p.uid = std::strtol(status.c_str() + uid + 5, nullptr, 10);
  std::snprintf(path, sizeof path, "/proc/%d/cmdline", static_cast<int>(pid));
  const std::string cmdline = read_proc(path);  // empty for a zombie
  for (std::size_t at = 0; at < cmdline.size();) {
    const std::size_t end = cmdline.find('\0', at);
    p.argv.push_back(cmdline.substr(at, end - at));
    at = end == std::string::npos ? cmdline.size() : end + 1;
  }
  return p;
}

// The children of the host's process `parent`: from the lists the kernel
// keeps per thread, or where it keeps none, from every process's parent.
inline std::vector<machine_process> host_children(pid_t parent) {
  std::vector<machine_process> out;
  const std::string tasks = "/proc/" + std::to_string(parent) + "/task";
  bool listed = false;
  if (DIR* dir = ::opendir(tasks.c_str())) {
    while (const dirent* e = ::readdir(dir)) {
      if (e->d_name[0] == '.') continue;
      const std::string file = tasks + "/" + e->d_name + "/children";
      if (::access(file.c_str(), R_OK) != 0) continue;
      listed = true;
      std::istringstream ids(read_proc(file.c_str()));
      for (long id; ids >> id;) out.push_back(host_process(static_cast<pid_t>(id), parent));
    }
    ::closedir(dir);
  }
  if (listed) return out;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return out;
  while (const dirent* e = ::readdir(dir)) {
    const long pid = std::strtol(e->d_name, nullptr, 10);
    if (pid <= 0) continue;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
    const std::string stat = read_proc(path);
    const std::size_t name_end = stat.rfind(')');
    int ppid = 0;
    if (name_end == std::string::npos || std::sscanf(stat.c_str() + name_end + 1, " %*c %d", &ppid) != 1 ||
        ppid != parent)
      continue;
    out.push_back(host_process(static_cast<pid_t>(pid), parent));
  }
  ::closedir(dir);
  return out;
}

constexpr char kSetpriv[] = "/usr/bin/setpriv";

// The unit's capability bounding set in setpriv's words, CAP_KILL left
// out: "-all,+net_admin,...".
inline std::string unit_bounding_set_without_kill() {
  std::istringstream lines(read_whole(QUORLIX_UNIT_TEMPLATE));
  std::string out = "-all";
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("CapabilityBoundingSet=", 0) != 0) continue;
    std::istringstream names(line.substr(line.find('=') + 1));
    for (std::string name; names >> name;) {
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (name.rfind("cap_", 0) == 0 && name != "cap_kill") out += ",+" + name.substr(4);
    }
  }
  return out;
}

struct machine_user {
  std::string account;
  uid_t uid;
  std::string home;
};

class bootstrap_machine {
 public:
  // What the bootstrap's processes are now: the bootstrap (0 when none)
  // and each user's redirectors.
  struct daemons {
    machine_process bootstrap;
    std::map<uid_t, std::vector<machine_process>> redirectors;
    bool none() const { return bootstrap.pid == 0 && redirectors.empty(); }
  };

  // Empty when the machine runs, else why it could not be made; with
  // `unsupported` set where this system cannot have one (no mount or PID
  // namespaces, a root folder that is no mount point, no folder to hold the
  // installation).
  std::string error;
  bool unsupported = false;

  bootstrap_machine(const std::string& netns_path, const std::string& folder, const log_sink& log,
                    const std::vector<machine_user>& users)
      : folder_(folder) {
    // Everything the machine's processes use is prepared here: after the
    // fork only system calls run.
    std::string passwd = "root:x:0:0:root:" + folder + "/root:/bin/sh\n";
    std::string group = "root:x:0:\n";
    for (const machine_user& u : users) {
      passwd += u.account + ":x:" + std::to_string(u.uid) + ":" + std::to_string(u.uid) + "::" + u.home + ":/bin/sh\n";
      group += u.account + ":x:" + std::to_string(u.uid) + ":\n";
    }
    std::ofstream(folder + "/passwd") << passwd;
    std::ofstream(folder + "/group") << group;
    ::chmod((folder + "/passwd").c_str(), 0644);
    ::chmod((folder + "/group").c_str(), 0644);

    // The installation folder, on a tmpfs of the machine's own: over the
    // folder when it exists here, else over the folder that would hold it.
    const std::string install = quorlix::build::install_folder;
    struct stat st {};
    std::string over = install;
    bool make_install = false;
    if (::stat(install.c_str(), &st) != 0) {
      over = install.substr(0, install.rfind('/'));
      make_install = true;
      if (over.empty() || ::stat(over.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        error = "neither the installation folder " + install + " nor the folder above it exists";
        unsupported = true;
        return;
      }
    }
    bootstrap_ = install + "/quorlix-redir-bs";
    const std::string redirector = install + "/quorlix-redir";
    const std::string output = folder + "/bootstrap.out";
    const std::string sink = log.path();
    const std::string passwd_file = folder + "/passwd", group_file = folder + "/group";
    const char* background[] = {bootstrap_.c_str(), nullptr};
    const char* foreground[] = {bootstrap_.c_str(), "--foreground", nullptr};
    // As the unit runs it, with its bounding set but for CAP_KILL, as on a
    // system whose unit file is older: the bootstrap then cannot kill what
    // runs with a user's ids.
    const std::string bounding = unit_bounding_set_without_kill();
    const char* bounded[] = {kSetpriv,      "--bounding-set", bounding.c_str(), "--inh-caps", "-all",
                             "--no-new-privs", "--",           bootstrap_.c_str(), "--foreground", nullptr};

    int command[2], reply[2];
    if (::pipe2(command, O_CLOEXEC) != 0 || ::pipe2(reply, O_CLOEXEC) != 0) {
      error = "no pipe";
      return;
    }
    const pid_t parent = ::getpid();
    outer_ = ::fork();
    if (outer_ == 0) {
      // Only system calls from here: this is a copy of a threaded process.
      const auto fail = [&](int step) {
        // The step only names the failure: without it the parent still sees
        // the pipe close and reports the machine unmade.
        if (::write(reply[1], &step, sizeof step) != static_cast<ssize_t>(sizeof step)) {
        }
        ::_exit(1);
      };
      if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(1);
      // Of the test's descriptors the machine keeps only its two pipe ends.
      const int in = ::fcntl(command[0], F_DUPFD_CLOEXEC, 500);
      const int out = ::fcntl(reply[1], F_DUPFD_CLOEXEC, 500);
      if (in < 500 || out < 500) ::_exit(1);
      ::close_range(3, 499, 0);
      ::close_range(std::max(in, out) + 1, ~0U, 0);
      for (int fd = 500; fd < std::max(in, out); ++fd)
        if (fd != in && fd != out) ::close(fd);
      reply[1] = out;
      const int ns = ::open(netns_path.c_str(), O_RDONLY | O_CLOEXEC);
      if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) fail(-1);
      ::close(ns);
      if (::unshare(CLONE_NEWNS | CLONE_NEWPID) != 0) fail(-2);
      if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail(-3);
      if (::mount("quorlix-dev", "/dev", "tmpfs", 0, "mode=0755") != 0 ||
          ::mknod("/dev/null", S_IFCHR | 0666, makedev(1, 3)) != 0)
        fail(-4);
      int file = ::open("/dev/log", O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
      if (file < 0 || ::mount(sink.c_str(), "/dev/log", nullptr, MS_BIND, nullptr) != 0) fail(-5);
      ::close(file);
      if (::mount(passwd_file.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0 ||
          ::mount(group_file.c_str(), "/etc/group", nullptr, MS_BIND, nullptr) != 0)
        fail(-6);
      if (::mount("quorlix-run", "/run", "tmpfs", 0, "mode=0755") != 0) fail(-7);
      if (::mount("quorlix-state", "/var/lib", "tmpfs", 0, "mode=0755") != 0) fail(-12);
      if (::mount("quorlix-install", over.c_str(), "tmpfs", 0, "mode=0755") != 0) fail(-8);
      if (make_install && ::mkdir(install.c_str(), 0755) != 0) fail(-9);
      const auto install_program = [&](const char* built, const std::string& installed) {
        const int program = ::open(installed.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0755);
        if (program < 0 || ::mount(built, installed.c_str(), nullptr, MS_BIND, nullptr) != 0) fail(-10);
        ::close(program);
      };
      install_program(QUORLIX_REDIR_PATH, redirector);
      install_program(QUORLIX_REDIR_BS_PATH, bootstrap_);
      const pid_t init = ::fork();
      if (init < 0) fail(-11);
      if (init > 0) {
        // A machine whose first process the test cannot know is of no use:
        // this process's end takes it down.
        if (::write(reply[1], &init, sizeof init) != static_cast<ssize_t>(sizeof init)) ::_exit(1);
        ::close(in);
        ::close(reply[1]);
        int status = 0;
        while (::waitpid(init, &status, 0) < 0 && errno == EINTR) {
        }
        ::_exit(0);
      }
      // The machine's first process.
      if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) ::_exit(1);
      if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) ::_exit(1);
      pid_t starter = -1;
      for (;;) {
        int status = 0;
        pid_t ended = 0;
        while ((ended = ::waitpid(-1, &status, WNOHANG)) > 0)
          if (ended == starter) {
            if (::write(reply[1], &status, sizeof status) != static_cast<ssize_t>(sizeof status)) ::_exit(1);
            starter = -1;
          }
        pollfd p{in, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        char what = 0;
        if (::read(in, &what, 1) != 1) ::_exit(0);  // the test has ended
        if (what == 'q') {
          // Another program holds a queue: it says whether it could bind
          // it, and holds it until the machine ends.
          std::uint16_t queue = 0;
          if (::read(in, &queue, sizeof queue) != static_cast<ssize_t>(sizeof queue)) ::_exit(0);
          if (::fork() == 0) {
            ::prctl(PR_SET_NAME, "qx-queue-taker");
            const int bound = bind_netfilter_queue(queue);
            if (::write(reply[1], &bound, sizeof bound) != static_cast<ssize_t>(sizeof bound) || bound != 0) ::_exit(1);
            for (;;) ::pause();
          }
          continue;
        }
        const pid_t child = ::fork();
        if (child == 0) {
          const int null = ::open("/dev/null", O_RDONLY);
          const int log_file = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
          if (null < 0 || log_file < 0 || ::dup2(null, 0) < 0 || ::dup2(log_file, 1) < 0 || ::dup2(log_file, 2) < 0)
            ::_exit(126);
          if (what == 'k') ::execv(kSetpriv, const_cast<char* const*>(bounded));
          ::execv(bootstrap_.c_str(), const_cast<char* const*>(what == 'f' ? foreground : background));
          ::_exit(127);
        }
        if (what != 'b') {
          const int started = child > 0 ? 0 : -1;
          if (::write(reply[1], &started, sizeof started) != static_cast<ssize_t>(sizeof started)) ::_exit(1);
        } else {
          starter = child;
        }
      }
    }
    ::close(command[0]);
    ::close(reply[1]);
    command_ = command[1];
    reply_ = reply[0];
    if (outer_ < 0) {
      error = "cannot fork";
      return;
    }
    int answer = 0;
    if (!read_reply(answer) || answer <= 0) {
      error = "the machine could not be made (step " + std::to_string(answer) + ")";
      unsupported = answer == -2 || answer == -3;
      if (answer == -2) error = "no mount and PID namespaces can be made here";
      if (answer == -3) error = "the root folder is no mount point (a chroot?)";
      return;
    }
    init_ = answer;
  }

  ~bootstrap_machine() {
    // Its first process ends when the command pipe closes; the kernel then
    // kills every process of the machine.
    if (command_ >= 0) ::close(command_);
    if (reply_ >= 0) ::close(reply_);
    if (outer_ > 0) ::waitpid(outer_, nullptr, 0);
  }
  bootstrap_machine(const bootstrap_machine&) = delete;
  bootstrap_machine& operator=(const bootstrap_machine&) = delete;

  // Starts the bootstrap as the launcher does and returns its exit status
  // (the caller's status once it went to the background), or -1.
  int start_in_background() {
    int status = -1;
    if (::write(command_, "b", 1) != 1 || !read_reply(status)) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // Has another program of root's in the machine ("qx-queue-taker") hold
  // netfilter queue `queue` until the machine ends; 0 when it holds it,
  // else the errno of its bind.
  int hold_queue(std::uint16_t queue) {
    int bound = -1;
    const char what = 'q';
    if (::write(command_, &what, 1) != 1 ||
        ::write(command_, &queue, sizeof queue) != static_cast<ssize_t>(sizeof queue) || !read_reply(bound))
      return -1;
    return bound;
  }
  // Starts it as the systemd unit does; true when started.
  bool start_in_foreground() {
    int started = -1;
    return ::write(command_, "f", 1) == 1 && read_reply(started) && started == 0;
  }
  // The same with the unit's bounding set without CAP_KILL and no new
  // privileges (setpriv does for it what systemd does for the unit).
  bool start_in_foreground_without_kill() {
    int started = -1;
    return ::write(command_, "k", 1) == 1 && read_reply(started) && started == 0;
  }

  daemons now() const {
    daemons d;
    // Root's: a reader of a user's configuration that the bootstrap left,
    // stopped by its user, runs with that user's ids under the same name.
    for (const machine_process& p : host_children(init_))
      if (p.name() == "quorlix-redir-bs" && p.uid == 0) d.bootstrap = p;
    if (d.bootstrap.pid == 0) return d;
    for (const machine_process& p : host_children(d.bootstrap.pid))
      if (p.name() == "quorlix-redir" && p.user() >= 0) d.redirectors[static_cast<uid_t>(p.user())].push_back(p);
    return d;
  }

  // What the bootstrap wrote to its standard output and error.
  std::string output() const { return read_whole(folder_ + "/bootstrap.out"); }

 private:
  bool read_reply(int& value) {
    pollfd p{reply_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kLong).count())) > 0 &&
           ::read(reply_, &value, sizeof value) == static_cast<ssize_t>(sizeof value);
  }

  std::string folder_;
  std::string bootstrap_;
  pid_t outer_ = -1;
  pid_t init_ = -1;
  int command_ = -1;
  int reply_ = -1;
};

}  // namespace redir_sandbox
