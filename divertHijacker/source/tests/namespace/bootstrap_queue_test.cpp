// quorlix-redir-bs on a machine of the test's own (bootstrap_machine.h)
// when another program of root's takes a user's queue while that user's
// redirector is away: the bootstrap finds it before the redirector's next
// start and names what holds the queue, the user's rules to it go while
// their refusal stays, and the user gets a queue of their own again.
#include "bootstrap_users.h"

namespace {

using namespace redir_sandbox;

class BootstrapQueue : public BootstrapMachine {
 protected:
  void SetUp() override {}
  int said(const std::string& part) { return log->count(part) + count_in(machine->output(), part); }
};

TEST_F(BootstrapQueue, AUserWhoseQueueAnotherProgramTookGetsAQueueOfTheirOwnAgainAndTheRulesMoveWithThem) {
  prepare("AB");
  if (IsSkipped() || HasFatalFailure()) return;
  for (auto& [name, u] : users) write_user_config(u);
  ASSERT_EQ(machine->start_in_background(), 0) << machine->output();
  settle("started");
  check_connections("started", 1);
  test_user& a = users.at('A');
  const std::uint16_t taken = queue_of(a);
  ASSERT_NE(taken, 0) << describe_all(rules());

  // A's redirector is killed; before the bootstrap starts the next one, a
  // program of root's binds A's queue (refused, EPERM, while the killed
  // one still holds it).
  ::kill(a.pid, SIGKILL);
  a.replaced = a.pid;
  int bound = -1;
  ASSERT_TRUE(wait_until([&] { return (bound = machine->hold_queue(taken)) != EPERM; }))
      << "the queue was not let go";
  ASSERT_EQ(bound, 0) << std::strerror(bound);

  // Found while A's redirector is away, before its next start (3 s after
  // its end): A's rules to the queue go, the refusal stays.
  const std::string found = "queue " + std::to_string(taken) + ", to which the rules of " + a.account.account +
                            " lead, was taken by qx-queue-taker (pid ";
  ASSERT_TRUE(wait_until([&] { return said(found) == 1; })) << log->all() << machine->output();
  // The bootstrap runs in the background: its lines are in the system log.
  const std::string output = log->all();
  const std::string restarted = "quorlix-redir started for " + a.account.account;
  EXPECT_EQ(count_in(output.substr(0, output.find(found)), restarted), 1)
      << "found only at the redirector's next start\n" << output;
  EXPECT_NE(said("while no redirector of theirs ran: those rules are removed now, and " + a.account.account +
                 " gets a queue of their own again at its redirector's next start; their new mail connections are "
                 "refused meanwhile"),
            0)
      << output;

  settle("A's queue taken");
  check_rules("A's queue taken");
  EXPECT_NE(queue_of(a), taken) << describe_all(rules());
  check_connections("A's queue taken", 2);
  EXPECT_EQ(said("Another quorlix-redir for this user runs"), 0) << log->all();
}

}  // namespace
