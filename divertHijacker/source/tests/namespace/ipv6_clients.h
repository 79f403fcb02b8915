// IPv6 beside the IPv4 of a test's namespace pair (redirector_sandbox.h):
// the pair's IPv6 addresses, a real server there, and a mail client that
// tries the server's IPv6 address first, as mail programs do.
#pragma once

#include "redirector_sandbox.h"

#include <arpa/inet.h>
#include <netinet/in.h>

namespace redir_sandbox {

inline const char* const kClient6 = "fd00:213::1";
inline const char* const kServer6 = "fd00:213::2";

inline int listen_tcp6(const char* address, std::uint16_t port) {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(port);
  ::inet_pton(AF_INET6, address, &a.sin6_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One connection of `uid` as a mail client makes it: to the server's IPv6
// address first and, when that is refused, to its IPv4 address `fallback`
// (none: 0). What greeted it: 'e' the engine, '6' the real server over
// IPv6, '4' over IPv4; 'r' refused with no address left; 'x' anything else
// (no answer within the time-out, another greeting).
inline char mail_client(const std::string& ns, uid_t uid, std::uint32_t fallback) {
  const pid_t child = fork_as(ns, uid, [&] {
    int s = ::socket(AF_INET6, SOCK_STREAM, 0);
    const timeval limit{20, 0};
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_port = htons(25);
    ::inet_pton(AF_INET6, kServer6, &to.sin6_addr);
    bool over_ipv6 = true;
    if (::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      ::close(s);
      if (errno != ECONNREFUSED) return static_cast<int>('x');
      if (fallback == 0) return static_cast<int>('r');
      s = connect_to(fallback, 25, 20000);
      over_ipv6 = false;
      if (s < 0) return static_cast<int>(errno == ECONNREFUSED ? 'r' : 'x');
    }
    char greeting[64] = {};
    const ssize_t n = ::recv(s, greeting, sizeof greeting - 1, 0);
    ::close(s);
    if (n > 0 && std::strncmp(greeting, "220 engine", 10) == 0) return static_cast<int>('e');
    if (n > 0 && std::strncmp(greeting, "220 real server", 15) == 0) return static_cast<int>(over_ipv6 ? '6' : '4');
    return static_cast<int>('x');
  });
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return '?';
  return static_cast<char>(WEXITSTATUS(status));
}

// Gives the pair's link its IPv6 addresses and counts every packet that
// reaches port 25 of the server over IPv6 (server6_packets). Empty when
// done; else why not (no IPv6 front end, or no IPv6 in this kernel).
inline std::string add_ipv6(const std::string& client_ns, const std::string& server_ns) {
  if (!run_ok("/usr/sbin/ip6tables --version")) return "no ip6tables front end is installed";
  const std::string veth = "qx" + std::to_string(::getpid());
  const std::string setup = "ip -n " + client_ns + " -6 addr add " + kClient6 + "/64 dev " + veth + "a nodad && ip -n " +
                            server_ns + " -6 addr add " + kServer6 + "/64 dev " + veth + "b nodad";
  if (!run_ok("ip netns exec " + client_ns + " test -e /proc/net/if_inet6") || !run_ok(setup))
    return "this kernel has no IPv6: " + run_output(setup);
  if (!run_ok("ip netns exec " + server_ns + " ip6tables -w -A INPUT -p tcp --dport 25"))
    return "cannot count the server's IPv6 packets";
  return "";
}

// Packets that reached port 25 of the server over IPv6 (add_ipv6).
inline long server6_packets(const std::string& server_ns) {
  std::istringstream lines(run_output("ip netns exec " + server_ns + " ip6tables -w -L INPUT -v -x -n"));
  std::string line;
  std::getline(lines, line);
  std::getline(lines, line);
  return std::getline(lines, line) ? std::strtol(line.c_str(), nullptr, 10) : -1;
}

}  // namespace redir_sandbox
