// The diverted path against the direct one, with the real quorlix-redir in
// network namespaces this benchmark makes (root only; without root it says
// so and ends): a bulk upload through the redirector into an engine
// stand-in on loopback, beside the same upload straight to a mail server in
// the other namespace, and a connection's set-up both ways.
//
// The set-up is timed against its floor, what no diverted set-up can do
// without: a direct set-up and one exchange with the engine over loopback,
// side by side in the same run; held to 2x, the design's limit (a diverted
// set-up passes the queue three times). Nothing is left behind: the
// namespaces go however the program ends. And the set-ups one after another for
// longer than the redirector's rule check interval (15 s): their p50, p99
// and the longest, which must stay short while the rules are checked.
//
// The client is this process: a socket made while its file-system uid is
// the diverted user's belongs to that user (diverted), one made as root is
// not (direct). The engine stand-in answers every hijack request with the
// port of its sink; the sinks read and discard, and close after the
// client's end of input, so a timed upload includes its delivery.
#include <bench_runner.h>

#include <netns_sandbox/netns_sandbox.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr uid_t kUser = 65534;  // nobody
const char* const kKey = "bench-key-0123456789abcdef012345";
constexpr std::uint32_t kLoopback = 0x7f000001;

bool run_ok(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

void set_fsuid(uid_t uid) { ::syscall(SYS_setfsuid, uid); }

sockaddr_in address_of(std::uint32_t address, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(address);
  a.sin_port = htons(port);
  return a;
}

using netns_sandbox::in_namespace;
using netns_sandbox::listen_tcp;

// A server that only serves what is sent to it.
std::unique_ptr<netns_sandbox::poll_server> serve(int listen_fd, std::function<bool(int)> on_readable) {
  return std::make_unique<netns_sandbox::poll_server>(listen_fd, [](int) {}, std::move(on_readable));
}

// Reads and discards; false (close) at the end of input.
bool discard(int fd) {
  static thread_local std::vector<char> buffer(1 << 20);
  return ::recv(fd, buffer.data(), buffer.size(), 0) > 0;
}

int connect_to(std::uint32_t address, std::uint16_t port) {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in a = address_of(address, port);
  if (::connect(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

// One upload of `bytes`, its delivery included (the sink closes after the
// end of input). False when it did not go through.
bool upload(std::uint32_t address, std::uint16_t port, const std::vector<char>& block, std::size_t bytes) {
  const int s = connect_to(address, port);
  if (s < 0) return false;
  bool ok = true;
  for (std::size_t sent = 0; ok && sent < bytes; sent += block.size())
    ok = ::send(s, block.data(), block.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(block.size());
  ::shutdown(s, SHUT_WR);
  char c;
  ok = ok && ::recv(s, &c, 1, 0) == 0;
  ::close(s);
  return ok;
}

class sandbox {
 public:
  // Empty when it is ready, else why not.
  std::string make() {
    const std::string pid = std::to_string(::getpid());
    client_ = "qrx-bench-c-" + pid;
    server_ns_ = "qrx-bench-s-" + pid;
    const std::string veth = "qb" + pid;
    made_ = true;
    leave_nothing_behind();
    const std::string setup = "ip netns add " + client_ + " && ip netns add " + server_ns_ + " && " +
                              netns_sandbox::veth_pair_commands({client_, veth + "a", {"10.214.0.1/24"}},
                                                                {server_ns_, veth + "b", {"10.214.0.2/24"}});
    if (!run_ok(setup)) return "cannot make network namespaces (ip from iproute2 is needed)";
    // Tens of thousands of connections a second: all the ports, and no
    // port held back by a closed connection, on both sides alike.
    for (const std::string& ns : {client_, server_ns_})
      in_namespace("/run/netns/" + ns, 0, [] {
        std::ofstream("/proc/sys/net/ipv4/ip_local_port_range") << "1024 65535\n";
        std::ofstream("/proc/sys/net/ipv4/tcp_tw_reuse") << "1\n";
      });

    in_namespace("/run/netns/" + server_ns_, 0, [&] { mail_server_ = serve(listen_tcp(0x0ad60002, 25), &discard); });
    // The engine: its hijack port and its sink, the user's sockets.
    in_namespace("/run/netns/" + client_, kUser, [&] {
      engine_sink_ = serve(listen_tcp(kLoopback, 0), &discard);
      const std::string reply = std::to_string(engine_sink_->port());
      hijack_ = serve(listen_tcp(kLoopback, 0), [reply](int fd) {
        char request[238];
        std::size_t got = 0;
        while (got < sizeof request) {
          const ssize_t n = ::recv(fd, request + got, sizeof request - got, 0);
          if (n <= 0) return false;
          got += static_cast<std::size_t>(n);
        }
        (void)::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
        return false;
      });
    });
    char dir[] = "/tmp/quorlix-bench-redir-XXXXXX";
    if (::mkdtemp(dir) == nullptr) return "cannot make a scratch folder";
    folder_ = dir;
    std::ofstream(folder_ + "/redir.conf") << "TR_ADDRESS_TO_LISTEN=127.0.0.1:" << hijack_->port()
                                           << "\nLSP_PORTS=25\nTR_REDIRECTOR_KEY=" << kKey << "\n";
    return start_redirector();
  }

  ~sandbox() {
    if (redirector_ > 0) {
      ::kill(redirector_, SIGTERM);
      ::waitpid(redirector_, nullptr, 0);
    }
    hijack_.reset();
    engine_sink_.reset();
    mail_server_.reset();
    log_.reset();
    if (made_) {
      run_ok("ip netns del " + client_);
      run_ok("ip netns del " + server_ns_);
    }
    if (!folder_.empty()) run_ok("rm -rf " + folder_);
  }

  std::uint16_t hijack_port() const { return hijack_->port(); }
  // When the redirector was started: its rule checks come every 15 s
  // from then on (each a little later by the time the ones before took).
  std::chrono::steady_clock::time_point started() const { return started_; }
  // The redirector's error lines so far.
  std::vector<std::string> errors() const { return log_ ? log_->lines() : std::vector<std::string>(); }

  // Moves the calling thread into the client namespace.
  bool enter_client() {
    const int fd = ::open(("/run/netns/" + client_).c_str(), O_RDONLY | O_CLOEXEC);
    const bool ok = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
    if (fd >= 0) ::close(fd);
    return ok;
  }

 private:
  // However this program ends (killed, too), its namespaces go: a watcher
  // of its own session waits for the end of this process (the pipe's other
  // end closes with it) and removes them, as the destructor does on a
  // normal end.
  void leave_nothing_behind() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return;
    const std::string command = "ip netns del " + client_ + " 2>/dev/null; ip netns del " + server_ns_ + " 2>/dev/null";
    const pid_t watcher = ::fork();
    if (watcher == 0) {
      // Only system calls from here: this is a copy of a threaded process.
      ::setsid();
      ::close(ends[1]);
      char c;
      while (::read(ends[0], &c, 1) != 0 && errno == EINTR) {
      }
      ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(ends[0]);
    if (watcher < 0) ::close(ends[1]);
  }

  // The real program, in the client namespace and a mount namespace of its
  // own whose /dev/log is a sink that discards (its log lines cost what they
  // cost).
  std::string start_redirector() {
    const std::string ns_path = "/run/netns/" + client_;
    // Only its error lines and resets are kept: they say why a connection
    // failed.
    log_ = std::make_unique<netns_sandbox::log_sink>(folder_ + "/log", true, [](const std::string& line) {
      // LOG_USER | LOG_ERR, and the resets of connections it did not know
      return line.compare(0, 4, "<11>") == 0 || line.find("connection reset") != std::string::npos;
    });
    // Another build of the program (QUORLIX_BENCH_REDIR), for figures
    // before and after a change in one run of this benchmark.
    const char* program = std::getenv("QUORLIX_BENCH_REDIR");
    started_ = std::chrono::steady_clock::now();
    redirector_ = netns_sandbox::start_in_namespace(
        ns_path, {program != nullptr ? program : QUORLIX_REDIR_PATH, "-c", folder_ + "/redir.conf", "-u", std::to_string(kUser), "-f", "1"}, *log_);
    // Running once a diverted connection reaches the engine's sink.
    std::string why = "quorlix-redir did not start (it needs the iptables front end and NFQUEUE)";
    in_namespace(ns_path, kUser, [&] {
      for (int i = 0; i < 100 && why.size() > 0; ++i) {
        int status = 0;
        if (::waitpid(redirector_, &status, WNOHANG) == redirector_) {
          redirector_ = -1;
          return;
        }
        const int s = connect_to(0x0ad60002, 25);
        if (s >= 0) ::close(s);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (engine_sink_->accepted() > 0) why.clear();
      }
    });
    return why;
  }

  bool made_ = false;
  std::chrono::steady_clock::time_point started_;
  std::string client_, server_ns_, folder_;
  std::unique_ptr<netns_sandbox::poll_server> mail_server_, engine_sink_, hijack_;
  std::unique_ptr<netns_sandbox::log_sink> log_;
  pid_t redirector_ = -1;
};

// Each set-up made one after another for `seconds`: how long it took and
// when it began, in seconds; those that fail are counted and left out.
struct timed_setup {
  double took;
  double began;
};
std::vector<timed_setup> setup_times(const std::function<bool()>& set_up, double seconds,
                                     std::chrono::steady_clock::time_point origin, long& failed) {
  using clock = std::chrono::steady_clock;
  std::vector<timed_setup> times;
  times.reserve(1 << 20);
  const auto end = clock::now() + std::chrono::duration<double>(seconds);
  for (auto now = clock::now(); now < end;) {
    const bool ok = set_up();
    const auto after = clock::now();
    if (ok)
      times.push_back({std::chrono::duration<double>(after - now).count(),
                       std::chrono::duration<double>(now - origin).count()});
    else
      ++failed;
    now = after;
  }
  return times;
}

double at_fraction(const std::vector<double>& sorted, double fraction) {
  if (sorted.empty()) return 0;
  const std::size_t i = std::min(sorted.size() - 1, static_cast<std::size_t>(fraction * sorted.size()));
  return sorted[i];
}

// A row of a time against a limit, in the runner's columns.
void print_limit_row(const std::string& name, double value, double limit) {
  char goal[48];
  std::snprintf(goal, sizeof goal, "< %s %s", quorlix_bench::human_time(limit).c_str(),
                value < limit ? "ok" : "MISSED");
  std::printf("%-44s %12s %12s %8s  %s\n", name.c_str(), quorlix_bench::human_time(value).c_str(), "", "", goal);
  std::fflush(stdout);
}

}  // namespace

int main() {
  quorlix_bench::init_from_environment();
  quorlix_bench::print_header("redirector: the diverted path against the direct one");
  if (::geteuid() != 0) {
    std::printf("needs root to make its network namespaces and run quorlix-redir: not run\n");
    return 0;
  }
  ::signal(SIGPIPE, SIG_IGN);
  sandbox box;
  const std::string why = box.make();
  if (!why.empty()) {
    std::printf("%s: not run\n", why.c_str());
    return 0;
  }
  if (!box.enter_client()) {
    std::printf("cannot enter the client namespace: not run\n");
    return 1;
  }
  constexpr std::uint32_t kServer = 0x0ad60002;
  const std::vector<char> block(1 << 20, 'm');
  constexpr std::size_t kUpload = 64u << 20;
  // Failed operations, by case: a case that lost any does not count.
  std::vector<std::pair<std::string, std::shared_ptr<std::atomic<long>>>> failures;
  const auto counter = [&](const std::string& what) {
    failures.emplace_back(what, std::make_shared<std::atomic<long>>(0));
    return failures.back().second;
  };
  // Sockets made as the user are diverted, those made as root go straight.
  const auto diverted = [&](const std::string& what, const std::function<bool()>& op) {
    return [failed = counter("diverted " + what), op] {
      set_fsuid(kUser);
      if (!op()) ++*failed;
      set_fsuid(0);
    };
  };
  const auto direct = [&](const std::string& what, const std::function<bool()>& op) {
    return [failed = counter("direct " + what), op] {
      if (!op()) ++*failed;
    };
  };
  const auto upload_64 = [&] { return upload(kServer, 25, block, kUpload); };
  // Set up, then reset: a closed connection would hold its port for a
  // minute, and tens of thousands of them slow down finding a free one.
  const auto open_close = [&] {
    const int s = connect_to(kServer, 25);
    if (s < 0) return false;
    const linger reset{1, 0};
    ::setsockopt(s, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(s);
    return true;
  };
  // What every diverted opening costs at least: the exchange the hijack
  // protocol has with the engine, a connection of its own.
  const std::uint16_t hijack_port = box.hijack_port();
  const auto engine_exchange = [&] {
    const int s = connect_to(kLoopback, hijack_port);
    if (s < 0) return false;
    const int on = 1;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    const char request[238] = {};
    bool ok = ::send(s, request, 64, 0) == 64 && ::send(s, request + 64, 174, 0) == 174;
    char reply[32];
    ssize_t n;
    while ((n = ::recv(s, reply, sizeof reply, 0)) > 0) {
    }
    ::close(s);
    return ok && n == 0;
  };
  const auto floor = [&] { return open_close() && engine_exchange(); };

  const quorlix_bench::Result bulk = quorlix_bench::compare(
      "upload 64 MiB, diverted vs direct", diverted("upload", upload_64), direct("upload", upload_64), 2.0);
  std::printf("%-44s %9.0f MiB/s %9.0f MiB/s\n", "  rate", 64 / bulk.ours, 64 / bulk.anchor);
  // A set-up lasts a few hundred microseconds and the machine's other work
  // weighs on each one: the set-up rows take longer timings (unless the
  // environment asks for quick ones), so that each holds hundreds.
  if (std::getenv("QUORLIX_BENCH_MIN_SECONDS") == nullptr)
    quorlix_bench::options().min_seconds = std::max(quorlix_bench::options().min_seconds, 0.2);
  quorlix_bench::compare("connection set-up, diverted vs direct", diverted("set-up", open_close),
                         direct("set-up", open_close));
  quorlix_bench::compare("  of it the engine exchange, vs direct set-up", direct("engine exchange", engine_exchange),
                         direct("set-up (beside the engine exchange)", open_close));
  quorlix_bench::compare("connection set-up, diverted vs floor", diverted("set-up (beside the floor)", open_close),
                         direct("set-up and engine exchange", floor), 2.0);

  // Longer than the rule check's interval, so that at least one check
  // falls within.
  constexpr double kAcrossCheck = 16.5;
  long failed = 0;
  set_fsuid(kUser);
  const std::vector<timed_setup> setups = setup_times(open_close, kAcrossCheck, box.started(), failed);
  set_fsuid(0);
  std::vector<double> times, near_check;
  for (const timed_setup& t : setups) {
    times.push_back(t.took);
    // Within a second of a check's start (15 s, 30 s, ... after the start).
    const double since = std::fmod(t.began, 15.0);
    if (t.began > 14.0 && (since < 1.0 || since > 14.0)) near_check.push_back(t.took);
  }
  std::sort(times.begin(), times.end());
  std::sort(near_check.begin(), near_check.end());
  std::printf("%-44s %12zu\n", "diverted set-ups over 16.5 s (a rule check)", times.size());
  print_limit_row("  p50", at_fraction(times, 0.50), 5e-3);
  print_limit_row("  p99", at_fraction(times, 0.99), 5e-3);
  print_limit_row("  longest", times.empty() ? 0 : times.back(), 50e-3);
  std::printf("%-44s %12zu\n", "  of them within 1 s of a rule check", near_check.size());
  print_limit_row("  longest of those", near_check.empty() ? 0 : near_check.back(), 50e-3);
  if (failed != 0) *counter("diverted set-ups over 16.5 s") = failed;

  bool all_went = true;
  for (const auto& [what, count] : failures)
    if (*count != 0) {
      std::printf("failed: %ld of the %s\n", count->load(), what.c_str());
      all_went = false;
    }
  if (!all_went) {
    const std::vector<std::string> errors = box.errors();
    std::printf("quorlix-redir logged %zu error lines", errors.size());
    for (std::size_t i = 0; i < errors.size() && i < 10; ++i) std::printf("%s  %s", i == 0 ? ", the first:\n" : "\n", errors[i].c_str());
    std::printf("\nSOME CONNECTIONS FAILED: the figures above do not count\n");
  }
  return all_went ? 0 : 1;
}
