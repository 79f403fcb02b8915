// The bootstrap's start with many users at once, as root, in a network and
// mount namespace of its own (its syslog a sink of this program's): the
// supervisor as the program runs it, every firewall call in a child of its
// own, the real quorlix-redir for each user, the real netfilter firewall.
// From the start (the supervisor made, its first scan begun) until every
// user's new mail connections are refused (the supervisor has read the
// refusal back: the moment it logs it), and until every user is diverted
// (each user's rules in place and their queue held by their redirector),
// with 100 and with 500 users beside one user. Goals: every user refused within 1.5x one user's time;
// every user diverted within 10 s at 500 users; no redirector's rule
// change timed out and none restarted.
#include <redirbootstrap/bootstrap.h>

#include <platformfirewall/firewall.h>
#include <platformlog/log.h>

#include <netns_sandbox/netns_sandbox.h>

#include <bench_runner.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

constexpr uid_t kFirstUid = 20000;
const char* const kKey = "bench-key-0123456789abcdef012345";

struct outcome {
  std::string failed;    // why the case did not run; empty: it did
  double refused = 0;    // seconds from the start until every user was refused
  double diverted = 0;   // ... until every user's rules were in place
  int timeouts = 0;      // redirectors' lines of a firewall that did not answer
  int restarts = 0;      // redirectors that ended and were started again
};

int count_lines(const std::vector<std::string>& lines, const std::string& part) {
  int n = 0;
  for (const std::string& l : lines) n += l.find(part) != std::string::npos;
  return n;
}

// The supervisor's log, with the moment the last of `count` refusals was
// said: the supervisor may say it long before its loop turns again.
class timed_log : public platformlog::Log {
 public:
  timed_log(int count, clock_type::time_point began) : count_(count), began_(began) {}
  void write(const std::string& text) override {
    lines_.write(text);
    if (text.find("are refused whenever") != std::string::npos && ++refused_ == count_)
      all_refused_ = std::chrono::duration<double>(clock_type::now() - began_).count();
  }
  std::vector<std::string> entries() const { return lines_.entries(); }
  double all_refused() const { return all_refused_; }

 private:
  platformlog::MemoryLog lines_;
  int count_;
  clock_type::time_point began_;
  int refused_ = 0;
  double all_refused_ = 0;
};

// The users diverted: their connection rule in place (one reading of the
// security table, what a start's choice of queue reads) and the queue it
// leads to held by a program (their redirector: nothing else here holds
// one).
std::size_t diverted_users(platformfirewall::firewall& fw) {
  const std::set<std::uint16_t> held = platformsocketowners::queues_held();
  std::set<std::uint32_t> users;
  for (const platformfirewall::divert_rule& r : fw.list_queue_rules())
    if (r.number == 1 && r.kind == platformfirewall::rule_kind::connection && held.count(r.divert_port) != 0)
      users.insert(r.uid);
  return users.size();
}

// In a process of its own: fresh namespaces, the supervisor started with
// `count` users, timed until they are all refused and all diverted.
outcome one_start(int count, const std::string& folder) {
  outcome out;
  if (::unshare(CLONE_NEWNET) != 0) {
    out.failed = "cannot make a network namespace";
    return out;
  }
  if (std::system("ip link set lo up") != 0) {
    out.failed = "cannot bring the loopback up";
    return out;
  }
  // What the redirectors send to syslog comes here, not to the host's.
  const auto sink = std::make_unique<netns_sandbox::log_sink>(folder + "/log", true);
  if (!netns_sandbox::private_dev_with_log(sink->path())) {
    out.failed = "cannot make a mount namespace with a log sink at /dev/log";
    return out;
  }
  // The users, in this mount namespace's password database only.
  {
    std::ifstream in("/etc/passwd");
    std::string users((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (int i = 0; i < count; ++i)
      users += "bench" + std::to_string(i) + ":x:" + std::to_string(kFirstUid + static_cast<uid_t>(i)) + ":" +
               std::to_string(kFirstUid + static_cast<uid_t>(i)) + "::/nonexistent:/usr/sbin/nologin\n";
    std::ofstream(folder + "/passwd") << users;
  }
  if (::mount((folder + "/passwd").c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0) {
    out.failed = "cannot put the users in place";
    return out;
  }
  redirbootstrap::settings s;
  s.redirector = QUORLIX_REDIR_PATH;
  if (const char* other = std::getenv("QUORLIX_BENCH_REDIR")) s.redirector = other;
  s.runtime_folder = folder + "/run";
  std::vector<redirbootstrap::account> accounts;
  for (int i = 0; i < count; ++i) {
    const uid_t uid = kFirstUid + static_cast<uid_t>(i);
    accounts.push_back({"bench" + std::to_string(i), uid, uid, folder});
  }
  s.accounts = [accounts] { return accounts; };
  s.start_reading = [](const redirbootstrap::account& a, const std::vector<redirbootstrap::account>&) {
    redirbootstrap::user_config c;
    c.found = true;
    c.text = "TR_ADDRESS_TO_LISTEN=127.0.0.1:" + std::to_string(30000 + (a.uid - kFirstUid)) +
             "\nLSP_PORTS=25,110,143,465,587,993,995\nTR_REDIRECTOR_KEY=" + kKey + "\n";
    return redirbootstrap::reading_done(c);
  };
  const auto fw = platformfirewall::make_netfilter_firewall();
  const auto began = clock_type::now();
  timed_log log(count, began);
  const auto seconds = [&] { return std::chrono::duration<double>(clock_type::now() - began).count(); };
  {
    redirbootstrap::supervisor sup(s, log);
    try {
      sup.scan();
    } catch (const std::exception& e) {
      out.failed = std::string("the first scan failed: ") + e.what();
      return out;
    }
    // As the program's loop, with the readings of the firewall between.
    const auto give_up = began + std::chrono::minutes(5);
    while (clock_type::now() < give_up && (out.refused == 0 || out.diverted == 0)) {
      sup.reap();
      sup.restart_due();
      if (out.refused == 0) out.refused = log.all_refused();
      if (out.refused != 0 && out.diverted == 0) {
        try {
          if (diverted_users(*fw) >= static_cast<std::size_t>(count)) out.diverted = seconds();
        } catch (const platformfirewall::firewall_error&) {
          // read again at the next turn
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const std::vector<std::string> said = log.entries();
    out.restarts = count_lines(said, "quorlix-redir for ");
    if (out.refused == 0 || out.diverted == 0)
      out.failed = "not every user was " + std::string(out.refused == 0 ? "refused" : "diverted") +
                   " within 5 minutes";
    sup.stop_all();
  }
  out.timeouts = sink->count_if([](const std::string& l) {
    return l.find("timeouted") != std::string::npos || l.find("did not answer") != std::string::npos;
  });
  try {
    platformfirewall::remove_all_until_gone(*fw);
  } catch (const platformfirewall::firewall_error& e) {
    std::printf("clean-up: the rules could not be removed: %s\n", e.what());
  }
  return out;
}

outcome timed_start(int count) {
  char dir[] = "/tmp/quorlix-bench-bs-XXXXXX";
  if (::mkdtemp(dir) == nullptr) return {"cannot make a scratch folder"};
  ::chmod(dir, 0755);
  // In a process of its own, as the program runs it: one thread (a copy of
  // a process with several costs more at each start of a redirector).
  int answer[2];
  if (::pipe(answer) != 0) return {"cannot make a pipe"};
  std::fflush(stdout);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(answer[0]);
    const outcome o = one_start(count, dir);
    const std::string text = std::to_string(o.refused) + " " + std::to_string(o.diverted) + " " +
                             std::to_string(o.timeouts) + " " + std::to_string(o.restarts) + " " + o.failed;
    const bool written = ::write(answer[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::_exit(written ? 0 : 1);
  }
  ::close(answer[1]);
  std::string text;
  char part[512];
  for (ssize_t n; child > 0 && (n = ::read(answer[0], part, sizeof part)) != 0;)
    if (n > 0) text.append(part, static_cast<std::size_t>(n));
  ::close(answer[0]);
  if (child > 0) ::waitpid(child, nullptr, 0);
  outcome out;
  std::istringstream words(text);
  if (child < 0 || !(words >> out.refused >> out.diverted >> out.timeouts >> out.restarts)) {
    out.failed = "the start's process gave no answer";
  } else {
    std::getline(words >> std::ws, out.failed);
  }
  if (std::system((std::string("rm -rf ") + dir).c_str()) != 0) std::printf("cannot remove %s\n", dir);
  return out;
}

void row(const std::string& name, double ours, double anchor, double goal) {
  const double ratio = anchor > 0 ? ours / anchor : 0;
  char goal_text[48] = "";
  if (goal > 0) std::snprintf(goal_text, sizeof goal_text, "<= %.2fx %s", goal, ratio <= goal ? "ok" : "MISSED");
  std::printf("%-44s %12s %12s %7.2fx  %s\n", name.c_str(), quorlix_bench::human_time(ours).c_str(),
              quorlix_bench::human_time(anchor).c_str(), ratio, goal_text);
}

}  // namespace

int main() {
  quorlix_bench::init_from_environment();
  quorlix_bench::print_header("redirector bootstrap: many users at its start");
  if (::geteuid() != 0) {
    std::printf("needs root to make its namespaces and run quorlix-redir: not run\n");
    return 0;
  }
  const outcome one = timed_start(1);
  if (!one.failed.empty()) {
    std::printf("one user: %s: not run\n", one.failed.c_str());
    return 1;
  }
  int status = 0;
  for (const int users : {100, 500}) {
    const outcome many = timed_start(users);
    const std::string n = std::to_string(users);
    if (!many.failed.empty()) {
      std::printf("%s users: %s\n", n.c_str(), many.failed.c_str());
      status = 1;
      continue;
    }
    row("start, " + n + " users vs 1: every user refused", many.refused, one.refused, 1.5);
    row("start, " + n + " users vs 1: every user diverted", many.diverted, one.diverted, 0);
    if (users == 500)
      std::printf("%-44s %12s %12s %8s  %s\n", "  every one of 500 users diverted",
                  quorlix_bench::human_time(many.diverted).c_str(), "", "",
                  many.diverted < 10 ? "< 10 s ok" : "< 10 s MISSED");
    std::printf("%-44s %12d %12s %8s  %s\n", "  redirectors' rule changes timed out", many.timeouts, "", "",
                many.timeouts == 0 ? "none ok" : "none MISSED");
    std::printf("%-44s %12d %12s %8s  %s\n", "  redirectors ended or restarted", many.restarts, "", "",
                many.restarts == 0 ? "none ok" : "none MISSED");
  }
  return status;
}
