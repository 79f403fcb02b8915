// The supervisor against real files and processes: users' configurations
// read as those users, and a stand-in redirector (a script that records its
// arguments, the copy it was given and the signals it got) supervised.
// Reading as another user and the root-only copies need root.
#include "supervisor_fixture.h"

#include <algorithm>

namespace {

using namespace bootstrap_test;

TEST_F(AsRoot, EachUserGetsARedirectorWithARootOnlyCopyOfTheirRedirectorKeys) {
  temp_folder t;
  fixture f(t);
  redirbootstrap::supervisor sup(f.s, f.log);
  sup.scan();
  ASSERT_EQ(sup.running().size(), 2u);
  for (const uid_t uid : {kUser, kOther}) {
    ASSERT_TRUE(wait_for([&] { return !f.started(uid).empty(); }));
    const std::string copy = sup.config_path(uid);
    EXPECT_EQ(read(f.record + std::to_string(uid) + ".args"),
              "-c " + copy + " -u " + std::to_string(uid) + " -f 1\n");
    struct stat st {};
    ASSERT_EQ(::lstat(copy.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(::lstat((f.s.runtime_folder + "/redir").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
  }
  // Nothing but the redirector's keys leaves the user's file; a queue of
  // the user's own comes with them.
  EXPECT_EQ(f.started(kUser), "TR_ADDRESS_TO_LISTEN=127.0.0.1:4001\nLSP_PORTS=25\n" + queue_line(38010));
  EXPECT_EQ(f.started(kOther), "TR_ADDRESS_TO_LISTEN=127.0.0.1:4002\nLSP_PORTS=25\n" + queue_line(38011));

  // A changed configuration reaches the running redirector; a vanished one
  // stops it and its copy goes.
  const pid_t first = sup.running().at(kUser);
  write(f.a.folder + "/quorlix.conf", "TR_ADDRESS_TO_LISTEN=127.0.0.1:4011\nLSP_PORTS=25,587\n", kUser);
  ::unlink((f.b.folder + "/quorlix.conf").c_str());
  sup.scan();
  EXPECT_EQ(sup.running().at(kUser), first);
  EXPECT_TRUE(wait_for([&] {
    return read(f.record + std::to_string(kUser) + ".reloaded") ==
           "TR_ADDRESS_TO_LISTEN=127.0.0.1:4011\nLSP_PORTS=25,587\n" + queue_line(38010);
  }));
  EXPECT_TRUE(f.settle(sup, [&] { return sup.running().count(kOther) == 0; }));
  EXPECT_EQ(read(f.record + std::to_string(kOther) + ".term"), "term\n");
  EXPECT_NE(::access(sup.config_path(kOther).c_str(), F_OK), 0);

  sup.stop_all();
  EXPECT_TRUE(sup.running().empty());
  EXPECT_EQ(read(f.record + std::to_string(kUser) + ".term"), "term\n");
}

// The root-only copies cannot be written (the runtime folder is not a
// folder): the scan says so, and the next scan after the folder is fixed
// starts the users' redirectors and gives a changed copy to a running one.
TEST_F(AsRoot, ACopyThatCouldNotBeWrittenIsWrittenAtTheNextScan) {
  temp_folder t;
  fixture f(t);
  write(f.s.runtime_folder, "", 0);
  redirbootstrap::supervisor sup(f.s, f.log);
  EXPECT_THROW(sup.scan(), std::runtime_error);
  EXPECT_TRUE(sup.running().empty());
  ASSERT_EQ(::unlink(f.s.runtime_folder.c_str()), 0);
  sup.scan();
  ASSERT_EQ(sup.running().size(), 2u);
  ASSERT_TRUE(wait_for([&] { return !f.started(kUser).empty(); }));

  const std::string changed = "TR_ADDRESS_TO_LISTEN=127.0.0.1:4011\nLSP_PORTS=25\n";
  write(f.a.folder + "/quorlix.conf", changed, kUser);
  ::chmod((f.s.runtime_folder + "/redir").c_str(), 0777);  // no longer root's alone
  EXPECT_THROW(sup.scan(), std::runtime_error);
  ::chmod((f.s.runtime_folder + "/redir").c_str(), 0700);
  sup.scan();
  EXPECT_EQ(read(sup.config_path(kUser)), changed + queue_line(38010));
  EXPECT_TRUE(wait_for([&] { return read(f.record + std::to_string(kUser) + ".reloaded") == changed + queue_line(38010); }))
      << read(f.record + std::to_string(kUser) + ".reloaded");
}

TEST_F(AsRoot, ARefusedConfigurationIsSaidOnceAndGetsNoRedirector) {
  temp_folder t;
  fixture f(t);
  ::chmod((f.b.folder + "/quorlix.conf").c_str(), 0666);
  redirbootstrap::supervisor sup(f.s, f.log);
  sup.scan();
  sup.scan();
  EXPECT_EQ(sup.running().count(kOther), 0u);
  EXPECT_EQ(f.said("user64102 is not used"), 1);
}

TEST_F(AsRoot, AnEndedRedirectorIsStartedAgainUnlessItRefusedItsConfiguration) {
  temp_folder t;
  fixture f(t);
  redirbootstrap::supervisor sup(f.s, f.log);
  sup.scan();
  ASSERT_EQ(sup.running().size(), 2u);
  // Both die; started again, kOther's ends at once with status 2 (its
  // configuration is bad) and is left alone.
  std::ofstream(f.record + std::to_string(kOther) + ".status") << "2";
  const pid_t user_pid = sup.running().at(kUser);
  ::kill(user_pid, SIGKILL);
  ::kill(sup.running().at(kOther), SIGKILL);
  ASSERT_TRUE(f.settle(sup, [&] {
    return sup.running().count(kUser) == 1 && sup.running().at(kUser) != user_pid &&
           f.said("user64102 is started again once its configuration changes") == 1;
  }));
  // Well past the pause it would have had.
  std::this_thread::sleep_for(600ms);
  sup.reap();
  sup.restart_due();
  EXPECT_EQ(sup.running().count(kOther), 0u) << "restarted with a configuration it refused";
  const std::string said = f.all_said();
  EXPECT_NE(said.find(" was killed by signal 9\n"), std::string::npos) << said;
  EXPECT_NE(said.find("quorlix-redir for user64102 ended with exit status 2\n"), std::string::npos) << said;

  // Once the configuration changes it gets its chance again.
  ::unlink((f.record + std::to_string(kOther) + ".status").c_str());
  write(f.b.folder + "/quorlix.conf", "TR_ADDRESS_TO_LISTEN=127.0.0.1:4022\nLSP_PORTS=25\n", kOther);
  sup.scan();
  EXPECT_EQ(sup.running().count(kOther), 1u);
}

// A user's rules go when that user's protection ends, once the redirector
// has ended, and never when the bootstrap stops or a redirector restarts;
// a removal that fails is tried again at the next scan, unless the user is
// back by then.
TEST_F(AsRoot, AUsersRulesGoOnlyWhenTheirProtectionEnds) {
  temp_folder t;
  fixture f(t);
  f.s.rule_number = 7;
  {
    redirbootstrap::supervisor sup(f.s, f.log);
    sup.scan();
    ASSERT_EQ(sup.running().size(), 2u);
    // Both have recorded their process ids, which tell below whether a
    // removal came after the end.
    for (const uid_t uid : {kUser, kOther}) ASSERT_TRUE(wait_for([&] { return !f.started(uid).empty(); }));
    ::kill(sup.running().at(kUser), SIGKILL);
    ASSERT_TRUE(f.settle(sup, [&] { return sup.running().size() == 2u; }));
    EXPECT_TRUE(f.removed.empty()) << "a restart keeps the rules";

    ::unlink((f.b.folder + "/quorlix.conf").c_str());
    sup.scan();
    EXPECT_TRUE(f.settle(sup, [&] { return !f.removed.empty(); }));
    EXPECT_EQ(f.removed, (std::vector<fixture::removal>{{7, kOther, true}}));
    sup.scan();
    EXPECT_EQ(f.removed.size(), 1u) << "removed once";

    // Not removable now: tried again at each scan until it is.
    f.fail_removal = true;
    ::unlink((f.a.folder + "/quorlix.conf").c_str());
    sup.scan();
    ASSERT_TRUE(f.settle(sup, [&] { return f.said("the firewall rules of user64101 cannot be removed yet") == 1; }));
    EXPECT_EQ(sup.running().size(), 0u);
    sup.scan();
    f.fail_removal = false;
    sup.scan();
    EXPECT_EQ(f.removed, (std::vector<fixture::removal>{{7, kOther, true}, {7, kUser, true}}));
    EXPECT_EQ(f.said("the firewall rules of user64101 cannot be removed yet: iptables-restore"), 2) << f.all_said();
    EXPECT_EQ(f.said("the firewall rules of user64101 are removed"), 1) << f.all_said();

    // Gone and back before the removal could be made: the rules stay for
    // the new redirector.
    f.fail_removal = true;
    write(f.a.folder + "/quorlix.conf", "TR_ADDRESS_TO_LISTEN=127.0.0.1:4001\nLSP_PORTS=25\n", kUser);
    sup.scan();
    ::unlink((f.a.folder + "/quorlix.conf").c_str());
    sup.scan();
    ASSERT_TRUE(f.settle(sup, [&] { return f.said("the firewall rules of user64101 cannot be removed yet") == 3; }));
    write(f.a.folder + "/quorlix.conf", "TR_ADDRESS_TO_LISTEN=127.0.0.1:4001\nLSP_PORTS=25\n", kUser);
    f.fail_removal = false;
    sup.scan();
    EXPECT_EQ(sup.running().count(kUser), 1u);
    EXPECT_EQ(f.removed.size(), 2u) << "the user came back: nothing removed";
    // The bootstrap's own end (the destructor's stop_all) removes nothing.
  }
  EXPECT_EQ(f.removed.size(), 2u);
}

// The service was stopped (the rules kept) while a user's configuration
// went; another user is gone from the password database, and one never had
// a configuration: at its start the bootstrap removes the rules of each of
// them, and keeps those of the user it serves, who takes the queue its
// kept rules name. A firewall that cannot be read for them is asked again
// at the next scan; until it answers, no queue is chosen.
TEST_F(AsRoot, RulesKeptFromBeforeGoAtTheStartForEveryUserNotServed) {
  for (const bool readable_at_once : {true, false}) {
    SCOPED_TRACE(readable_at_once ? "the firewall answers" : "the firewall answers at the second scan");
    temp_folder t;
    fixture f(t);
    f.s.rule_number = f.owners_number = 7;
    constexpr uid_t kGone = 64199;
    f.owners = {{kUser, 38012}, {kOther, 38010}, {kGone, 38011}, {65534, 38013}};
    ::unlink((f.b.folder + "/quorlix.conf").c_str());
    f.fail_owners = !readable_at_once;
    redirbootstrap::supervisor sup(f.s, f.log);
    sup.scan();
    EXPECT_EQ(sup.running().count(kUser), readable_at_once ? 1u : 0u);
    if (!readable_at_once) {
      EXPECT_TRUE(f.removed.empty());
      EXPECT_EQ(f.said("the firewall rules kept from before cannot be read yet: nf_tables did not answer in time"), 1);
      f.fail_owners = false;
      sup.scan();
      EXPECT_EQ(sup.running().count(kUser), 1u);
    }
    std::set<uid_t> removed;
    for (const fixture::removal& r : f.removed) {
      EXPECT_EQ(r.number, 7);
      removed.insert(r.uid);
    }
    EXPECT_EQ(removed, (std::set<uid_t>{kOther, kGone, 65534}));
    EXPECT_EQ(f.removed.size(), 3u) << "each once";
    EXPECT_EQ(f.said("the firewall rules of user64102 are removed: their mail goes to the servers directly"), 1);
    EXPECT_EQ(f.said("the firewall rules of uid 64199 (no such user) are removed"), 1);
    ASSERT_TRUE(wait_for([&] { return !f.started(kUser).empty(); }));
    EXPECT_EQ(f.started(kUser), "TR_ADDRESS_TO_LISTEN=127.0.0.1:4001\nLSP_PORTS=25\n" + queue_line(38012));
    sup.scan();
    EXPECT_EQ(f.removed.size(), 3u) << "looked at once, at the start";
  }
}

// A configuration whose reading does not end in time (a machine too busy,
// a file on a mount that hangs) tells nothing about the user: what the
// user had stays. Kept rules of such a user stay until the file is read,
// a running redirector goes on with what it has; once read, the usual
// holds (served, or the rules go).
TEST_F(AsRoot, AConfigurationNotReadInTimeEndsNobodysProtection) {
  temp_folder t;
  fixture f(t);
  f.owners = {{kUser, 38010}, {kOther, 38011}};
  std::set<uid_t> slow = {kOther};
  f.s.start_reading = [&](const redirbootstrap::account& a, const std::vector<redirbootstrap::account>& everyone) {
    if (slow.count(a.uid) != 0) {
      redirbootstrap::user_config c;
      c.found = true;
      c.refusal = "reading quorlix.conf did not end in time";
      c.unsettled = true;
      return redirbootstrap::reading_done(c);
    }
    return redirbootstrap::start_reading(a, everyone);
  };
  redirbootstrap::supervisor sup(f.s, f.log);
  sup.scan();
  EXPECT_EQ(sup.running().count(kUser), 1u);
  EXPECT_EQ(sup.running().count(kOther), 0u);
  EXPECT_TRUE(f.removed.empty()) << "the kept rules of a user not read yet went";

  // Read at last, and not served: its kept rules go now.
  slow.clear();
  ::unlink((f.b.folder + "/quorlix.conf").c_str());
  sup.scan();
  EXPECT_EQ(f.removed, (std::vector<fixture::removal>{{1, kOther, false}}));

  write(f.b.folder + "/quorlix.conf", "TR_ADDRESS_TO_LISTEN=127.0.0.1:4002\nLSP_PORTS=25\n", kOther);
  sup.scan();
  ASSERT_EQ(sup.running().size(), 2u);
  const std::map<uid_t, pid_t> before = sup.running();
  slow = {kUser, kOther};
  sup.scan();
  sup.scan();
  EXPECT_EQ(sup.running(), before) << "a redirector stopped or started again for a file not read";
  EXPECT_EQ(f.removed.size(), 1u);
  // Said once each time it begins: at the start for the other user, then
  // for both.
  EXPECT_EQ(f.said("could not be read this time (reading quorlix.conf did not end in time): what it had stays"), 3);
  EXPECT_EQ(read(f.record + std::to_string(kUser) + ".term"), "");

  // Gone once it is read: that user's protection ends as always.
  slow.clear();
  ::unlink((f.a.folder + "/quorlix.conf").c_str());
  sup.scan();
  ASSERT_TRUE(f.settle(sup, [&] { return f.removed.size() == 2u; }));
  EXPECT_EQ(sup.running().count(kUser), 0u);
  EXPECT_EQ(f.removed.back(), (fixture::removal{1, kUser, true}));
}

// A scan reads the users' configurations, each in a child that may take
// seconds on a busy machine. A redirector that ends meanwhile is collected
// and started again after its pause, as the loop would, not once every
// reading is done: its user's connections wait in the queue only for that.
// Each slow reading here ends only once it sees the killed redirector's
// successor; a scan that held the restart up would never end. Once the
// program is told to end, a scan reads no more, and what ends is collected
// but not started again, even when its restart is due: the program stops
// the others at once.
TEST_F(AsRoot, ARedirectorThatEndsDuringAScanIsStartedAgainBeforeTheScanEnds) {
  temp_folder t;
  fixture f(t);
  const std::vector<uid_t> slow = {64111, 64112, 64113, 64114};
  for (const uid_t uid : slow) f.more.push_back({"slow" + std::to_string(uid), uid, uid, "/nonexistent"});
  bool ending = false;
  f.s.ending = [&] { return ending; };
  redirbootstrap::supervisor* sup = nullptr;
  pid_t killed = 0;
  bool slow_now = false;
  std::map<uid_t, pid_t> seen;  // per slow reading: the successor it saw
  auto successor = [&]() -> pid_t {
    const std::map<uid_t, pid_t> now = sup->running();
    const auto found = now.find(kUser);
    return found != now.end() && found->second != killed ? found->second : 0;
  };
  // A reading that ends once the successor runs, and notes which it saw.
  class until_successor : public redirbootstrap::pending_reading {
   public:
    explicit until_successor(std::function<bool()> seen) : seen_(std::move(seen)) {}
    bool ended() override { return done_ || (done_ = seen_()); }
    redirbootstrap::user_config result() override { return {}; }  // these users have no configuration

   private:
    std::function<bool()> seen_;
    bool done_ = false;
  };
  f.s.start_reading = [&](const redirbootstrap::account& a, const std::vector<redirbootstrap::account>& everyone) {
    if (std::find(slow.begin(), slow.end(), a.uid) == slow.end()) return redirbootstrap::start_reading(a, everyone);
    if (!slow_now) return redirbootstrap::reading_done({});
    // The first slow reading comes after the users served were read.
    if (a.uid == slow.front() && killed > 0) ::kill(killed, SIGKILL);
    const uid_t uid = a.uid;
    return std::unique_ptr<redirbootstrap::pending_reading>(std::make_unique<until_successor>([&, uid] {
      if (successor() == 0) return false;
      seen[uid] = successor();
      return true;
    }));
  };
  redirbootstrap::supervisor s(f.s, f.log);
  sup = &s;
  s.scan();
  ASSERT_EQ(s.running().size(), 2u);
  ASSERT_TRUE(wait_for([&] { return !f.started(kUser).empty(); }));
  killed = s.running().at(kUser);
  const pid_t other = s.running().at(kOther);

  slow_now = true;
  s.scan();
  ASSERT_EQ(seen.size(), slow.size());
  const pid_t next = seen.at(slow.front());
  EXPECT_NE(next, 0) << "not started again while the scan read the others";
  for (const uid_t uid : slow) EXPECT_EQ(seen.at(uid), next) << "uid " << uid;
  // Started once, and the scan that followed took it as it found it.
  EXPECT_EQ(s.running(), (std::map<uid_t, pid_t>{{kUser, next}, {kOther, other}}));
  EXPECT_EQ(f.said("quorlix-redir started for user64101"), 2);
  EXPECT_EQ(f.said("quorlix-redir for user64101 was killed by signal 9"), 1);
  EXPECT_EQ(read(f.record + std::to_string(kUser) + ".term"), "");
  EXPECT_TRUE(f.removed.empty()) << "a restart keeps the rules";

  ASSERT_TRUE(wait_for([&] { return read(f.record + std::to_string(kUser) + ".pid") == std::to_string(next) + "\n"; }));
  ending = true;
  seen.clear();
  ::kill(next, SIGKILL);
  s.scan();
  EXPECT_TRUE(seen.empty()) << "read after the program was told to end";
  ASSERT_TRUE(wait_for([&] {
    s.reap();
    s.restart_due();
    return s.running().count(kUser) == 0 && s.next_wakeup() == 0ms;
  }));
  s.restart_due();
  EXPECT_EQ(f.said("quorlix-redir for user64101 was killed by signal 9"), 2);
  EXPECT_EQ(s.running(), (std::map<uid_t, pid_t>{{kOther, other}}));
}

}  // namespace
