// quorlix-redir-bs on a machine of the test's own (bootstrap_machine.h)
// when another program of root's takes a user's queue while that user's
// redirector is away: the user gets a queue of their own again, their rules
// move with them, and the bootstrap's log names what holds the queue.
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

  settle("A's queue taken");
  check_rules("A's queue taken");
  EXPECT_NE(queue_of(a), taken) << describe_all(rules());
  check_connections("A's queue taken", 2);
  EXPECT_EQ(said("Another quorlix-redir for this user runs"), 0) << log->all();
  const std::string line = "queue " + std::to_string(taken) + ", to which the rules of " + a.account.account +
                           " lead, is held by qx-queue-taker (pid ";
  EXPECT_EQ(said(line), 1) << log->all() << machine->output();
  EXPECT_EQ(said(", uid 0): " + a.account.account + " gets queue " + std::to_string(queue_of(a)) +
                 " and the rules move with them; their new mail connections are refused meanwhile"),
            1)
      << log->all() << machine->output();
}

}  // namespace
