// Many users' engines and mail programs in one network namespace, for the
// tests and the benchmark of the bootstrap with hundreds of users: what a
// crowd of users sees from the moment the service starts.
//
// Each user has an engine of their own (a hijack stand-in, and a mail port
// that greets with the user's name), both listening on 127.0.0.1 as that
// user, and a mail program that tries the real server over and over, one
// try at a time, as that user, until the user's own engine greets it.
// What each try met is kept with the moment it began: refused at once (a reset), greeted by the user's own engine,
// by another user's, or by the real server. One thread serves every mail
// program.
#pragma once

#include <netns_sandbox/netns_sandbox.h>

#include <engine_double/hijack_double.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace netns_sandbox {

class mail_crowd {
 public:
  using clock = std::chrono::steady_clock;

  // A try the real server greeted: when it began, and what it said.
  struct server_try {
    clock::time_point begun;
    std::string said;
  };

  // What one user's mail program met.
  struct timeline {
    std::optional<clock::time_point> refused;    // the first try refused at once
    std::optional<clock::time_point> at_engine;  // the first try the user's own engine greeted
    std::vector<server_try> at_server;           // the tries the real server greeted
    long at_other_engine = 0;                    // tries another user's engine greeted
    long tries = 0;
  };

  // Engines for `uids` in the network namespace at `ns_path`, their hijack
  // stand-ins expecting `key`. `error` says why they could not be made.
  mail_crowd(const std::string& ns_path, const std::vector<uid_t>& uids, std::string key)
      : ns_path_(ns_path), key_(std::move(key)) {
    try {
      const bool entered = in_namespace(ns_path, 0, [&] {
        for (const uid_t uid : uids) {
          engine& e = engines_[uid];
          e.greeting = "220 engine of " + std::to_string(uid);
          // The engine's threads are the user's too: a socket they accept
          // is the user's, as the firewall's owner match sees it.
          ::syscall(SYS_setfsuid, uid);
          e.hijack = std::make_unique<engine_double::HijackDouble>(key_);
          const int fd = listen_tcp(0x7f000001, 0);
          if (fd >= 0) e.mail = std::make_unique<greeter>(fd, e.greeting);
          ::syscall(SYS_setfsuid, 0);
          if (fd < 0) throw std::runtime_error("cannot listen for the engine of " + std::to_string(uid));
          e.hijack->setDefaultReply(std::to_string(e.mail->port()));
        }
      });
      if (!entered) error = "cannot enter " + ns_path;
    } catch (const std::exception& e) {
      error = e.what();
    }
  }
  ~mail_crowd() { stop(); }
  mail_crowd(const mail_crowd&) = delete;
  mail_crowd& operator=(const mail_crowd&) = delete;

  std::string error;

  // The lines of the user's quorlix.conf that name their engine.
  std::string configuration(uid_t uid) const {
    return "TR_ADDRESS_TO_LISTEN=127.0.0.1:" + std::to_string(engines_.at(uid).hijack->port()) +
           "\nLSP_PORTS=25\nTR_REDIRECTOR_KEY=" + key_ + "\n";
  }
  std::size_t hijack_requests(uid_t uid) const { return engines_.at(uid).hijack->requests().size(); }

  // From now on every user tries `address`:25 over and over, one try at a
  // time, `pause` between the end of one and the next, until their own
  // engine has greeted them; a try that neither connects nor is refused
  // within `patience` is given up and begun anew (its SYN waits where
  // nobody takes it).
  void start(std::uint32_t address, std::chrono::milliseconds pause = std::chrono::milliseconds(50),
             std::chrono::milliseconds patience = std::chrono::milliseconds(1000)) {
    stop_ = false;
    thread_ = std::thread([this, address, pause, patience] { loop(address, pause, patience); });
  }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  timeline of(uid_t uid) const {
    const std::lock_guard<std::mutex> hold(mutex_);
    const auto found = timelines_.find(uid);
    return found == timelines_.end() ? timeline{} : found->second;
  }

 private:
  struct engine {
    std::string greeting;
    std::unique_ptr<engine_double::HijackDouble> hijack;
    std::unique_ptr<greeter> mail;
  };
  // One user's try under way.
  struct attempt {
    uid_t uid = 0;
    int fd = -1;
    bool connected = false;
    bool done = false;  // greeted by the user's own engine: no more tries
    clock::time_point begun{}, next{}, give_up{};
    std::string got;
  };

  void begin(attempt& a, std::uint32_t address, std::chrono::milliseconds patience) {
    a.connected = false;
    a.got.clear();
    a.begun = clock::now();
    a.give_up = a.begun + patience;
    ::syscall(SYS_setfsuid, a.uid);
    a.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ::syscall(SYS_setfsuid, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(address);
    to.sin_port = htons(25);
    if (a.fd >= 0 && ::connect(a.fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS) {
      end(a, errno == ECONNREFUSED || errno == ECONNRESET);
    }
  }

  // The try's end: what it met is kept, and the next begins after the pause.
  void end(attempt& a, bool refused, std::chrono::milliseconds pause = std::chrono::milliseconds(0)) {
    if (a.fd >= 0) ::close(a.fd);
    a.fd = -1;
    a.next = clock::now() + pause;
    const std::lock_guard<std::mutex> hold(mutex_);
    timeline& t = timelines_[a.uid];
    ++t.tries;
    if (refused && !t.refused) t.refused = a.begun;
    if (a.got.empty()) return;
    if (a.got.rfind(engines_.at(a.uid).greeting, 0) == 0) {
      if (!t.at_engine) t.at_engine = clock::now();
      a.done = true;
    } else if (a.got.rfind("220 engine", 0) == 0) {
      ++t.at_other_engine;
    } else {
      t.at_server.push_back({a.begun, a.got});
    }
  }

  void loop(std::uint32_t address, std::chrono::milliseconds pause, std::chrono::milliseconds patience) {
    const int ns = ::open(ns_path_.c_str(), O_RDONLY | O_CLOEXEC);
    const bool entered = ns >= 0 && ::setns(ns, CLONE_NEWNET) == 0;
    if (ns >= 0) ::close(ns);
    if (!entered) return;
    std::vector<attempt> tries;
    for (const auto& [uid, e] : engines_) {
      tries.emplace_back();
      tries.back().uid = uid;
    }
    for (attempt& a : tries) begin(a, address, patience);
    std::vector<pollfd> watch;
    while (!stop_) {
      const auto now = clock::now();
      watch.clear();
      for (attempt& a : tries) {
        if (a.fd < 0) {
          if (now >= a.next && !a.done) begin(a, address, patience);
          continue;
        }
        if (now >= a.give_up) {
          end(a, false, pause);
          continue;
        }
        watch.push_back({a.fd, static_cast<short>(a.connected ? POLLIN : POLLOUT), 0});
      }
      (void)::poll(watch.data(), watch.size(), 10);
      std::size_t at = 0;
      for (attempt& a : tries) {
        if (a.fd < 0 || at >= watch.size() || watch[at].fd != a.fd) continue;
        const short events = watch[at++].revents;
        if (events == 0) continue;
        if (!a.connected) {
          int failure = 0;
          socklen_t length = sizeof failure;
          ::getsockopt(a.fd, SOL_SOCKET, SO_ERROR, &failure, &length);
          if (failure != 0) {
            end(a, failure == ECONNREFUSED || failure == ECONNRESET, pause);
            continue;
          }
          a.connected = true;
          continue;
        }
        char buffer[128];
        const ssize_t n = ::recv(a.fd, buffer, sizeof buffer, 0);
        if (n > 0) a.got.append(buffer, static_cast<std::size_t>(n));
        if (n <= 0 || a.got.find('\n') != std::string::npos) end(a, n < 0 && errno == ECONNRESET, pause);
      }
    }
    for (attempt& a : tries)
      if (a.fd >= 0) ::close(a.fd);
  }

  std::string ns_path_;
  std::string key_;
  std::map<uid_t, engine> engines_;
  mutable std::mutex mutex_;
  std::map<uid_t, timeline> timelines_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace netns_sandbox
