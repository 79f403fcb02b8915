// The redirector's steps: a mail server behind a veth, a client's first
// line as a given user, the bootstrap as the unit starts it (with the
// unit's rights), and the diversion of a user's connection into the
// engine's port.
#ifndef PACKAGING_LIFECYCLE_REDIRECTOR_H
#define PACKAGING_LIFECYCLE_REDIRECTOR_H

#include <engine_double/hijack_double.h>
#include <netns_sandbox/netns_sandbox.h>
#include <platformprocess/process.h>

#include "lifecycle_run.h"
#include "lifecycle_sandbox.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace lifecycle {

using namespace std::chrono_literals;

// The mail server of the redirector steps: 10.214.1.2, behind a veth from
// 10.214.1.1.
constexpr std::uint32_t kMailServer = 0x0ad60102;

using netns_sandbox::greeter;
using netns_sandbox::listen_tcp;

// A client's connection: as `uid`, to `address` (IPv4 or IPv6) port
// `port`, from the network namespace at `network` (empty: this process's);
// connecting and reading each wait up to `wait`.
struct client_call {
  uid_t uid = 0;
  std::string address;
  std::uint16_t port = 25;
  std::string network;
  std::chrono::seconds wait{5};
};

// What the client reads first; when nothing is read, what failed
// ("connect: Connection refused"). In a child, with its own ids.
inline std::string greeting(const client_call& c) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return "pipe failed";
  sockaddr_storage a{};
  socklen_t size = sizeof(sockaddr_in);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&a);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&a);
  if (::inet_pton(AF_INET, c.address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(c.port);
  } else if (::inet_pton(AF_INET6, c.address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(c.port);
    size = sizeof(sockaddr_in6);
  } else {
    return "not an address: " + c.address;
  }
  const int network = c.network.empty() ? -1 : ::open(c.network.c_str(), O_RDONLY | O_CLOEXEC);
  const pid_t child = ::fork();
  if (child == 0) {
    const auto tell = [&](const char* what) {
      const std::string text = std::string(what) + ": " + std::strerror(errno);
      if (::write(pipe_fds[1], text.data(), text.size()) < 0) ::_exit(1);
      ::_exit(0);
    };
    if (!c.network.empty() && (network < 0 || ::setns(network, CLONE_NEWNET) != 0)) tell("entering the network");
    if (::setgroups(0, nullptr) != 0 || ::setgid(c.uid) != 0 || ::setuid(c.uid) != 0) tell("taking the user's ids");
    const int s = ::socket(a.ss_family, SOCK_STREAM, 0);
    const timeval tv{static_cast<time_t>(c.wait.count()), 0};
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), size) != 0) tell("connect");
    char buffer[128] = {};
    const ssize_t n = ::recv(s, buffer, sizeof buffer - 1, 0);
    if (n <= 0) tell("recv");
    if (::write(pipe_fds[1], buffer, static_cast<std::size_t>(n)) != n) ::_exit(1);
    ::_exit(0);
  }
  if (network >= 0) ::close(network);
  ::close(pipe_fds[1]);
  std::string out;
  char buffer[128];
  ssize_t n;
  while ((n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  ::waitpid(child, nullptr, 0);
  return out;
}

// What a client running as uid reads first from address:port, in this
// network namespace.
inline std::string greeting_as(uid_t uid, std::uint32_t address, std::uint16_t port) {
  const in_addr a{htonl(address)};
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a, text, sizeof text);
  client_call c;
  c.uid = uid;
  c.address = text;
  c.port = port;
  return greeting(c);
}

// Whether iptables and NFQUEUE are there for the redirector.
inline bool has_netfilter() {
  return run("/usr/sbin/iptables", {"--version"}).success() && exists("/proc/net/netfilter/nfnetlink_queue");
}

// A mail server at kMailServer port 25 ("220 real server"), in a network
// namespace of its own behind a veth.
inline std::unique_ptr<greeter> start_mail_server() {
  // A mail server in a network namespace of its own, behind a veth.
  const std::string server_ns = "qxlc-srv";
  EXPECT_TRUE(run("/usr/sbin/ip", {"netns", "add", server_ns}).success());
  EXPECT_TRUE(run("/bin/sh", {"-c", netns_sandbox::veth_pair_commands({"", "qxlca", {"10.214.1.1/24"}},
                                                                      {server_ns, "qxlcb", {"10.214.1.2/24"}},
                                                                      "/usr/sbin/ip")})
                  .success());
  std::unique_ptr<greeter> server;
  netns_sandbox::in_namespace("/run/netns/" + server_ns, 0, [&] {
    server = std::make_unique<greeter>(listen_tcp(kMailServer, 25), "220 real server");
  });
  return server;
}

// The value of `key` in the installed unit (the first line that sets it);
// empty when no line does.
inline std::string unit_setting(const std::string& key) {
  std::istringstream lines(read_file(quorlix::build::systemd_unit_file));
  for (std::string line; std::getline(lines, line);)
    if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
  return std::string();
}

// The unit's file system, made by a shell in a mount namespace of its own
// as systemd makes it for ProtectSystem=strict with ReadWritePaths=/run,
// StateDirectory=quorlix (StateDirectoryMode=0700), ProtectHome=read-only,
// PrivateTmp=yes, ProtectKernelTunables=yes and ProtectControlGroups=yes:
// every mount read-only but /proc, /dev, /run and the state folder,
// /proc/sys read-only too, and /tmp and /var/tmp empty and its own; then
// the command given after the script.
constexpr char kUnitFileSystem[] = R"(set -e
mount --bind /run /run
mkdir -p -m 0700 /var/lib/quorlix
mount --bind /var/lib/quorlix /var/lib/quorlix
awk '{print $5}' /proc/self/mountinfo | sort -u | while read -r point; do
  case "$point" in /proc|/proc/*|/dev|/dev/*|/run|/run/*|/var/lib/quorlix) continue ;; esac
  mount -o remount,bind,ro "$point"
done
mount --bind /proc/sys /proc/sys
mount -o remount,bind,ro /proc/sys
mount -t tmpfs -o mode=1777 private-tmp /tmp
mount -t tmpfs -o mode=1777 private-tmp /var/tmp
exec "$@")";

// A child waited on from its start, as the shell or init that started a
// daemon reaps it: once it ends it leaves the process table, so a package
// script that stops it by its name sees it go.
class reaped_child {
 public:
  explicit reaped_child(pid_t pid)
      : pid_(pid), ended_(std::async(std::launch::async, [pid] {
          int raw = 0;
          while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
          }
          return raw;
        })) {}
  reaped_child(reaped_child&&) = default;
  ~reaped_child() {
    if (ended_.valid()) (void)wait(std::chrono::milliseconds(0));
  }

  pid_t pid() const { return pid_; }

  // How it ended; killed where it has not ended within `timeout`.
  platformprocess::exit_status wait(std::chrono::milliseconds timeout) {
    platformprocess::exit_status s;
    if (ended_.wait_for(timeout) != std::future_status::ready) {
      ::kill(pid_, SIGKILL);
      s.timed_out = true;
    }
    const int raw = ended_.get();
    s.exited = WIFEXITED(raw);
    s.code = WIFEXITED(raw) ? WEXITSTATUS(raw) : 0;
    s.signal = WIFSIGNALED(raw) ? WTERMSIG(raw) : 0;
    return s;
  }

 private:
  pid_t pid_;
  std::future<int> ended_;
};

// quorlix-redir-bs as the unit starts it, with the unit's rights: only the
// capabilities of its bounding set, no new privileges (setpriv does for it
// what systemd does for the unit), and the unit's file system
// (kUnitFileSystem); its output goes to <scratch>/bootstrap.out.
inline reaped_child start_bootstrap(const sandbox& box) {
  std::istringstream words(unit_setting("ExecStart"));
  std::string program, word;
  std::vector<std::string> command;
  words >> program;
  while (words >> word) command.push_back(word);

  std::string bounding = "-all";
  std::istringstream capabilities(unit_setting("CapabilityBoundingSet"));
  for (std::string name; capabilities >> name;) {
    EXPECT_EQ(name.rfind("CAP_", 0), 0u) << "not a capability in the unit's bounding set: " << name;
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    bounding += ",+" + name.substr(4);
  }
  EXPECT_NE(bounding, "-all") << "the unit names no capability bounding set";
  EXPECT_EQ(unit_setting("NoNewPrivileges"), "yes");
  const std::pair<const char*, const char*> file_system[] = {
      {"ProtectSystem", "strict"},         {"ReadWritePaths", "/run"},         {"ProtectHome", "read-only"},
      {"PrivateTmp", "yes"},               {"ProtectKernelTunables", "yes"}, {"ProtectControlGroups", "yes"},
      {"StateDirectory", "quorlix"},       {"StateDirectoryMode", "0700"}};
  for (const auto& [key, value] : file_system)
    EXPECT_EQ(unit_setting(key), value) << "the unit's file system is no longer the one this test makes";
  std::vector<std::string> arguments = {"--mount", "--propagation", "private", "--", "/bin/sh", "-c", kUnitFileSystem, "sh",
                                        "/usr/bin/setpriv", "--bounding-set", bounding, "--inh-caps", "-all",
                                        "--no-new-privs", "--", program};
  arguments.insert(arguments.end(), command.begin(), command.end());

  platformprocess::spawn_options o;
  o.clean = platformprocess::clean_state::always;
  o.no_input = true;
  o.output_fd = ::open((box.scratch() + "/bootstrap.out").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  return reaped_child(platformprocess::spawn("/usr/bin/unshare", arguments, o));
}

// The redirector as the unit starts it diverts the user's connection to a
// mail server into the engine's port.
inline void divert_mail_connection(const sandbox& box, const account& a) {
  if (!has_netfilter()) {
    skipped_step() = "the redirector step: no iptables or no NFQUEUE in this kernel";
    return;
  }
  const std::uint32_t server_address = kMailServer;
  const std::unique_ptr<greeter> server = start_mail_server();
  ASSERT_TRUE(server);
  ASSERT_EQ(greeting_as(a.uid, server_address, 25).substr(0, 15), "220 real server") << "the server is not reachable";

  // The engine's side, as the engine makes it at its first start: its
  // hijack port and its mail port (the user's own sockets: the redirector
  // diverts only to ports the user holds) and its key in the user's file.
  const std::string key = "lifecycle-redirector-key-0123456";
  ::syscall(SYS_setfsuid, a.uid);
  engine_double::HijackDouble hijack(key);
  greeter engine(listen_tcp(0x7f000001, 0), "220 engine");
  ::syscall(SYS_setfsuid, 0);
  hijack.setDefaultReply(std::to_string(engine.port()));
  const std::string config = a.home + "/.quorlix/quorlix.conf";
  std::string text = read_file(config);
  const auto at = text.find("TR_ADDRESS_TO_LISTEN=");
  text.replace(at, text.find('\n', at) - at, "TR_ADDRESS_TO_LISTEN=127.0.0.1:" + std::to_string(hijack.port()));
  text = "TR_REDIRECTOR_KEY=" + key + "\n" + text;
  write_file(config, text, 0600);
  ASSERT_EQ(::chown(config.c_str(), a.uid, a.gid), 0) << config << ": " << std::strerror(errno);

  reaped_child bootstrap = start_bootstrap(box);

  const bool diverted = wait_until([&] { return greeting_as(a.uid, server_address, 25).rfind("220 engine", 0) == 0; }, 30s);
  EXPECT_TRUE(diverted) << "--- bootstrap:\n" << read_file(box.scratch() + "/bootstrap.out");
  if (diverted) {
    ASSERT_FALSE(hijack.requests().empty());
    EXPECT_EQ(hijack.requests().back().serverPort, 25);
    // root's connection is not the user's: it reaches the server.
    EXPECT_EQ(greeting_as(0, server_address, 25).substr(0, 15), "220 real server");
  }
  EXPECT_TRUE(hijack.errors().empty());
  ::kill(bootstrap.pid(), SIGTERM);
  const auto status = bootstrap.wait(40s);
  EXPECT_TRUE(status.success()) << status.describe() << "\n" << read_file(box.scratch() + "/bootstrap.out");
  // A stopped service keeps the user's rules: mail made now waits for the
  // next redirector, it never goes to the server unprotected.
  EXPECT_NE(greeting_as(a.uid, server_address, 25).substr(0, 15), "220 real server");
  // The package's removal takes every rule away (its prerm runs this): the
  // user reaches the server again.
  const std::string redir = box.install_folder() + "/quorlix-redir";
  EXPECT_TRUE(run(redir, {"--remove-all-rules"}).success());
  EXPECT_EQ(greeting_as(a.uid, server_address, 25).substr(0, 15), "220 real server");
}

}  // namespace lifecycle

#endif
