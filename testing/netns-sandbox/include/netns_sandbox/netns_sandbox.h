// Helpers for running the redirector against the kernel in network
// namespaces a test (or a benchmark) makes: a thread that works inside a
// namespace as a given user, small TCP servers on a thread of their own, a
// sink for syslog lines, starting a program inside a namespace with a
// private /dev whose /dev/log is such a sink, and the commands that join two
// namespaces with a veth pair. Needs root.
#ifndef NETNS_SANDBOX_NETNS_SANDBOX_H
#define NETNS_SANDBOX_NETNS_SANDBOX_H

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace netns_sandbox {

// Runs `body` on a thread that has entered the network namespace at
// `ns_path` (e.g. /run/netns/<name>) with the file-system uid `owner`:
// sockets it makes stay in that namespace and belong to that user. False
// when the namespace cannot be entered (body not run). What `body` raises
// is raised again on the calling thread (a test fails, it does not end).
inline bool in_namespace(const std::string& ns_path, uid_t owner, const std::function<void()>& body) {
  bool entered = false;
  std::exception_ptr raised;
  std::thread([&] {
    const int fd = ::open(ns_path.c_str(), O_RDONLY | O_CLOEXEC);
    entered = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
    if (fd >= 0) ::close(fd);
    if (!entered) return;
    ::syscall(SYS_setfsuid, owner);
    try {
      body();
    } catch (...) {
      raised = std::current_exception();
    }
    ::syscall(SYS_setfsuid, 0);
  }).join();
  if (raised) std::rethrow_exception(raised);
  return entered;
}

// A TCP socket listening on address:port (first octet high; port 0: any),
// or -1.
inline int listen_tcp(std::uint32_t address, std::uint16_t port, int backlog = 512) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(address);
  a.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, backlog) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline std::uint16_t port_of(int fd) {
  sockaddr_in a{};
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  return ntohs(a.sin_port);
}

// A thread that polls some descriptors beside a wake pipe, and ends when
// stopped: `round(ready)` gets the descriptors that `watched()` named with
// their events and runs once per wake-up.
class poll_thread {
 public:
  poll_thread() {
    if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
  }
  ~poll_thread() {
    ::close(wake_[0]);
    ::close(wake_[1]);
  }
  void start(std::function<std::vector<int>()> watched, std::function<void(const std::vector<pollfd>&)> round) {
    thread_ = std::thread([this, watched, round] {
      for (;;) {
        std::vector<pollfd> p{{wake_[0], POLLIN, 0}};
        for (const int fd : watched()) p.push_back({fd, POLLIN, 0});
        if (::poll(p.data(), p.size(), -1) < 0) continue;
        if (p[0].revents != 0) return;
        round(std::vector<pollfd>(p.begin() + 1, p.end()));
      }
    });
  }
  void stop() {
    if (!thread_.joinable()) return;
    // The pipe is empty and ours: one byte always fits.
    while (::write(wake_[1], "x", 1) < 0 && errno == EINTR) {
    }
    thread_.join();
  }

 private:
  int wake_[2] = {-1, -1};
  std::thread thread_;
};

// A listening socket served on a thread of its own, many connections at
// once: `on_accept` runs for each new connection, `on_readable` whenever
// one has something to read and says whether to keep it (false: it is
// closed). Owns the listening socket.
class poll_server {
 public:
  poll_server(int listen_fd, std::function<void(int)> on_accept, std::function<bool(int)> on_readable)
      : fd_(listen_fd), on_accept_(std::move(on_accept)), on_readable_(std::move(on_readable)) {
    thread_.start(
        [this] {
          std::vector<int> fds{fd_};
          fds.insert(fds.end(), clients_.begin(), clients_.end());
          return fds;
        },
        [this](const std::vector<pollfd>& ready) { round(ready); });
  }
  ~poll_server() {
    thread_.stop();
    for (const int c : clients_) ::close(c);
    ::close(fd_);
  }
  std::uint16_t port() const { return port_of(fd_); }
  int accepted() const { return accepted_; }

 private:
  void round(const std::vector<pollfd>& ready) {
    std::vector<int> keep;
    for (std::size_t i = 1; i < ready.size(); ++i) {
      if (ready[i].revents == 0 || on_readable_(ready[i].fd))
        keep.push_back(ready[i].fd);
      else
        ::close(ready[i].fd);
    }
    clients_ = keep;
    if (ready[0].revents != 0) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) {
        ++accepted_;
        on_accept_(c);
        clients_.push_back(c);
      }
    }
  }
  int fd_;
  std::function<void(int)> on_accept_;
  std::function<bool(int)> on_readable_;
  std::vector<int> clients_;  // the server thread's own
  std::atomic<int> accepted_{0};
  poll_thread thread_;
};

// A greeting mail server serving many connections at once: each gets
// "<greeting>\r\n"; "QUIT" is answered with "221 bye" and a close (the
// server closes first), end of input with a close (the client closed
// first). Counts the connections and the bytes it was sent.
class greeter {
 public:
  greeter(int listen_fd, std::string greeting)
      : greeting_(std::move(greeting) + "\r\n"),
        server_(
            listen_fd, [this](int c) { (void)::send(c, greeting_.data(), greeting_.size(), MSG_NOSIGNAL); },
            [this](int c) { return serve(c); }) {}
  int accepted() const { return server_.accepted(); }
  long bytes_received() const { return received_; }
  std::uint16_t port() const { return server_.port(); }

 private:
  bool serve(int c) {
    char buffer[65536];
    const ssize_t n = ::recv(c, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    received_ += n;
    if (std::string(buffer, static_cast<std::size_t>(n)).find("QUIT\r\n") == std::string::npos) return true;
    (void)::send(c, "221 bye\r\n", 9, MSG_NOSIGNAL);
    return false;
  }
  std::string greeting_;
  std::atomic<long> received_{0};
  poll_server server_;
};

// The lines a log_sink keeps. A sender blocks once a few datagrams wait
// (the namespace's net.unix.max_dgram_qlen, 10 by default), and with it
// every program that logs: so the sink's reading thread never waits on a
// test's look at the lines, which takes long once there are hundreds of
// thousands on a busy machine. It hands what it read over under a lock
// held for that alone, and a look takes the lines handed over first.
class kept_lines {
 public:
  void hand_over(std::vector<std::string>& read) {
    std::lock_guard<std::mutex> lock(arrived_mutex_);
    for (std::string& text : read) arrived_.push_back(std::move(text));
  }
  // Calls `look` with every line kept so far, which stay as they are meanwhile.
  template <typename Look>
  auto look(Look&& look) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> arrived;
    {
      std::lock_guard<std::mutex> handed(arrived_mutex_);
      arrived.swap(arrived_);
    }
    for (std::string& text : arrived) lines_.push_back(std::move(text));
    return look(static_cast<const std::vector<std::string>&>(lines_));
  }

 private:
  mutable std::mutex mutex_;  // lines_, for the looks
  mutable std::vector<std::string> lines_;
  mutable std::mutex arrived_mutex_;  // arrived_
  mutable std::vector<std::string> arrived_;
};

// What programs send to syslog: a datagram socket bound at `path`, read on
// a thread of its own; the lines are kept when `keep` is set, else
// discarded; with `keep_if`, only the lines it accepts are kept.
class log_sink {
 public:
  explicit log_sink(std::string path, bool keep = true, std::function<bool(const std::string&)> keep_if = nullptr)
      : path_(std::move(path)), keep_(keep), keep_if_(std::move(keep_if)) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path_.c_str(), sizeof a.sun_path - 1);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    const int big = 8 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
    thread_.start([this] { return std::vector<int>{fd_}; },
                  [this](const std::vector<pollfd>&) {
                    // Every line that waits, as a syslog daemon takes them:
                    // not one wake-up per line.
                    char line[16384];
                    ssize_t n;
                    std::vector<std::string> read;
                    while ((n = ::recv(fd_, line, sizeof line, MSG_DONTWAIT)) > 0) {
                      if (!keep_) continue;
                      std::string text(line, static_cast<std::size_t>(n));
                      if (keep_if_ && !keep_if_(text)) continue;
                      read.push_back(std::move(text));
                    }
                    if (!read.empty()) kept_.hand_over(read);
                  });
  }
  ~log_sink() {
    thread_.stop();
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  const std::string& path() const { return path_; }
  std::vector<std::string> lines() const {
    return kept_.look([](const std::vector<std::string>& lines) { return lines; });
  }
  // The lines `match` accepts, looked at where they are kept (no copy).
  int count_if(const std::function<bool(const std::string&)>& match) const {
    return kept_.look([&](const std::vector<std::string>& lines) {
      int n = 0;
      for (const std::string& l : lines) n += match(l) ? 1 : 0;
      return n;
    });
  }
  int count(const std::string& part) const {
    return count_if([&](const std::string& l) { return l.find(part) != std::string::npos; });
  }
  bool wait_for(const std::string& part, int at_least, std::chrono::milliseconds timeout) const {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      if (count(part) >= at_least) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return count(part) >= at_least;
  }
  std::string all() const {
    std::string out;
    for (const std::string& l : lines()) out += l + "\n";
    return out;
  }

 private:
  std::string path_;
  bool keep_;
  std::function<bool(const std::string&)> keep_if_;
  int fd_ = -1;
  kept_lines kept_;
  poll_thread thread_;
};

// One end of a veth pair: the network namespace it lies in, its
// interface's name and its addresses with their prefix lengths (an address
// with a colon is IPv6, given without duplicate address detection so that it
// is usable at once).
struct veth_end {
  // For the first end: a named namespace (ip netns), or "" for the one the
  // commands run in. For the second: a named namespace, a process id (its
  // namespace, which then gives its end addresses itself: none here), or ""
  // for the first end's.
  std::string ns;
  std::string link;
  std::vector<std::string> addresses;
};

// The commands, joined by "&&" for `sh -c` or std::system, that join two
// network namespaces with a veth pair: the pair made, each end given its
// addresses and brought up, and the loopback of each named namespace brought
// up. `ip` is the program to run (a path where PATH is not to be relied on).
// Every test and benchmark that needs a pair of namespaces makes it so.
inline std::string veth_pair_commands(const veth_end& a, const veth_end& b, const std::string& ip = "ip") {
  const auto in = [&](const std::string& ns) { return ns.empty() ? ip : ip + " -n " + ns; };
  const bool b_by_pid = !b.ns.empty() && b.ns.find_first_not_of("0123456789") == std::string::npos;
  std::string commands = in(a.ns) + " link add " + a.link + " type veth peer name " + b.link;
  if (!b.ns.empty()) commands += " netns " + b.ns;
  const auto configure = [&](const std::string& ns, const veth_end& end) {
    for (const std::string& address : end.addresses) {
      const bool six = address.find(':') != std::string::npos;
      commands += " && " + in(ns) + (six ? " -6" : "") + " addr add " + address + " dev " + end.link +
                  (six ? " nodad" : "");
    }
    commands += " && " + in(ns) + " link set " + end.link + " up";
    if (!ns.empty()) commands += " && " + in(ns) + " link set lo up";
  };
  configure(a.ns, a);
  if (!b_by_pid) configure(b.ns.empty() ? a.ns : b.ns, b);
  return commands;
}

// Starts `argv` (argv[0] the program's path) as root in the network
// namespace at `ns_path` and a mount namespace of its own, whose /dev holds
// only /dev/null and, at /dev/log, the sink `log`. The child dies with
// the caller. Returns its pid (or -1).
inline pid_t start_in_namespace(const std::string& ns_path, const std::vector<std::string>& argv,
                                const log_sink& log) {
  std::vector<char*> args;
  std::vector<std::string> copies = argv;
  for (std::string& a : copies) args.push_back(a.data());
  args.push_back(nullptr);
  const std::string sink = log.path();
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child != 0) return child;
  // Only system calls from here: this is a copy of a threaded process.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(119);
  const int fd = ::open(ns_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0 || ::unshare(CLONE_NEWNS) != 0 ||
      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("quorlix-dev", "/dev", "tmpfs", 0, "mode=0755") != 0 ||
      ::mknod("/dev/null", S_IFCHR | 0666, makedev(1, 3)) != 0)
    ::_exit(120);
  const int log_file = ::open("/dev/log", O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  if (log_file < 0 || ::mount(sink.c_str(), "/dev/log", nullptr, MS_BIND, nullptr) != 0) ::_exit(121);
  ::close(log_file);
  ::execv(args[0], args.data());
  ::_exit(127);
}

// Moves the calling thread into a mount namespace of its own whose /dev
// holds only the devices a program of ours opens and, as /dev/log, the
// log sink at `sink` (what the programs it starts send to syslog): the
// machine's system log never sees them. False when it cannot.
inline bool private_dev_with_log(const std::string& sink) {
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("quorlix-dev", "/dev", "tmpfs", 0, "mode=0755") != 0)
    return false;
  const struct {
    const char* path;
    unsigned minor;
  } devices[] = {{"/dev/null", 3}, {"/dev/zero", 5}, {"/dev/full", 7}, {"/dev/random", 8}, {"/dev/urandom", 9}};
  for (const auto& d : devices)
    if (::mknod(d.path, S_IFCHR | 0666, makedev(1, d.minor)) != 0) return false;
  if (::symlink("/proc/self/fd", "/dev/fd") != 0) return false;
  const int log_file = ::open("/dev/log", O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  if (log_file < 0) return false;
  ::close(log_file);
  return ::mount(sink.c_str(), "/dev/log", nullptr, MS_BIND, nullptr) == 0;
}

}  // namespace netns_sandbox

#endif  // NETNS_SANDBOX_NETNS_SANDBOX_H
