// The bootstrap's supervisor starting with 100 users at once, against the
// real netfilter firewall and the real quorlix-redir in the client
// namespace, while every user's mail program tries the real server in a
// loop from before the start: one change refuses every user before any
// redirector starts; from then on nothing of theirs reaches the real
// server; every user is diverted; no redirector's rule change times out,
// and none ends.
#include "bootstrap_machine.h"

#include <redirbootstrap/bootstrap.h>

#include <platformfirewall/firewall.h>
#include <platformlog/log.h>

#include <sys/mount.h>
#include <sys/syscall.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <set>

namespace {

using namespace redir_sandbox;
using clock_type = std::chrono::steady_clock;

constexpr int kUsers = 100;
constexpr uid_t kFirstUid = 20000;

class BootstrapMany : public Redirector {};

int count_lines(const std::vector<std::string>& lines, const std::string& part) {
  int n = 0;
  for (const std::string& l : lines) n += l.find(part) != std::string::npos;
  return n;
}

TEST_F(BootstrapMany, AHundredUsersAreRefusedInOneChangeAndNothingReachesTheServerAfterIt) {
  if (IsSkipped() || HasFatalFailure()) return;
  const std::string ns_path = "/run/netns/" + client_ns;
  // Each user's mail program: a connection to the real server as that
  // user, one user after another, over and over; each that the real
  // server greeted is kept with the moment it was begun.
  std::atomic<bool> stop{false};
  std::mutex reached_mutex;
  // The mail programs' threads allocate nothing while they loop (the room
  // is made first): the bootstrap forks its firewall calls from this
  // process, and a child forked while another thread holds the allocator's
  // lock would wait for it for good.
  std::vector<std::pair<uid_t, clock_type::time_point>> reached;
  reached.reserve(1 << 20);
  bool overflowed = false;  // more reached it than there is room for: the test cannot tell
  std::atomic<long> tries{0};
  std::vector<std::thread> clients;
  for (int slice = 0; slice < 4; ++slice)
    clients.emplace_back([&, slice] {
      const int fd = ::open(ns_path.c_str(), O_RDONLY | O_CLOEXEC);
      const bool entered = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
      if (fd >= 0) ::close(fd);
      if (!entered) return;
      while (!stop) {
        for (int i = slice; i < kUsers && !stop; i += 4) {
          const uid_t uid = kFirstUid + static_cast<uid_t>(i);
          const auto begun = clock_type::now();
          ::syscall(SYS_setfsuid, uid);
          const int s = connect_to(server_address, 25, 300);
          ::syscall(SYS_setfsuid, 0);
          ++tries;
          if (s < 0) continue;
          char greeting[64] = {};
          const ssize_t n = ::recv(s, greeting, sizeof greeting - 1, 0);
          ::close(s);
          if (n > 0 && std::strstr(greeting, "real server") != nullptr) {
            const std::lock_guard<std::mutex> hold(reached_mutex);
            if (reached.size() < reached.capacity())
              reached.emplace_back(uid, begun);
            else
              overflowed = true;
          }
        }
      }
    });
  const auto reached_count = [&] {
    const std::lock_guard<std::mutex> hold(reached_mutex);
    return reached.size();
  };
  // The mail programs reach the server before the bootstrap starts.
  const auto wait_for = [&](const std::function<bool()>& condition) {
    const auto give_up = clock_type::now() + kLong;
    while (!condition() && clock_type::now() < give_up) std::this_thread::sleep_for(20ms);
    return condition();
  };
  EXPECT_TRUE(wait_for([&] { return reached_count() >= static_cast<std::size_t>(kUsers); }));

  platformlog::MemoryLog said;
  std::optional<clock_type::time_point> refused_at;
  clock_type::time_point ended_at = clock_type::time_point::max();
  std::size_t diverted = 0;
  std::string failed;
  std::thread([&] {
    // The bootstrap's namespaces: the client's, and a mount namespace whose
    // /dev/log is the test's log sink (the redirectors' lines).
    const int fd = ::open(ns_path.c_str(), O_RDONLY | O_CLOEXEC);
    const bool entered =
        fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0 && netns_sandbox::private_dev_with_log(log->path());
    if (fd >= 0) ::close(fd);
    if (!entered) {
      failed = "cannot enter the client namespace with the log sink at /dev/log";
      return;
    }
    // The users, in this mount namespace's password database only.
    std::string users = read_whole("/etc/passwd");
    for (int i = 0; i < kUsers; ++i)
      users += "many" + std::to_string(i) + ":x:" + std::to_string(kFirstUid + i) + ":" +
               std::to_string(kFirstUid + i) + "::/nonexistent:/usr/sbin/nologin\n";
    std::ofstream(folder + "/passwd") << users;
    if (::mount((folder + "/passwd").c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0) {
      failed = "cannot put the users in place";
      return;
    }
    redirbootstrap::settings s;
    // The firewall calls run here, not in forked children: this test
    // process has threads (the mail programs, the engines, the log sink),
    // and a child forked while one of them holds the allocator's lock would
    // wait for it for good. The program has no thread; the supervisor's
    // own tests run the calls apart.
    s.run_apart = redirbootstrap::call_here;
    s.redirector = QUORLIX_REDIR_PATH;
    s.runtime_folder = folder + "/run";
    std::vector<redirbootstrap::account> accounts;
    for (int i = 0; i < kUsers; ++i) {
      const uid_t uid = kFirstUid + static_cast<uid_t>(i);
      accounts.push_back({"many" + std::to_string(i), uid, uid, folder});
    }
    s.accounts = [accounts] { return accounts; };
    const std::uint16_t engine_port = engine_a.hijack->port();
    s.start_reading = [engine_port](const redirbootstrap::account&, const std::vector<redirbootstrap::account>&) {
      redirbootstrap::user_config c;
      c.found = true;
      c.text = "TR_ADDRESS_TO_LISTEN=127.0.0.1:" + std::to_string(engine_port) + "\nLSP_PORTS=25\nTR_REDIRECTOR_KEY=" +
               kKey + "\n";
      return redirbootstrap::reading_done(c);
    };
    const auto fw = platformfirewall::make_netfilter_firewall();
    std::set<platformfirewall::rule_owner> owners;
    for (const auto& a : accounts) owners.insert({1, a.uid});
    {
      redirbootstrap::supervisor sup(s, said);
      sup.scan();
      const auto give_up = clock_type::now() + kLong * 4;
      auto next_reading = clock_type::now();
      while (clock_type::now() < give_up && diverted < static_cast<std::size_t>(kUsers)) {
        sup.reap();
        sup.restart_due();
        if (!refused_at && count_lines(said.entries(), "are refused whenever") >= kUsers) refused_at = clock_type::now();
        // Read now and then: a reading crossed by the redirectors' changes
        // is made again, and would slow them down.
        if (refused_at && clock_type::now() >= next_reading) {
          next_reading = clock_type::now() + 1s;
          try {
            diverted = 0;
            for (const auto& [owner, rules] : fw->list_rules_of_each(owners))
              diverted += std::any_of(rules.begin(), rules.end(), [](const platformfirewall::divert_rule& r) {
                return r.kind == platformfirewall::rule_kind::opening && r.port <= 25 && r.port_last >= 25;
              });
          } catch (const platformfirewall::firewall_error&) {
            diverted = 0;  // read again at the next turn
          }
        }
        std::this_thread::sleep_for(50ms);
      }
      // The users' mail goes on a while, diverted.
      const long before = tries;
      while (tries < before + 2 * kUsers && clock_type::now() < give_up) {
        sup.reap();
        sup.restart_due();
        std::this_thread::sleep_for(50ms);
      }
      // What the mail programs meet from here on is the end of the test.
      ended_at = clock_type::now();
      stop = true;
      sup.stop_all();
    }
    try {
      platformfirewall::remove_all_until_gone(*fw);
    } catch (const platformfirewall::firewall_error& e) {
      failed = std::string("the rules could not be removed: ") + e.what();
    }
  }).join();
  stop = true;
  for (std::thread& t : clients) t.join();
  ASSERT_EQ(failed, "");
  const std::vector<std::string> lines = said.entries();
  std::string all;
  for (const std::string& l : lines) all += l + "\n";
  ASSERT_TRUE(refused_at) << "not every user was refused:\n" << all;
  EXPECT_EQ(diverted, static_cast<std::size_t>(kUsers)) << all;
  // Every user refused in the one change the first scan made: one line
  // each, none for a second try.
  EXPECT_EQ(count_lines(lines, "are refused whenever"), kUsers) << all;
  EXPECT_EQ(count_lines(lines, "cannot be refused"), 0) << all;
  int after = 0;
  {
    const std::lock_guard<std::mutex> hold(reached_mutex);
    for (const auto& [uid, begun] : reached) after += begun > *refused_at && begun < ended_at;
  }
  EXPECT_EQ(after, 0) << "connections begun after every user was refused reached the real server";
  EXPECT_FALSE(overflowed) << "more connections reached the real server than were kept";
  // No redirector's rule change timed out, and none ended before it was
  // stopped.
  const int timeouts = log->count_if([](const std::string& l) {
    return l.find("timeouted") != std::string::npos || l.find("did not answer") != std::string::npos;
  });
  EXPECT_EQ(timeouts, 0) << log->all();
  EXPECT_EQ(count_lines(lines, "did not answer"), 0) << all;
  EXPECT_EQ(count_lines(lines, "keeps ending") + count_lines(lines, "ended within"), 0) << all;
}

}  // namespace
