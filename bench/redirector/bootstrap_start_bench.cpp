// The bootstrap's start with many users at once, as root, in a network and
// mount namespace of its own (its syslog a sink of this program's), as its
// users see it: each user has an engine of their own and a mail program
// that tries a mail server over and over from before the start
// (netns_sandbox::mail_crowd); each user's configuration is a real file in
// a home of their own, read as the program reads it. The supervisor runs
// as the program runs it, in a process of its own with one thread, every
// firewall call in a child, the real quorlix-redir for each user and the
// real netfilter firewall. From the start (the supervisor made, its first
// scan begun): until each user is refused (the supervisor has read the
// refusal back: the moment it says so), and until each user's first
// connection reaches their own engine; then how long the stop of every
// redirector takes. With 100, 300 and 500 users beside one user.
//
// Goals on a quiet machine: the first user refused within 0.5 s at 500
// users; every one of 500 users at their engine within 10 s; the last of
// 300 users at their engine within 2.5x the time the last of them was
// refused, plus 4 s. QUORLIX_BENCH_LOAD=<n> runs n busy processes beside
// it (a machine kept busy, as by a compile at twice the cores); the speed
// goals are for a quiet machine and are printed only without it (the
// stop's limit, and no time-out and no restart, hold on any machine).
// QUORLIX_BENCH_OTHERS=<n> puts n rules of others in each of the tables
// our rules use first (in the anchor's namespace too);
// QUORLIX_BENCH_USERS="300 500" runs only those numbers of users;
// QUORLIX_BENCH_SAY=1 prints the supervisor's lines with their moments.
#include <redirbootstrap/bootstrap.h>

#include <platformfirewall/firewall.h>
#include <platformlog/log.h>

#include <netns_sandbox/crowded_firewall.h>
#include <netns_sandbox/mail_crowd.h>
#include <netns_sandbox/netns_sandbox.h>

#include <bench_runner.h>

#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

constexpr uid_t kFirstUid = 20000;
const char* const kKey = "bench-key-0123456789abcdef012345";
// The mail server the users try: no host answers there (only the
// diversion into an engine, or a refusal, does): the address lies behind a
// link of the namespace's own with nobody at its other end.
constexpr std::uint32_t kServer = 0x0a090002;  // 10.9.0.2

struct outcome {
  std::string failed;                 // why the case did not run; empty: it did
  std::vector<double> refused;        // seconds from the start until each user was refused
  std::vector<double> at_engine;      // ... until each user's first connection reached their engine
  double stopped = 0;                 // seconds the stop of every redirector took
  int timeouts = 0;                   // redirectors' lines of a firewall that did not answer
  int restarts = 0;                   // redirectors that ended and were started again
};

// The rules of others in each table our rules use (QUORLIX_BENCH_OTHERS).
int others_per_table = 0;

outcome failure(const std::string& why) {
  outcome o;
  o.failed = why;
  return o;
}

std::string account_of(uid_t uid) { return "bench" + std::to_string(uid - kFirstUid); }

// The supervisor's log, with the moment each user's refusal was said.
class timed_log : public platformlog::Log {
 public:
  explicit timed_log(clock_type::time_point began) : began_(began) {}
  void write(const std::string& text) override {
    lines_.write(text);
    if (std::getenv("QUORLIX_BENCH_SAY") != nullptr)
      std::fprintf(stderr, "%.3f %s\n", std::chrono::duration<double>(clock_type::now() - began_).count(), text.c_str());
    const std::string head = "the new mail connections of ";
    if (text.rfind(head, 0) != 0 || text.find("are refused whenever") == std::string::npos) return;
    const std::string who = text.substr(head.size(), text.find(' ', head.size()) - head.size());
    refused_.emplace(who, std::chrono::duration<double>(clock_type::now() - began_).count());
  }
  std::vector<std::string> entries() const { return lines_.entries(); }
  const std::map<std::string, double>& refused() const { return refused_; }

 private:
  platformlog::MemoryLog lines_;
  clock_type::time_point began_;
  std::map<std::string, double> refused_;
};

int count_lines(const std::vector<std::string>& lines, const std::string& part) {
  int n = 0;
  for (const std::string& l : lines) n += l.find(part) != std::string::npos;
  return n;
}

// The supervisor as the program runs it, in this process (one thread):
// started when `go` is readable, stopped when `stop` is; its refusal times
// and its stop's length are written to `out`.
[[noreturn]] void supervise(int go, int stop, int out, int count, const std::string& folder) {
  char byte = 0;
  if (::read(go, &byte, 1) != 1) ::_exit(1);
  redirbootstrap::settings s;
  s.redirector = QUORLIX_REDIR_PATH;
  if (const char* other = std::getenv("QUORLIX_BENCH_REDIR")) s.redirector = other;
  s.runtime_folder = folder + "/run";
  const auto began = clock_type::now();
  timed_log log(began);
  std::ostringstream answer;
  double stopped = 0;
  {
    redirbootstrap::supervisor sup(s, log);
    try {
      sup.scan();
    } catch (const std::exception& e) {
      answer << "failed the first scan failed: " << e.what() << "\n";
    }
    for (;;) {
      pollfd p{stop, POLLIN, 0};
      const auto wait = std::clamp<long long>(sup.next_wakeup().count(), 1, 20);
      if (::poll(&p, 1, static_cast<int>(wait)) > 0) break;
      sup.reap();
      sup.restart_due();
    }
    // Each redirector's end before the stop: one that failed and was
    // started again.
    const std::vector<std::string> said = log.entries();
    answer << "restarts "
           << count_lines(said, " ended with ") + count_lines(said, " was killed by ") +
                  count_lines(said, " keeps ending ")
           << "\n";
    const auto stopping = clock_type::now();
    sup.stop_all();
    stopped = std::chrono::duration<double>(clock_type::now() - stopping).count();
  }
  answer << "stopped " << stopped << "\n";
  for (int i = 0; i < count; ++i) {
    const std::string who = account_of(kFirstUid + static_cast<uid_t>(i));
    const auto found = log.refused().find(who);
    answer << "refused " << (found == log.refused().end() ? -1.0 : found->second) << "\n";
  }
  const std::string text = answer.str();
  const bool written = ::write(out, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::_exit(written ? 0 : 1);
}

bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

// In a process of its own: fresh namespaces, `count` users with homes,
// engines and mail programs, the supervisor started and timed.
outcome one_start(int count, const std::string& folder) {
  outcome out;
  if (::unshare(CLONE_NEWNET) != 0) return failure("cannot make a network namespace");
  // The mail server's address lies behind an interface where nothing
  // answers: a connection that is neither refused nor diverted waits.
  if (!run("ip link set lo up && ip link add qxbench0 type veth peer name qxbench1 && "
           "ip addr add 10.9.0.1/24 dev qxbench0 && ip link set qxbench0 up && ip link set qxbench1 up"))
    return failure("cannot make the namespace's interfaces");
  if (others_per_table > 0 && !netns_sandbox::load_foreign_rules(others_per_table))
    return failure("cannot put the rules of others in place");
  // What the redirectors send to syslog comes here, not to the host's.
  const auto sink = std::make_unique<netns_sandbox::log_sink>(folder + "/log", true);
  if (!netns_sandbox::private_dev_with_log(sink->path())) return failure("cannot make a mount namespace with a log sink");
  std::vector<uid_t> uids;
  {
    std::ifstream in("/etc/passwd");
    std::string users((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (int i = 0; i < count; ++i) {
      const uid_t uid = kFirstUid + static_cast<uid_t>(i);
      uids.push_back(uid);
      users += account_of(uid) + ":x:" + std::to_string(uid) + ":" + std::to_string(uid) + "::" + folder + "/home-" +
               std::to_string(i) + ":/usr/sbin/nologin\n";
    }
    std::ofstream(folder + "/passwd") << users;
  }
  if (::mount((folder + "/passwd").c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0)
    return failure("cannot put the users in place");

  // The supervisor's process, made before any thread.
  int go[2], stop[2], answer[2];
  if (::pipe2(go, O_CLOEXEC) != 0 || ::pipe2(stop, O_CLOEXEC) != 0 || ::pipe2(answer, O_CLOEXEC) != 0)
    return failure("cannot make pipes");
  std::fflush(stdout);
  const pid_t supervisor = ::fork();
  if (supervisor < 0) return failure("cannot start the supervisor's process");
  if (supervisor == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    supervise(go[0], stop[0], answer[1], count, folder);
  }
  ::close(answer[1]);
  const auto end_supervisor = [&] {
    (void)!::write(stop[1], "s", 1);
    std::string text;
    char part[4096];
    for (ssize_t n; (n = ::read(answer[0], part, sizeof part)) != 0;)
      if (n > 0) text.append(part, static_cast<std::size_t>(n));
    ::waitpid(supervisor, nullptr, 0);
    return text;
  };

  netns_sandbox::mail_crowd crowd("/proc/" + std::to_string(::getpid()) + "/ns/net", uids, kKey);
  if (!crowd.error.empty()) {
    end_supervisor();
    return failure("the engines: " + crowd.error);
  }
  for (int i = 0; i < count; ++i) {
    const uid_t uid = uids[static_cast<std::size_t>(i)];
    const std::string home = folder + "/home-" + std::to_string(i);
    for (const std::string& d : {home, home + "/.quorlix"})
      if (::mkdir(d.c_str(), 0700) != 0 || ::chown(d.c_str(), uid, uid) != 0) {
        end_supervisor();
        return failure("cannot make " + d);
      }
    const std::string config = home + "/.quorlix/quorlix.conf";
    std::ofstream(config) << crowd.configuration(uid);
    if (::chown(config.c_str(), uid, uid) != 0 || ::chmod(config.c_str(), 0600) != 0) {
      end_supervisor();
      return failure("cannot write " + config);
    }
  }
  // The mail programs try from before the start, each about ten times a
  // second, as a mail program that keeps retrying; a try nothing answers
  // is given up after 0.3 s and made again.
  crowd.start(kServer, std::chrono::milliseconds(100), std::chrono::milliseconds(300));
  const auto every_user_tried = [&] {
    for (const uid_t uid : uids)
      if (crowd.of(uid).tries == 0) return false;
    return true;
  };
  while (!every_user_tried()) std::this_thread::sleep_for(std::chrono::milliseconds(10));

  const auto began = clock_type::now();
  if (::write(go[1], "g", 1) != 1) {
    end_supervisor();
    return failure("cannot start the supervisor");
  }
  const auto give_up = began + std::chrono::minutes(5);
  const auto all_at_engines = [&] {
    for (const uid_t uid : uids)
      if (!crowd.of(uid).at_engine) return false;
    return true;
  };
  while (!all_at_engines() && clock_type::now() < give_up) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  crowd.stop();
  for (const uid_t uid : uids) {
    const auto at = crowd.of(uid).at_engine;
    out.at_engine.push_back(at ? std::chrono::duration<double>(*at - began).count() : -1);
  }
  std::istringstream answered(end_supervisor());
  for (std::string word; answered >> word;) {
    if (word == "stopped") answered >> out.stopped;
    if (word == "restarts") answered >> out.restarts;
    if (word == "refused") {
      double at = -1;
      answered >> at;
      out.refused.push_back(at);
    }
    if (word == "failed") std::getline(answered, out.failed);
  }
  if (out.failed.empty() && (std::count(out.at_engine.begin(), out.at_engine.end(), -1.0) != 0 ||
                             std::count(out.refused.begin(), out.refused.end(), -1.0) != 0 ||
                             out.refused.size() != uids.size()))
    out.failed = "not every user was refused and at their engine within 5 minutes";
  // Each such line is shown: which call it was tells where the time went.
  out.timeouts = sink->count_if([](const std::string& l) {
    const bool late = l.find("timeouted") != std::string::npos || l.find("did not answer") != std::string::npos;
    if (late) std::fprintf(stderr, "  %s\n", l.c_str());
    return late;
  });
  try {
    platformfirewall::remove_all_until_gone(*platformfirewall::make_netfilter_firewall());
  } catch (const platformfirewall::firewall_error& e) {
    std::printf("clean-up: the rules could not be removed: %s\n", e.what());
  }
  return out;
}

// One start in a process of its own, its outcome sent back as text.
outcome timed_start(int count) {
  char dir[] = "/tmp/quorlix-bench-bs-XXXXXX";
  if (::mkdtemp(dir) == nullptr) return failure("cannot make a scratch folder");
  ::chmod(dir, 0755);
  int answer[2];
  if (::pipe(answer) != 0) return failure("cannot make a pipe");
  std::fflush(stdout);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(answer[0]);
    const outcome o = one_start(count, dir);
    std::ostringstream text;
    text << o.stopped << " " << o.timeouts << " " << o.restarts << " " << o.refused.size();
    for (const double r : o.refused) text << " " << r;
    text << " " << o.at_engine.size();
    for (const double a : o.at_engine) text << " " << a;
    text << " " << o.failed;
    const std::string t = text.str();
    const bool written = ::write(answer[1], t.data(), t.size()) == static_cast<ssize_t>(t.size());
    ::_exit(written ? 0 : 1);
  }
  ::close(answer[1]);
  std::string text;
  char part[4096];
  for (ssize_t n; child > 0 && (n = ::read(answer[0], part, sizeof part)) != 0;)
    if (n > 0) text.append(part, static_cast<std::size_t>(n));
  ::close(answer[0]);
  if (child > 0) ::waitpid(child, nullptr, 0);
  outcome out;
  std::istringstream words(text);
  std::size_t n = 0;
  if (child < 0 || !(words >> out.stopped >> out.timeouts >> out.restarts >> n)) return failure("the start gave no answer");
  out.refused.resize(n);
  for (double& r : out.refused) words >> r;
  words >> n;
  out.at_engine.resize(n);
  for (double& a : out.at_engine) words >> a;
  std::getline(words >> std::ws, out.failed);
  if (!run(std::string("rm -rf ") + dir)) std::printf("cannot remove %s\n", dir);
  return out;
}

double first(std::vector<double> v) { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); }
double last(std::vector<double> v) { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }
double middle(std::vector<double> v) { return v.empty() ? 0 : quorlix_bench::median(v); }

void row(const std::string& name, double ours, double anchor, const std::string& goal = "") {
  std::printf("%-46s %12s %12s %8.2fx  %s\n", name.c_str(), quorlix_bench::human_time(ours).c_str(),
              quorlix_bench::human_time(anchor).c_str(), anchor > 0 ? ours / anchor : 0, goal.c_str());
}

std::string goal_text(bool met, const std::string& goal) { return goal + (met ? " ok" : " MISSED"); }

// Busy processes beside the benchmark, ended with it.
std::vector<pid_t> make_load(int count) {
  std::vector<pid_t> busy;
  for (int i = 0; i < count; ++i) {
    const pid_t p = ::fork();
    if (p == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      for (volatile unsigned long spin = 0;; spin = spin + 1) {
      }
    }
    if (p > 0) busy.push_back(p);
  }
  return busy;
}

}  // namespace

int main() {
  quorlix_bench::init_from_environment();
  quorlix_bench::print_header("redirector bootstrap: many users at its start, as they see it");
  if (::geteuid() != 0) {
    std::printf("needs root to make its namespaces and run quorlix-redir: not run\n");
    return 0;
  }
  const char* load_asked = std::getenv("QUORLIX_BENCH_LOAD");
  const int load = load_asked != nullptr ? std::atoi(load_asked) : 0;
  const std::vector<pid_t> busy = make_load(load);
  if (load > 0) std::printf("with %d busy processes beside it (goals are for a quiet machine)\n", load);
  if (const char* others = std::getenv("QUORLIX_BENCH_OTHERS")) others_per_table = std::atoi(others);
  if (others_per_table > 0)
    std::printf("with %d rules of others in each of the raw, security and mangle tables\n", others_per_table);
  const outcome one = timed_start(1);
  if (!one.failed.empty()) {
    std::printf("one user: %s: not run\n", one.failed.c_str());
    return 1;
  }
  int status = 0;
  // QUORLIX_BENCH_USERS="300 500" runs only those.
  std::vector<int> counts = {100, 300, 500};
  if (const char* asked = std::getenv("QUORLIX_BENCH_USERS")) {
    counts.clear();
    std::istringstream words(asked);
    for (int n = 0; words >> n;) counts.push_back(n);
  }
  for (const int users : counts) {
    const outcome many = timed_start(users);
    const std::string n = std::to_string(users);
    if (!many.failed.empty()) {
      std::printf("%s users: %s\n", n.c_str(), many.failed.c_str());
      status = 1;
      continue;
    }
    const bool quiet = load == 0;
    row(n + " users vs 1: first refused", first(many.refused), first(one.refused),
        users == 500 && quiet ? goal_text(first(many.refused) <= 0.5, "<= 0.5 s") : "");
    row(n + " users vs 1: median refused", middle(many.refused), first(one.refused));
    row(n + " users vs 1: last refused", last(many.refused), first(one.refused));
    row(n + " users vs 1: first at their engine", first(many.at_engine), first(one.at_engine));
    row(n + " users vs 1: median at their engine", middle(many.at_engine), first(one.at_engine));
    std::string last_goal;
    if (users == 500 && quiet) last_goal = goal_text(last(many.at_engine) <= 10, "<= 10 s");
    if (users == 300 && quiet) {
      const double bound = 2.5 * last(many.refused) + 4;
      char text[64];
      std::snprintf(text, sizeof text, "<= 2.5x last refused + 4 s (%.2f s)", bound);
      last_goal = goal_text(last(many.at_engine) <= bound, text);
    }
    row(n + " users vs 1: last at their engine", last(many.at_engine), first(one.at_engine), last_goal);
    row(n + " users vs 1: stop of every redirector", many.stopped, one.stopped,
        goal_text(many.stopped <= 10, "<= 10 s, the unit gives 30 s"));
    std::printf("%-46s %12d %12s %8s  %s\n", "  redirectors' rule changes timed out", many.timeouts, "", "",
                many.timeouts == 0 ? "none ok" : "none MISSED");
    std::printf("%-46s %12d %12s %8s  %s\n", "  redirectors ended or restarted", many.restarts, "", "",
                many.restarts == 0 ? "none ok" : "none MISSED");
  }
  for (const pid_t p : busy) ::kill(p, SIGKILL);
  for (const pid_t p : busy) ::waitpid(p, nullptr, 0);
  return status;
}
