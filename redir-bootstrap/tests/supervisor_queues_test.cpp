// A queue another program takes while its user's redirector is away: the
// user's rules to it go as soon as it is seen held, not at the
// redirector's next start, and the user stays refused; rules kept from
// before a restart of the bootstrap move the same way.
#include "supervisor_fixture.h"

namespace {

using namespace bootstrap_test;

platformsocketowners::queue_holder nfq_tool() {
  platformsocketowners::queue_holder h;
  h.pid = 4242;
  h.name = "nfq-tool";
  h.port = 4242;
  return h;
}

TEST_F(AsRoot, AQueueTakenWhileItsUsersRedirectorIsAwayIsLeftAtOnce) {
  temp_folder t;
  fixture f(t);
  f.s.queues = {40010, 40019};
  f.s.queue_holder_of = [](std::uint16_t) { return std::optional(nfq_tool()); };
  // Once away, away for long: only the look at the queues can find the
  // queue taken before the redirector's next start.
  f.s.restart_pause = f.s.longest_pause = std::chrono::hours(1);
  redirbootstrap::supervisor sup(f.s, f.log);
  sup.scan();
  ASSERT_TRUE(f.settle(sup, [&] { return sup.running().size() == 2u; })) << f.all_said();
  ASSERT_TRUE(wait_for([&] { return !f.started(kUser).empty(); }));
  ASSERT_NE(f.started(kUser).find(queue_line(40010)), std::string::npos) << f.started(kUser);

  ::kill(sup.running().at(kUser), SIGKILL);
  ASSERT_TRUE(f.settle(sup, [&] { return sup.running().count(kUser) == 0; }));
  f.held = {40010};
  ASSERT_TRUE(f.settle(sup, [&] { return !f.removed.empty(); })) << f.all_said();
  EXPECT_EQ(f.removed, (std::vector<fixture::removal>{{1, kUser, true}}));
  EXPECT_EQ(f.said("queue 40010, to which the rules of user64101 lead, was taken by nfq-tool (pid 4242, uid 0) "
                   "while no redirector of theirs ran: those rules are removed now"),
            1)
      << f.all_said();
  EXPECT_EQ(f.refusals.count(kUser), 1u) << "the user stays refused";
  EXPECT_EQ(sup.running().count(kUser), 0u);
  EXPECT_EQ(f.said("nfq-tool"), 1) << "said once";
}

// A bootstrap started again finds the user's rules kept from before
// leading to a queue another program holds now: they go before the
// user's redirector starts on a queue of its own, and the user is refused
// meanwhile.
TEST_F(AsRoot, RulesKeptFromBeforeLeaveAQueueAnotherProgramHoldsBeforeTheRedirectorStarts) {
  temp_folder t;
  fixture f(t);
  f.s.queues = {40010, 40019};
  f.s.queue_holder_of = [](std::uint16_t) { return std::optional(nfq_tool()); };
  f.owners = {{kUser, 40010}};
  f.held = {40010};
  std::vector<std::string> removals;  // each: whether the user was refused and its redirector started by then
  const auto remove = f.s.firewall.remove_rules;
  f.s.firewall.remove_rules = [&](int number, uid_t uid) {
    removals.push_back(std::to_string(uid) + (f.refusals.count(uid) ? " refused" : " not refused") +
                       (f.started(uid).empty() ? " waiting" : " started"));
    remove(number, uid);
  };
  redirbootstrap::supervisor sup(f.s, f.log);
  sup.scan();
  ASSERT_TRUE(f.settle(sup, [&] { return sup.running().size() == 2u; })) << f.all_said();
  ASSERT_TRUE(wait_for([&] { return !f.started(kUser).empty(); }));
  EXPECT_EQ(removals, (std::vector<std::string>{"64101 refused waiting"}));
  EXPECT_EQ(f.started(kUser).find(queue_line(40010)), std::string::npos) << f.started(kUser);
  EXPECT_GE(f.said("queue 40010, to which the rules of user64101 lead, "), 1) << f.all_said();
}

}  // namespace
