// What the tests against the real netfilter firewall share: a network and
// mount namespace of their own on a thread, the legacy front end put in
// the system's place, a peer namespace with servers, and connections made
// as a given user. Needs root.
#pragma once

#include <gtest/gtest.h>
#include <netns_sandbox/netns_sandbox.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace platformfirewall {

inline bool executable(const char* path) { return access(path, X_OK) == 0; }

inline std::string capture(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buffer[4096];
    std::size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
    pclose(p);
  }
  return out;
}

// Runs one named step of a test against the real firewall: an error the
// firewall raises (a time-out too) fails that step, by its name, and the
// test goes on.
inline void step(const std::string& name, const std::function<void()>& body) {
  try {
    body();
  } catch (const std::exception& e) {
    ADD_FAILURE() << name << ": " << e.what();
  }
}

// Runs `body` on a thread of its own in fresh network and mount
// namespaces, where /etc/protocols and /etc/services are empty, as on a
// minimal system. Returns why it cannot, or "". What it raises fails the
// test, never ends the test program.
inline std::string in_sandbox(const std::function<void()>& body) {
  std::string skip;
  std::thread worker([&] {
    if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
      skip = "cannot create network and mount namespaces (needs root)";
      return;
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      skip = "cannot make the mount namespace private";
      return;
    }
    char empty[] = "/tmp/quorlix-fw-empty-XXXXXX";
    const int fd = mkstemp(empty);
    if (fd >= 0) close(fd);
    for (const char* database : {"/etc/protocols", "/etc/services"})
      if (access(database, F_OK) == 0) mount(empty, database, nullptr, MS_BIND, nullptr);
    step("the test in its namespace", body);
    unlink(empty);
  });
  worker.join();
  return skip;
}

// In a sandbox: the legacy front end of both families in place of the
// system's (the programs are links to one multi-call program, which tells
// them apart by the name they are started with). False when it is not
// installed.
inline bool use_legacy_front_ends() {
  for (const char* family : {"iptables", "ip6tables"}) {
    const std::string multi = std::string("/usr/sbin/") + family + "-legacy";
    if (!executable(multi.c_str())) return false;
    for (const char* suffix : {"", "-save", "-restore"}) {
      const std::string program = std::string("/usr/sbin/") + family + suffix;
      if (mount(multi.c_str(), program.c_str(), nullptr, MS_BIND, nullptr) != 0) return false;
    }
  }
  return capture("iptables --version").find("legacy") != std::string::npos;
}

// Rules of the chains named after `base` that stand twice in the rule set
// of either family: two changes that each added what the other did.
inline std::string doubled_rules(const std::string& base) {
  std::string out;
  for (const char* save : {"iptables-save", "ip6tables-save"}) {
    std::istringstream lines(capture(std::string(save) + " 2>/dev/null"));
    std::map<std::string, int> seen;
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("*", 0) == 0) seen.clear();
      if (line.find(base + "-") != std::string::npos && line.rfind("-A ", 0) == 0 && ++seen[line] == 2)
        out += std::string("  ") + save + ": " + line + "\n";
    }
  }
  return out;
}

// The front end a case runs with, a case of its own each: the system's
// (nf_tables, read chain by chain) or the legacy one (whole tables), put
// in its place. Instantiate with ::testing::Values(false, true) and
// front_end_name.
class front_end_case : public ::testing::TestWithParam<bool> {
 protected:
  bool legacy() const { return GetParam(); }
  // Runs `body` in a sandbox (in_sandbox) with the case's front end of
  // both families in place and the loopback up; with `ipv6`, only where
  // the namespace has IPv6. Returns why it cannot (a skip), or "".
  std::string in_front_end_sandbox(const std::function<void()>& body, bool ipv6 = true) const {
    if (geteuid() != 0) return "needs root to create network namespaces";
    if (!executable("/usr/sbin/iptables") || !executable("/usr/sbin/ip6tables"))
      return "no iptables and ip6tables front ends are installed";
    if (legacy() && (!executable("/usr/sbin/iptables-legacy") || !executable("/usr/sbin/ip6tables-legacy")))
      return "no legacy front end is installed";
    std::string cannot;
    const std::string skip = in_sandbox([&] {
      if (legacy() && !use_legacy_front_ends()) {
        cannot = "the legacy front end cannot be put in place";
      } else if (std::system("ip link set lo up") != 0 || (ipv6 && access("/proc/net/if_inet6", F_OK) != 0)) {
        cannot = "this kernel has no IPv6";
      } else {
        body();
      }
    });
    return skip.empty() ? cannot : skip;
  }
};

inline std::string front_end_name(const ::testing::TestParamInfo<bool>& info) {
  return info.param ? "Legacy" : "System";
}

// A TCP socket of `uid` (the owner netfilter sees), of the family of
// `address`, connecting to [address]:port without waiting, or -1.
inline int connecting_socket(uid_t uid, const std::string& address, std::uint16_t port) {
  const bool ipv6 = address.find(':') != std::string::npos;
  int s = -1;
  // Made under the user's file-system uid, which the socket keeps.
  std::thread([&] {
    ::syscall(SYS_setfsuid, uid);
    s = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ::syscall(SYS_setfsuid, 0);
  }).join();
  sockaddr_storage to{};
  socklen_t length = 0;
  if (ipv6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&to);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    length = sizeof *a;
    if (::inet_pton(AF_INET6, address.c_str(), &a->sin6_addr) != 1) length = 0;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&to);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    length = sizeof *a;
    if (::inet_pton(AF_INET, address.c_str(), &a->sin_addr) != 1) length = 0;
  }
  if (s < 0 || length == 0 ||
      (::connect(s, reinterpret_cast<sockaddr*>(&to), length) != 0 && errno != EINPROGRESS)) {
    if (s >= 0) ::close(s);
    return -1;
  }
  return s;
}

// How a connection of `uid` to [address]:port goes: 'c' connected, 'r'
// refused (a reset), 'w' no answer, once `no_answer_coming` tells that its
// SYN went where nothing answers it; 'e' anything else, or no outcome
// within a minute.
inline char attempt(uid_t uid, const std::string& address, std::uint16_t port,
                    const std::function<bool()>& no_answer_coming = [] { return false; }) {
  const int s = connecting_socket(uid, address, port);
  if (s < 0) return 'e';
  char outcome = 'e';
  const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{s, POLLOUT, 0};
    if (::poll(&p, 1, 20) > 0) {
      int error = 0;
      socklen_t length = sizeof error;
      ::getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &length);
      outcome = error == 0 ? 'c' : error == ECONNREFUSED ? 'r' : 'e';
      break;
    }
    if (no_answer_coming()) {
      outcome = 'w';
      break;
    }
  }
  ::close(s);
  return outcome;
}

// A network namespace beside the caller's, across a veth pair ("qpeer" on
// this side: 10.53.0.1/24 and fd53::1/64; the peer 10.53.0.2 and fd53::2),
// whose servers listen on `ports` over both families, on a thread of their
// own in that namespace, and count the connections they accept.
class peer_namespace {
 public:
  explicit peer_namespace(const std::vector<std::uint16_t>& ports) {
    if (::pipe2(wake_, O_CLOEXEC) != 0) return;
    server_ = std::thread([this, ports] { serve(ports); });
    // The server's thread has a namespace of its own (a thread id names it
    // as a process id would): linked to this one from here.
    if (wait_past(starting) == unshared)
      told(std::system(netns_sandbox::veth_pair_commands({"", "qpeer", {"10.53.0.1/24", "fd53::1/64"}},
                                                         {std::to_string(tid_), "qpeer-b", {}})
                           .c_str()) == 0
               ? linked
               : failed);
    wait_past(linked);
  }
  ~peer_namespace() {
    if (server_.joinable()) {
      (void)!::write(wake_[1], "x", 1);
      server_.join();
    }
    for (const int fd : wake_)
      if (fd >= 0) ::close(fd);
  }
  peer_namespace(const peer_namespace&) = delete;
  peer_namespace& operator=(const peer_namespace&) = delete;

  bool ready() const { return state_ == serving; }
  // The connections accepted so far, once at least `at_least` were (or a
  // minute passed).
  int accepted(int at_least) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, std::chrono::minutes(1), [&] { return count_ >= at_least; });
    return count_;
  }

 private:
  enum { starting, unshared, linked, serving, failed };

  void told(int state) {
    std::lock_guard<std::mutex> lock(mutex_);
    state_ = state;
    changed_.notify_all();
  }

  int wait_past(int state) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return state_ > state; });
    return state_;
  }

  void serve(const std::vector<std::uint16_t>& ports) {
    if (::unshare(CLONE_NEWNET) != 0) return told(failed);
    tid_ = static_cast<pid_t>(::syscall(SYS_gettid));
    told(unshared);
    if (wait_past(unshared) != linked ||
        std::system("ip link set lo up && ip addr add 10.53.0.2/24 dev qpeer-b && "
                    "ip -6 addr add fd53::2/64 dev qpeer-b nodad && ip link set qpeer-b up") != 0)
      return told(failed);
    std::vector<pollfd> listening{{wake_[0], POLLIN, 0}};
    for (const std::uint16_t port : ports)
      for (const bool ipv6 : {false, true}) {
        const int s = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        sockaddr_storage at{};
        socklen_t length = sizeof(sockaddr_in);
        if (ipv6) {
          ::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
          auto* a = reinterpret_cast<sockaddr_in6*>(&at);
          a->sin6_family = AF_INET6;
          a->sin6_port = htons(port);
          length = sizeof *a;
        } else {
          auto* a = reinterpret_cast<sockaddr_in*>(&at);
          a->sin_family = AF_INET;
          a->sin_port = htons(port);
        }
        listening.push_back({s, POLLIN, 0});
        if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&at), length) != 0 || ::listen(s, 64) != 0)
          return told(failed);
      }
    told(serving);
    for (;;) {
      if (::poll(listening.data(), listening.size(), -1) <= 0) continue;
      if (listening[0].revents != 0) break;
      for (std::size_t i = 1; i < listening.size(); ++i) {
        if ((listening[i].revents & POLLIN) == 0) continue;
        const int c = ::accept(listening[i].fd, nullptr, nullptr);
        if (c < 0) continue;
        ::close(c);
        std::lock_guard<std::mutex> lock(mutex_);
        ++count_;
        changed_.notify_all();
      }
    }
    for (std::size_t i = 1; i < listening.size(); ++i) ::close(listening[i].fd);
  }

  int wake_[2] = {-1, -1};
  std::thread server_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int state_ = starting;
  int count_ = 0;
  pid_t tid_ = 0;
};

}  // namespace platformfirewall
