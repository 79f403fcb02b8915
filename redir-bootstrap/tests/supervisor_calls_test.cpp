// What the supervisor does for each user beside the redirector: the
// refusal of the user's mail connections, the user's own queue, and never
// waiting on one user (a redirector that will not stop, a firewall call
// that does not answer, a reader its user stopped) while others need it.
#include "supervisor_fixture.h"

#include <platformfirewall/firewall.h>

#include <algorithm>
#include <set>

namespace {

using namespace bootstrap_test;

// Served: refused before the user's first redirector starts, for the
// LSP_PORTS of the copy; new ports refused before the redirector reloads
// and takes them; still refused while the redirector keeps ending; the
// refusal removed after the rules once the protection ends.
TEST_F(AsRoot, AServedUserIsRefusedFromBeforeTheFirstStartUntilTheProtectionEnds) {
  temp_folder t;
  fixture f(t);
  write(f.a.folder + "/quorlix.conf", "TR_ADDRESS_TO_LISTEN=127.0.0.1:4001\nLSP_PORTS=110, 25 ,25\n", kUser);
  redirbootstrap::supervisor sup(f.s, f.log);
  sup.scan();
  ASSERT_EQ(sup.running().size(), 2u);
  // Each refused before its redirector started.
  EXPECT_EQ(f.events, (std::vector<std::string>{"refuse 64101 25 110", "refuse 64102 25"}));
  ASSERT_TRUE(wait_for([&] { return !f.started(kUser).empty(); }));

  write(f.a.folder + "/quorlix.conf", "TR_ADDRESS_TO_LISTEN=127.0.0.1:4001\nLSP_PORTS=25,465,587\n", kUser);
  sup.scan();
  ASSERT_EQ(f.events.size(), 3u);
  EXPECT_EQ(f.events.back(), "refuse 64101 25 465 587 (started)") << "reloaded before the new ports were refused";
  EXPECT_TRUE(wait_for([&] { return !read(f.record + std::to_string(kUser) + ".reloaded").empty(); }));

  // A redirector that keeps ending (its start fails): the user stays
  // refused, and each end says what is going on.
  std::ofstream(f.record + std::to_string(kUser) + ".status") << "1";
  ::kill(sup.running().at(kUser), SIGKILL);
  ASSERT_TRUE(f.settle(sup, [&] { return f.said("quorlix-redir for user64101 keeps ending (3 times in a row") == 1; }));
  EXPECT_EQ(f.events.size(), 3u) << f.events.back();
  EXPECT_GE(f.said("until one runs, the user's new mail connections are refused"), 2) << f.all_said();

  ::unlink((f.a.folder + "/quorlix.conf").c_str());
  sup.scan();
  ASSERT_TRUE(f.settle(sup, [&] { return f.events.size() == 5u; })) << f.all_said() << ::testing::PrintToString(f.events);
  EXPECT_EQ(std::vector<std::string>(f.events.begin() + 3, f.events.end()),
            (std::vector<std::string>{"remove 64101", "refuse 64101 none (started, reloaded)"}));
  sup.scan();
  EXPECT_EQ(f.events.size(), 5u) << "removed once";
}

// A refusal removed or changed from outside is made again at the next
// scan, as a redirector makes its rules again; one in place is left alone.
TEST_F(AsRoot, ARefusalChangedFromOutsideIsMadeAgainAtTheNextScan) {
  temp_folder t;
  fixture f(t);
  redirbootstrap::supervisor sup(f.s, f.log);
  sup.scan();
  ASSERT_EQ(f.events, (std::vector<std::string>{"refuse 64101 25", "refuse 64102 25"}));
  ASSERT_TRUE(wait_for([&] { return !f.started(kUser).empty(); }));
  sup.scan();
  EXPECT_EQ(f.events.size(), 2u) << "a refusal in place is not made again";
  f.refusals.erase(kUser);
  f.refusals[kOther] = {25, 110};
  sup.scan();
  EXPECT_EQ(std::vector<std::string>(f.events.begin() + 2, f.events.end()),
            (std::vector<std::string>{"refuse 64101 25 (started)", "refuse 64102 25 (started)"}));
  EXPECT_EQ(f.said("the refusal of the mail connections of user64101 is not as it was made"), 1) << f.all_said();
  sup.scan();
  EXPECT_EQ(f.events.size(), 4u);
}

// No redirector starts before its user's refusal stands: a refusal that
// cannot be made holds the user's redirector back, said once, and is made
// again after the restart pause until it is in place; one the firewall
// lost (the change succeeded, the reading back does not find it) is made
// again as well before the redirector starts.
TEST_F(AsRoot, NoRedirectorStartsBeforeItsUsersRefusalStands) {
  temp_folder t;
  fixture f(t);
  f.fail_refusal = true;
  redirbootstrap::supervisor sup(f.s, f.log);
  sup.scan();
  ASSERT_TRUE(f.settle(sup, [&] { return f.refusal_changes >= 3; }));
  EXPECT_TRUE(sup.running().empty());
  EXPECT_EQ(f.said("the mail connections of user64101 cannot be refused: ip6tables-restore: Address family not "
                   "supported by protocol"),
            1)
      << f.all_said();
  f.fail_refusal = false;
  ASSERT_TRUE(f.settle(sup, [&] { return sup.running().size() == 2u; }));
  // Each user's refusal is made again after their own pause: in either
  // order.
  std::vector<std::string> made = f.events;
  std::sort(made.begin(), made.end());
  EXPECT_EQ(made, (std::vector<std::string>{"refuse 64101 25", "refuse 64102 25"}));
  EXPECT_EQ(f.said("the new mail connections of user64101 to ports 25 are refused"), 1);
  const int changes = f.refusal_changes;
  sup.scan();
  EXPECT_EQ(f.refusal_changes, changes) << "made again once in place";
}

TEST_F(AsRoot, ARefusalTheFirewallLostIsMadeAgainBeforeTheRedirectorStarts) {
  temp_folder t;
  fixture f(t);
  platformfirewall::simulated_firewall firewall;
  firewall.drop_changes = true;
  // Each user's refusals, in order: whether their redirector had started
  // by then. The readings run side by side: the first change, the one
  // lost, holds whichever users were read by then.
  std::map<uid_t, std::vector<std::string>> seen;
  std::set<uid_t> lost;
  f.s.firewall.set_changes = [&](int number, const redirbootstrap::change_plan& plan) {
    for (const auto& [uid, part] : plan) {
      if (!part.refusal) continue;
      seen[uid].push_back(f.started(uid).empty() ? "waiting" : "started");
      if (firewall.drop_changes) lost.insert(uid);
    }
    const redirbootstrap::change_outcome out = redirbootstrap::make_changes(firewall, nullptr, number, plan);
    firewall.drop_changes = false;
    return out;
  };
  redirbootstrap::supervisor sup(f.s, f.log);
  sup.scan();
  ASSERT_TRUE(f.settle(sup, [&] { return sup.running().size() == 2u; }));
  ASSERT_FALSE(lost.empty());
  for (const uid_t uid : {kUser, kOther}) {
    const std::string name = "user" + std::to_string(uid);
    const bool was_lost = lost.count(uid) != 0;
    EXPECT_EQ(seen[uid], std::vector<std::string>(was_lost ? 2 : 1, "waiting"))
        << name << ": started on a refusal that does not stand";
    EXPECT_EQ(firewall.list_refusals({uid}).at(uid), (std::vector<std::uint16_t>{25}));
    EXPECT_EQ(f.said("the mail connections of " + name + " cannot be refused: the rules were not in place when "
                     "read back"),
              was_lost ? 1 : 0)
        << f.all_said();
  }
}

// Users whose configuration names no queue get one each from the range:
// the one their kept rules name first, never one another user's rules or
// lines name or another program holds; one freed when a user's protection
// ended is given again; a user for whom none is free waits, refused. A
// redirector started again, and a bootstrap started again, keep the queue.
TEST_F(AsRoot, EveryUserWithoutAQueueGetsOneOfTheirOwn) {
  temp_folder t;
  fixture f(t);
  constexpr uid_t kThird = 64103, kGone = 64199;
  const home c(t, kThird);
  write(c.folder + "/quorlix.conf", "TR_ADDRESS_TO_LISTEN=127.0.0.1:4003\nLSP_PORTS=25\n", kThird);
  f.more.push_back(c.user(kThird));
  write(f.b.folder + "/quorlix.conf", "TR_ADDRESS_TO_LISTEN=127.0.0.1:4002\nLSP_PORTS=25\nLSP_OSX_PORTS_TO_LISTEN=40001\n",
        kOther);
  f.s.queues = {40000, 40003};
  f.held = {40000};
  f.owners = {{kUser, 40003}, {kGone, 40002}};
  {
    redirbootstrap::supervisor sup(f.s, f.log);
    sup.scan();
    EXPECT_GE(f.said("no queue is free for user64103 (40000 to 40003 are taken or held by other programs)"), 1)
        << f.all_said();
    // The gone user's rules went in that scan: the next try takes its queue.
    ASSERT_TRUE(f.settle(sup, [&] { return sup.running().size() == 3u; }));
    for (const uid_t uid : {kUser, kOther, kThird}) ASSERT_TRUE(wait_for([&] { return !f.started(uid).empty(); }));
    EXPECT_EQ(f.started(kUser), "TR_ADDRESS_TO_LISTEN=127.0.0.1:4001\nLSP_PORTS=25\n" + queue_line(40003));
    EXPECT_EQ(f.started(kOther), "TR_ADDRESS_TO_LISTEN=127.0.0.1:4002\nLSP_PORTS=25\nLSP_OSX_PORTS_TO_LISTEN=40001\n");
    EXPECT_EQ(f.started(kThird), "TR_ADDRESS_TO_LISTEN=127.0.0.1:4003\nLSP_PORTS=25\n" + queue_line(40002));

    const pid_t first = sup.running().at(kThird);
    ::unlink((f.record + std::to_string(kThird) + ".started").c_str());
    ::kill(first, SIGKILL);
    ASSERT_TRUE(f.settle(sup, [&] { return sup.running().count(kThird) != 0 && sup.running().at(kThird) != first; }));
    ASSERT_TRUE(wait_for([&] { return !f.started(kThird).empty(); }));
    EXPECT_EQ(f.started(kThird), "TR_ADDRESS_TO_LISTEN=127.0.0.1:4003\nLSP_PORTS=25\n" + queue_line(40002));
  }
  // Started again with the users' rules kept: the same queues, whatever
  // is free besides.
  f.owners = {{kUser, 40003}, {kThird, 40002}};
  f.held.clear();
  for (const uid_t uid : {kUser, kThird}) ::unlink((f.record + std::to_string(uid) + ".started").c_str());
  redirbootstrap::supervisor again(f.s, f.log);
  again.scan();
  for (const uid_t uid : {kUser, kThird}) ASSERT_TRUE(wait_for([&] { return !f.started(uid).empty(); }));
  EXPECT_EQ(f.started(kUser), "TR_ADDRESS_TO_LISTEN=127.0.0.1:4001\nLSP_PORTS=25\n" + queue_line(40003));
  EXPECT_EQ(f.started(kThird), "TR_ADDRESS_TO_LISTEN=127.0.0.1:4003\nLSP_PORTS=25\n" + queue_line(40002));
}

// The redirectors due to start get their rules in one change for all of
// them, with their refusal and before any of them starts: each the rules
// it would make itself on the queue its copy gives and its ports (one
// change for all those due at once: the calls are made here at once, so
// each user read is due alone). A user whose lines name their queues (the
// redirector's own choice among them), and one whose lines the redirector
// would refuse, are left out; a restarted redirector finds its rules asked
// already. A change that fails holds nobody back: each redirector makes
// its own, said once.
TEST_F(AsRoot, TheRedirectorsStartingGetTheirRulesInAChangeFirst) {
  temp_folder t;
  fixture f(t);
  constexpr uid_t kThird = 64103, kFourth = 64104;
  const home c(t, kThird), d(t, kFourth);
  write(c.folder + "/quorlix.conf", "TR_ADDRESS_TO_LISTEN=127.0.0.1:4003\nLSP_PORTS=110,25\nLSP_OSX_PORTS_TO_LISTEN=40001\n",
        kThird);
  write(d.folder + "/quorlix.conf", "LSP_PORTS=25\n", kFourth);  // no engine: the redirector refuses it
  std::ofstream(f.record + std::to_string(kFourth) + ".status") << "2";
  f.more = {c.user(kThird), d.user(kFourth)};
  f.s.queues = {40002, 40009};
  std::vector<std::string> seen;  // each user asked: refused by then, and whether its redirector had started
  f.s.firewall.set_changes = [&](int number, const redirbootstrap::change_plan& plan) {
    redirbootstrap::change_plan rest;
    redirbootstrap::change_outcome failed;
    for (const auto& [uid, part] : plan) {
      if (part.start_rules && f.fail_removal) {
        failed.failed[uid] = "iptables-restore: Resource temporarily unavailable";
        continue;
      }
      if (part.start_rules)
        seen.push_back(std::to_string(uid) + " rule " + std::to_string(number) + " queue " +
                       std::to_string(part.start_rules->queue) +
                       (part.refusal ? " with its refusal" : f.refusals.count(uid) != 0 ? " refused" : " not refused") +
                       (f.started(uid).empty() ? " waiting" : " started"));
      rest[uid] = part;
    }
    f.diversion_changes += !failed.failed.empty();
    redirbootstrap::change_outcome out = f.change(number, rest);
    out.failed.insert(failed.failed.begin(), failed.failed.end());
    return out;
  };
  int changes_first = 0;
  {
    redirbootstrap::supervisor sup(f.s, f.log);
    sup.scan();
    ASSERT_TRUE(f.settle(sup, [&] { return sup.running().size() == 3u && f.said("quorlix-redir for user64104") > 0; }))
        << f.all_said();
    // A change each, or one for both where the second was read before the
    // first change began.
    EXPECT_TRUE(f.diversion_changes == 1 || f.diversion_changes == 2) << f.diversion_changes;
    EXPECT_EQ(seen, (std::vector<std::string>{"64101 rule 1 queue 40002 with its refusal waiting",
                                              "64102 rule 1 queue 40003 with its refusal waiting"}));
    EXPECT_EQ(f.diverted[kUser].ports, (std::vector<std::uint16_t>{25}));
    EXPECT_TRUE(sup.running().count(kThird) != 0 && sup.running().count(kFourth) == 0) << f.all_said();
    for (const uid_t uid : {kUser, kOther}) ASSERT_TRUE(wait_for([&] { return !f.started(uid).empty(); }));
    EXPECT_EQ(f.started(kUser), "TR_ADDRESS_TO_LISTEN=127.0.0.1:4001\nLSP_PORTS=25\n" + queue_line(40002));

    changes_first = f.diversion_changes;
    const pid_t first = sup.running().at(kUser);
    ::kill(first, SIGKILL);
    ASSERT_TRUE(f.settle(sup, [&] { return sup.running().count(kUser) != 0 && sup.running().at(kUser) != first; }));
    EXPECT_EQ(f.diversion_changes, changes_first) << "asked again for a redirector started again";
  }
  // Started again, the change failing: every redirector still starts.
  f.fail_removal = true;
  for (const uid_t uid : {kUser, kOther}) ::unlink((f.record + std::to_string(uid) + ".started").c_str());
  redirbootstrap::supervisor again(f.s, f.log);
  again.scan();
  ASSERT_TRUE(f.settle(again, [&] { return again.running().size() == 3u; }));
  // Failed for each of the two in a change of their own, or for both in one.
  const auto not_made = [&](int of) {
    return f.said("the rules of " + std::to_string(of) + " of " + std::to_string(of) +
                  " redirectors starting were not made for them at once (iptables-restore: Resource temporarily "
                  "unavailable): each of those redirectors makes its own");
  };
  const int failed = f.diversion_changes - changes_first;
  EXPECT_TRUE((failed == 2 && not_made(1) == 2) || (failed == 1 && not_made(2) == 1)) << failed << "\n"
                                                                                       << f.all_said();
}

// One user's redirector that will not end on SIGTERM, and one user's
// removal that does not answer, hold nobody else up: meanwhile another
// user's redirector is started again, another's changed configuration is
// read and reloaded, and a third user's rules are removed. The calls run
// in children of their own, as in the program.
TEST_F(AsRoot, NothingDoneForOneUserHoldsUpAnother) {
  temp_folder t;
  fixture f(t);
  constexpr uid_t kThird = 64103;
  const home c(t, kThird);
  write(c.folder + "/quorlix.conf", "TR_ADDRESS_TO_LISTEN=127.0.0.1:4003\nLSP_PORTS=25\n", kThird);
  f.more.push_back(c.user(kThird));
  f.s.run_apart = redirbootstrap::call_in_child;
  f.s.stop_timeout = std::chrono::hours(1);  // only the test kills it
  // Each removal in its child: the other user's waits until released.
  const std::string removals = t.path + "/removals", release = t.path + "/release";
  f.s.firewall.remove_rules = [&](int, uid_t uid) {
    if (uid == kOther)
      while (::access(release.c_str(), F_OK) != 0) std::this_thread::sleep_for(10ms);
    std::ofstream(removals, std::ios::app) << uid << "\n";
  };
  f.s.firewall.set_changes = [](int, const redirbootstrap::change_plan& plan) {
    redirbootstrap::change_outcome all;
    for (const auto& [uid, part] : plan) all.standing.insert(uid);
    return all;
  };
  f.s.firewall.remove_refusal = [](uid_t) {};
  std::ofstream(f.record + std::to_string(kOther) + ".stubborn") << "";
  redirbootstrap::supervisor sup(f.s, f.log);
  sup.scan();
  ASSERT_TRUE(f.settle(sup, [&] { return sup.running().size() == 3u; }));
  for (const uid_t uid : {kUser, kOther, kThird}) ASSERT_TRUE(wait_for([&] { return !f.started(uid).empty(); }));
  const pid_t stubborn = sup.running().at(kOther);

  ::unlink((f.b.folder + "/quorlix.conf").c_str());
  sup.scan();
  const auto restart = [&](uid_t uid) {
    const pid_t before = sup.running().at(uid);
    ::kill(before, SIGKILL);
    return f.settle(sup, [&] { return sup.running().count(uid) != 0 && sup.running().at(uid) != before; });
  };
  EXPECT_TRUE(restart(kUser));
  write(c.folder + "/quorlix.conf", "TR_ADDRESS_TO_LISTEN=127.0.0.1:4013\nLSP_PORTS=25\n", kThird);
  sup.scan();
  EXPECT_TRUE(f.settle(sup, [&] { return !read(f.record + std::to_string(kThird) + ".reloaded").empty(); }));
  EXPECT_EQ(sup.running().at(kOther), stubborn) << "still being stopped";

  // Its end comes: its removal starts, and does not answer.
  ::kill(stubborn, SIGKILL);
  ASSERT_TRUE(f.settle(sup, [&] { return sup.running().count(kOther) == 0; }));
  ::unlink((c.folder + "/quorlix.conf").c_str());
  sup.scan();
  EXPECT_TRUE(f.settle(sup, [&] { return f.said("the firewall rules of user64103 are removed") == 1; }))
      << f.all_said();
  EXPECT_TRUE(restart(kUser));
  EXPECT_EQ(read(removals), std::to_string(kThird) + "\n");

  std::ofstream(release) << "";
  EXPECT_TRUE(f.settle(sup, [&] { return f.said("the firewall rules of user64102 are removed") == 1; }))
      << f.all_said();
  EXPECT_EQ(read(removals), std::to_string(kThird) + "\n" + std::to_string(kOther) + "\n");
}

// A reader the user stopped and the supervisor could not end is left: the
// user's configuration is not read again while it runs (another would only
// be held up beside it), said once; once it ends it is collected, and the
// next scan reads the user again.
TEST_F(AsRoot, AReaderLeftRunningIsCollectedAndNotStartedAgainMeanwhile) {
  temp_folder t;
  fixture f(t);
  const pid_t stopped = ::fork();
  ASSERT_GE(stopped, 0);
  if (stopped == 0) {
    ::raise(SIGSTOP);
    ::_exit(0);
  }
  std::map<uid_t, int> readings;
  f.s.start_reading = [&](const redirbootstrap::account& a, const std::vector<redirbootstrap::account>& everyone) {
    if (a.uid == kOther && ++readings[kOther] == 1) {
      redirbootstrap::user_config c;
      c.found = c.unsettled = true;
      c.refusal = "reading quorlix.conf did not end in time, and its reader could not be ended";
      c.left_reader = stopped;
      return redirbootstrap::reading_done(c);
    }
    if (a.uid == kUser) ++readings[kUser];
    return redirbootstrap::start_reading(a, everyone);
  };
  redirbootstrap::supervisor sup(f.s, f.log);
  sup.scan();
  sup.scan();
  sup.scan();
  EXPECT_EQ(readings, (std::map<uid_t, int>{{kUser, 3}, {kOther, 1}}));
  EXPECT_EQ(f.said("the configuration of user64102 is not read: its reader from before (pid " +
                   std::to_string(stopped) + ") was stopped and has not ended"),
            1)
      << f.all_said();
  EXPECT_EQ(sup.running().count(kOther), 0u);

  ::kill(stopped, SIGKILL);
  // Gone once collected: only the supervisor collects it.
  ASSERT_TRUE(f.settle(sup, [&] { return ::kill(stopped, 0) != 0 && errno == ESRCH; })) << "never collected";
  sup.scan();
  EXPECT_EQ(readings.at(kOther), 2);
  EXPECT_EQ(sup.running().count(kOther), 1u);
}

}  // namespace
