// quorlix-redir-bs as the product runs it, on a machine of the test's own
// (bootstrap_machine.h), with 300 users whose mail programs try the real
// server in a loop from before it starts, each user with an engine of
// their own (mail_crowd.h). One user stops the reader of their
// configuration for its whole time limit. What each user sees: refused as
// soon as their configuration has been read, never at the real server
// once their refusal is said, never at another user's engine, and at their
// own engine once their redirector runs; the user held up is served once
// the bootstrap is told to read again, and a stop of the service ends
// every redirector on its SIGTERM.
#include "bootstrap_machine.h"
#include "stop_openers.h"

#include <netns_sandbox/mail_crowd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>

namespace {

using namespace redir_sandbox;
using clock_type = std::chrono::steady_clock;

const int kUsers = std::getenv("QUORLIX_CROWD_USERS") ? std::atoi(std::getenv("QUORLIX_CROWD_USERS")) : 300;
constexpr uid_t kFirstUid = 21000;

std::string account_of(uid_t uid) { return "crowd" + std::to_string(uid - kFirstUid); }

// The moment each line of the bootstrap's that names a user first came.
class said_when {
 public:
  void note(const std::string& line) {
    const std::lock_guard<std::mutex> hold(mutex_);
    for (const char* part : {"the new mail connections of ", "the configuration of "}) {
      const std::size_t at = line.find(part);
      if (at == std::string::npos) continue;
      const std::size_t name = at + std::strlen(part);
      const std::string who = line.substr(name, line.find(' ', name) - name);
      const std::string what = line.find("are refused") != std::string::npos      ? "refused"
                               : line.find("did not end in time") != std::string::npos ? "timed out"
                                                                                       : "other";
      said_.emplace(who + " " + what, clock_type::now());
    }
  }
  std::optional<clock_type::time_point> at(const std::string& who, const std::string& what) const {
    const std::lock_guard<std::mutex> hold(mutex_);
    const auto found = said_.find(who + " " + what);
    return found == said_.end() ? std::nullopt : std::optional(found->second);
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, clock_type::time_point> said_;
};

void for_each_line(const std::string& all, const std::function<void(const std::string&)>& take) {
  std::istringstream lines(all);
  for (std::string line; std::getline(lines, line);) take(line);
}

// The lines of `all` that `keep` takes.
std::string lines_where(const std::string& all, const std::function<bool(const std::string&)>& keep) {
  std::string out;
  for_each_line(all, [&](const std::string& line) {
    if (keep(line)) out += line + "\n";
  });
  return out;
}

// The lines of `all` that name the account, as whole words.
std::string lines_of(const std::string& all, const std::string& account) {
  return lines_where(all, [&](const std::string& line) {
    for (std::size_t at = line.find(account); at != std::string::npos; at = line.find(account, at + 1)) {
      const std::size_t end = at + account.size();
      if (end == line.size() || !std::isdigit(static_cast<unsigned char>(line[end]))) return true;
    }
    return false;
  });
}

// The lines of the redirectors started for the account (by their pids).
std::string redirector_lines_of(const std::string& all, const std::string& account) {
  const std::string started = "quorlix-redir started for " + account + " (";
  std::vector<std::string> pids;
  for_each_line(all, [&](const std::string& line) {
    const std::size_t at = line.find(started);
    const std::size_t pid = at == std::string::npos ? at : line.find("pid ", at);
    if (pid != std::string::npos) pids.push_back("[" + line.substr(pid + 4, line.find_first_of(",)", pid) - pid - 4) + "]:");
  });
  return lines_where(all, [&](const std::string& line) {
    return std::any_of(pids.begin(), pids.end(),
                       [&](const std::string& pid) { return line.find("quorlix-redir" + pid) != std::string::npos; });
  });
}

class BootstrapCrowd : public Redirector {};

TEST_F(BootstrapCrowd, EveryUserIsRefusedAsReadAndReachesOnlyTheirOwnEngine) {
  if (IsSkipped() || HasFatalFailure()) return;
  ::chmod(folder.c_str(), 0755);  // the users reach their homes
  said_when said;
  in_namespace(client_ns, [&] {
    log = std::make_unique<log_sink>(folder + "/crowd-log", true, [&](const std::string& line) {
      said.note(line);
      return true;
    });
  });
  std::vector<uid_t> uids;
  std::vector<machine_user> accounts;
  for (int i = 0; i < kUsers; ++i) {
    const uid_t uid = kFirstUid + static_cast<uid_t>(i);
    uids.push_back(uid);
    accounts.push_back({account_of(uid), uid, folder + "/home-" + std::to_string(i)});
  }
  netns_sandbox::mail_crowd crowd("/run/netns/" + client_ns, uids, kKey);
  ASSERT_EQ(crowd.error, "");
  for (const machine_user& a : accounts) {
    for (const std::string& d : {a.home, a.home + "/.quorlix"}) {
      ASSERT_EQ(::mkdir(d.c_str(), 0700), 0) << d;
      ASSERT_EQ(::chown(d.c_str(), a.uid, a.uid), 0) << d;
    }
    const std::string config = a.home + "/.quorlix/quorlix.conf";
    std::ofstream(config) << crowd.configuration(a.uid);
    ASSERT_EQ(::chown(config.c_str(), a.uid, a.uid), 0);
    ASSERT_EQ(::chmod(config.c_str(), 0600), 0);
  }
  const machine_user held = accounts.front();
  auto holding = std::make_unique<stop_openers>(held.home + "/.quorlix/quorlix.conf", held.uid);
  if (holding->error != 0) GTEST_SKIP() << "no fanotify permission events here: " << std::strerror(holding->error);
  auto machine = std::make_unique<bootstrap_machine>("/run/netns/" + client_ns, folder, *log, accounts);
  if (machine->unsupported) GTEST_SKIP() << "cannot run the bootstrap on a machine of its own: " << machine->error;
  ASSERT_EQ(machine->error, "");

  // The mail programs reach the real server before the bootstrap starts.
  crowd.start(server_address);
  const auto wait_until = [](const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto give_up = clock_type::now() + limit;
    while (!condition() && clock_type::now() < give_up) std::this_thread::sleep_for(20ms);
    return condition();
  };
  const auto everyone = [&](const std::function<bool(uid_t, const netns_sandbox::mail_crowd::timeline&)>& holds,
                            bool but_held) {
    for (const uid_t uid : uids)
      if (!(but_held && uid == held.uid) && !holds(uid, crowd.of(uid))) return false;
    return true;
  };
  ASSERT_TRUE(wait_until([&] { return everyone([](uid_t, const auto& t) { return !t.at_server.empty(); }, false); },
                         kLong));

  const auto started = clock_type::now();
  ASSERT_EQ(machine->start_in_background(), 0) << machine->output();
  const bool served = wait_until(
      [&] { return everyone([](uid_t, const auto& t) { return t.at_engine.has_value(); }, true); }, kLong * 4);
  const auto timed_out = [&] { return said.at(held.account, "timed out"); };
  EXPECT_TRUE(wait_until([&] { return timed_out().has_value(); }, kLong)) << log->all();
  holding.reset();
  std::string missing;
  for (const uid_t uid : uids) {
    const netns_sandbox::mail_crowd::timeline t = crowd.of(uid);
    if (uid == held.uid || t.at_engine) continue;
    missing += account_of(uid) + ": " + std::to_string(t.tries) + " tries, " +
               (t.refused ? "refused, " : "never refused, ") + std::to_string(t.at_server.size()) +
               " at the real server, " + std::to_string(crowd.hijack_requests(uid)) + " engine requests\n";
  }
  ASSERT_TRUE(served) << "not at their engines:\n" << missing << log->all();

  // The user held up: refused and served once read again.
  ::kill(machine->now().bootstrap.pid, SIGHUP);
  EXPECT_TRUE(wait_until([&] { return crowd.of(held.uid).at_engine.has_value(); }, kLong * 2)) << log->all();
  EXPECT_TRUE(log->wait_for("reload asked (SIGHUP): every user's configuration is read again now", 1, kLong));

  // Nobody at the real server once their refusal was said, nobody at
  // another user's engine; the users read while one reading was held up
  // were refused meanwhile.
  std::optional<clock_type::time_point> first_refused;
  for (const uid_t uid : uids) {
    SCOPED_TRACE(account_of(uid));
    const auto refused = said.at(account_of(uid), "refused");
    ASSERT_TRUE(refused.has_value()) << log->all();
    if (uid != held.uid && (!first_refused || *refused < *first_refused)) first_refused = refused;
    const netns_sandbox::mail_crowd::timeline t = crowd.of(uid);
    std::string late;
    for (const netns_sandbox::mail_crowd::server_try& at : t.at_server)
      if (at.begun > *refused)
        late += " +" + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(at.begun - *refused).count()) +
                " ms (\"" + at.said.substr(0, at.said.find_first_of("\r\n")) + "\")";
    EXPECT_EQ(late, "") << "tries begun after the user's refusal was said reached the real server (after the "
                           "line came)\n"
                        << lines_of(log->all(), account_of(uid)) << "its redirectors' lines:\n"
                        << redirector_lines_of(log->all(), account_of(uid));
    EXPECT_EQ(t.at_other_engine, 0);
  }
  ASSERT_TRUE(first_refused && timed_out());
  const auto since_start = [&](clock_type::time_point at) {
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(at - started).count()) + " ms";
  };
  std::string first_lines;
  for_each_line(log->all(), [&, n = 0](const std::string& line) mutable {
    if (n++ < 40) first_lines += line + "\n";
  });
  EXPECT_LT(*first_refused, *timed_out())
      << "the others waited for the held reading: the first refusal came " << since_start(*first_refused)
      << " after the start, the held reading timed out " << since_start(*timed_out()) << " after it; the first lines:\n"
      << first_lines;
  for (const char* never : {"cannot be refused", "timeouted", "did not answer", "keeps ending", "ended within",
                            "Engine port"})
    EXPECT_EQ(log->count(never), 0) << never << "\n" << log->all();

  // Stopped as systemd stops the unit: every redirector ends its work on
  // its SIGTERM. One the bootstrap still had to kill had only its leaving
  // left: a sanitizer build checks each process's memory as it exits,
  // hundreds at once on a busy machine.
  crowd.stop();
  ::kill(machine->now().bootstrap.pid, SIGTERM);
  EXPECT_TRUE(wait_until([&] { return machine->now().none(); }, kLong)) << log->all();
  for (const uid_t uid : uids) {
    const std::string account = account_of(uid);
    if (log->count("quorlix-redir for " + account + " did not end on SIGTERM") == 0) continue;
    const std::string its = redirector_lines_of(log->all(), account);
    EXPECT_NE(its.find("quorlix-redir stopped"), std::string::npos)
        << account << "'s redirector was killed before it had stopped on its SIGTERM:\n"
        << its;
  }
  for (const char* report : {"Sanitizer", "runtime error:"})
    EXPECT_EQ(machine->output().find(report), std::string::npos) << machine->output();
}

}  // namespace
