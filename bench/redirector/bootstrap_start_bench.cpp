// The bootstrap's start with many users at once, as root, in a network and
// mount namespace of its own (its syslog a sink of this program's): the
// supervisor as the program runs it, every firewall call in a child of its
// own, the real quorlix-redir for each user, the real netfilter firewall.
// From the start (the supervisor made, its first scan begun) until every
// user's new mail connections are refused, and until every user is
// diverted (each redirector's rules in place), with 100 and with 500 users
// beside one user. Goals: every user refused within 1.5x one user's time;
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
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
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

// The users whose redirector has made its rules: one reading of the
// security table (what a start's choice of queue reads).
std::size_t diverted_users(platformfirewall::firewall& fw) {
  std::set<std::uint32_t> users;
  for (const platformfirewall::divert_rule& r : fw.list_queue_rules())
    if (r.number == 1 && r.kind == platformfirewall::rule_kind::connection) users.insert(r.uid);
  return users.size();
}

// On a thread of its own: fresh namespaces, the supervisor started with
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
  s.read_config = [](const redirbootstrap::account& a, const std::vector<redirbootstrap::account>&,
                     const std::function<void()>&) {
    redirbootstrap::user_config c;
    c.found = true;
    c.text = "TR_ADDRESS_TO_LISTEN=127.0.0.1:" + std::to_string(30000 + (a.uid - kFirstUid)) +
             "\nLSP_PORTS=25,110,143,465,587,993,995\nTR_REDIRECTOR_KEY=" + kKey + "\n";
    return c;
  };
  platformlog::MemoryLog log;
  const auto fw = platformfirewall::make_netfilter_firewall();
  const auto began = clock_type::now();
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
      if (out.refused == 0 && count_lines(log.entries(), "are refused whenever") >= count) out.refused = seconds();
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
  outcome out;
  std::thread([&] { out = one_start(count, dir); }).join();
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
