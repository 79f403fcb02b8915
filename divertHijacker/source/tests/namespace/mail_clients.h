// Mail clients the restart tests run as a user inside the client namespace
// of redirector_sandbox.h: a session held open across a step, and new
// connections made one after the other all through it.
#pragma once

#include "redirector_sandbox.h"

namespace redir_sandbox {

// A mail session a user holds open across a step: connected and greeted
// before it, "QUIT" after it. Its client port names it in the log: each
// session has one of its own, below the ports the kernel hands out, so no
// earlier connection of the test's that a step cut short had it (unless
// `port` names the one to take).
class held_session {
 public:
  held_session(const std::string& ns, uid_t uid, std::uint32_t address, const std::string& greeting,
               std::uint16_t port = 0) {
    static std::atomic<unsigned> sessions{0};
    const auto own_port = port != 0 ? port : static_cast<std::uint16_t>(20000 + sessions++ % 10000);
    if (::pipe2(to_child_, O_CLOEXEC) != 0 || ::pipe2(from_child_, O_CLOEXEC) != 0) return;
    child_ = fork_as(ns, uid, [&] {
      // Of the test's descriptors only its own pipe ends: a copy of another
      // session's engine end would keep that end open when the engine
      // closes it.
      const unsigned low = static_cast<unsigned>(std::min(to_child_[0], from_child_[1]));
      const unsigned high = static_cast<unsigned>(std::max(to_child_[0], from_child_[1]));
      ::close_range(3, low - 1, 0);
      ::close_range(low + 1, high - 1, 0);
      ::close_range(high + 1, ~0U, 0);
      const int s = connect_to(address, 25, 5000, 0, own_port);
      char buffer[256] = {};
      const ssize_t n = s >= 0 ? ::recv(s, buffer, sizeof buffer - 1, 0) : -1;
      sockaddr_in local{};
      socklen_t length = sizeof local;
      if (s >= 0) ::getsockname(s, reinterpret_cast<sockaddr*>(&local), &length);
      unsigned char hello[3] = {
          static_cast<unsigned char>(n <= 0 ? 'f' : std::strncmp(buffer, greeting.c_str(), greeting.size()) == 0 ? 'e' : 'o'),
          static_cast<unsigned char>(ntohs(local.sin_port) >> 8), static_cast<unsigned char>(ntohs(local.sin_port) & 0xff)};
      if (::write(from_child_[1], hello, sizeof hello) != sizeof hello) return 1;
      char go = 0;
      if (::read(to_child_[0], &go, 1) != 1 || hello[0] == 'f') return 0;
      // 'a': answered and closed by the engine; 'r': reset; 'c': closed
      // without an answer; 't': nothing within the time-out.
      char outcome = 't';
      if (::send(s, "QUIT\r\n", 6, MSG_NOSIGNAL) != 6) {
        outcome = errno == ECONNRESET ? 'r' : 's';
      } else {
        const ssize_t answer = ::recv(s, buffer, sizeof buffer, 0);
        if (answer > 0)
          outcome = std::strncmp(buffer, "221 bye", 7) == 0 && ::recv(s, buffer, sizeof buffer, 0) == 0 ? 'a' : 'o';
        else if (answer == 0)
          outcome = 'c';
        else if (errno == ECONNRESET)
          outcome = 'r';
      }
      return ::write(from_child_[1], &outcome, 1) == 1 ? 0 : 1;
    });
    ::close(to_child_[0]);
    ::close(from_child_[1]);
    to_child_[0] = from_child_[1] = -1;
    unsigned char hello[3] = {'?', 0, 0};
    if (read_all(hello, sizeof hello)) {
      opened_ = static_cast<char>(hello[0]);
      port_ = static_cast<std::uint16_t>(hello[1] << 8 | hello[2]);
    }
  }
  ~held_session() {
    if (child_ > 0) {
      ::kill(child_, SIGKILL);
      ::waitpid(child_, nullptr, 0);
    }
    for (int fd : {to_child_[0], to_child_[1], from_child_[0], from_child_[1]})
      if (fd >= 0) ::close(fd);
  }
  held_session(const held_session&) = delete;
  held_session& operator=(const held_session&) = delete;

  // 'e': greeted by the engine expected, 'o': by another, 'f': failed.
  char opened() const { return opened_; }
  std::uint16_t port() const { return port_; }
  char quit() {
    if (::write(to_child_[1], "q", 1) != 1) return '?';
    unsigned char outcome = '?';
    return read_all(&outcome, 1) ? static_cast<char>(outcome) : '?';
  }

 private:
  bool read_all(unsigned char* out, std::size_t size) {
    std::size_t got = 0;
    while (got < size) {
      pollfd p{from_child_[0], POLLIN, 0};
      if (::poll(&p, 1, 20000) <= 0) return false;
      const ssize_t n = ::read(from_child_[0], out + got, size - got);
      if (n <= 0) return false;
      got += static_cast<std::size_t>(n);
    }
    return true;
  }
  pid_t child_ = -1;
  int to_child_[2] = {-1, -1};
  int from_child_[2] = {-1, -1};
  char opened_ = '?';
  std::uint16_t port_ = 0;
};

// New connections of one user, one after the other, from its start until
// finish() (one at least): each connects (waiting as long as a client would for a SYN
// that is not answered at once) and reads the greeting. Counts those
// greeted by the expected engine, by anything else, and the failed ones.
class steady_client {
 public:
  struct counts {
    int expected = 0, other = 0, failed = 0;
  };
  steady_client(const std::string& ns, uid_t uid, std::uint32_t address, const std::string& greeting) {
    int stop_pipe[2], report[2];
    if (::pipe2(stop_pipe, O_CLOEXEC) != 0 || ::pipe2(report, O_CLOEXEC) != 0) return;
    child_ = fork_as(ns, uid, [&] {
      int c[3] = {0, 0, 0};
      for (bool first = true;; first = false) {
        pollfd p{stop_pipe[0], POLLIN, 0};
        // A connection every few milliseconds: back to back, the clients
        // of a test would take the processor from what they test.
        if (!first && ::poll(&p, 1, 5) != 0) break;
        const int s = connect_to(address, 25, 30000);
        // The engine greets at once: a greeting that does not come was
        // lost with a redirector that ended.
        const timeval greeting_time{5, 0};
        if (s >= 0) ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &greeting_time, sizeof greeting_time);
        char buffer[128] = {};
        const ssize_t n = s >= 0 ? ::recv(s, buffer, sizeof buffer - 1, 0) : -1;
        if (s >= 0) ::close(s);
        const bool as_expected = n > 0 && std::strncmp(buffer, greeting.c_str(), greeting.size()) == 0;
        ++c[n <= 0 ? 2 : as_expected ? 0 : 1];
      }
      return ::write(report[1], c, sizeof c) == sizeof c ? 0 : 1;
    });
    ::close(stop_pipe[0]);
    ::close(report[1]);
    stop_ = stop_pipe[1];
    report_ = report[0];
  }
  ~steady_client() {
    if (child_ > 0) {
      ::kill(child_, SIGKILL);
      ::waitpid(child_, nullptr, 0);
    }
    for (int fd : {stop_, report_})
      if (fd >= 0) ::close(fd);
  }
  steady_client(const steady_client&) = delete;
  steady_client& operator=(const steady_client&) = delete;

  // Ends the run after the connection under way; failed counts 1 more
  // when no report came.
  counts finish() {
    // A byte, not the pipe's end: the other children the test forks hold
    // copies of its writing end.
    (void)!::write(stop_, "s", 1);
    int c[3] = {0, 0, 1};
    std::size_t got = 0;
    while (got < sizeof c) {
      pollfd p{report_, POLLIN, 0};
      if (::poll(&p, 1, 60000) <= 0) break;
      const ssize_t n = ::read(report_, reinterpret_cast<char*>(c) + got, sizeof c - got);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (got != sizeof c) c[2] = 1;
    ::waitpid(child_, nullptr, 0);
    child_ = -1;
    return {c[0], c[1], c[2]};
  }

 private:
  pid_t child_ = -1;
  int stop_ = -1;
  int report_ = -1;
};

}  // namespace redir_sandbox
