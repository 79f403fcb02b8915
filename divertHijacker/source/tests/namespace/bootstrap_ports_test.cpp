// quorlix-redir-bs with a user whose port list cannot be read whole, on a
// machine of the test's own (bootstrap_machine.h): the user's mail is
// refused on the ports diverted by default while no list of theirs was
// ever read, on their own once one is, and on those last read when the
// list breaks again, however their redirector ends; never does a
// connection of theirs reach the real server.
#include "bootstrap_users.h"

#include <set>

namespace {

using namespace redir_sandbox;

// 1,000 single ports: a line far past the 255 characters a line is read in.
std::string thousand_ports() {
  std::string out;
  for (int i = 0; i < 1000; ++i) out += (i == 0 ? "" : ",") + std::to_string(2000 + i);
  return out;
}

// The broken list: an item that is no number, or a line too long to read.
enum class broken { not_a_number, thousand_ports };

std::string broken_list(broken b) { return b == broken::not_a_number ? "25,1x0,143" : thousand_ports(); }

class BootstrapPortLists : public BootstrapMachine, public ::testing::WithParamInterface<broken> {
 protected:
  void SetUp() override {}

  // The ports the user's refusal covers now, IPv4 and IPv6 alike.
  std::set<std::uint16_t> refused_ports(const test_user& u) {
    std::set<std::uint16_t> out;
    for (const divert_rule& r : rules())
      if (r.uid == u.account.uid && r.kind == rule_kind::refusal)
        for (unsigned p = r.port; p <= std::max<unsigned>(r.port, r.port_last); ++p)
          out.insert(static_cast<std::uint16_t>(p));
    return out;
  }
  int said(const std::string& part) { return log->count(part) + count_in(machine->output(), part); }
  std::size_t redirectors_of(const test_user& u) {
    const bootstrap_machine::daemons d = machine->now();
    const auto found = d.redirectors.find(u.account.uid);
    return found == d.redirectors.end() ? 0 : found->second.size();
  }
  bool running(const test_user& u) {
    const bootstrap_machine::daemons d = machine->now();
    const auto found = d.redirectors.find(u.account.uid);
    return found != d.redirectors.end() && found->second.size() == 1 && started_loop(found->second.front().inside);
  }
  // A new connection of the user to the real server's mail port: its
  // errno, 0 when it was made.
  int connect_as(const test_user& u, int limit_ms = 20000) {
    const pid_t child = fork_as(client_ns, u.account.uid, [&] {
      const int s = connect_to(server_address, 25, limit_ms);
      if (s >= 0) return 0;
      return errno == ECONNREFUSED ? 1 : 2;
    });
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status) == 0 ? 0 : WEXITSTATUS(status) == 1 ? ECONNREFUSED : ETIMEDOUT;
  }
};

TEST_P(BootstrapPortLists, AUserWhosePortListCannotBeReadStaysRefusedOnTheLastPortsReadOrTheDefaults) {
  prepare("A");
  if (IsSkipped() || HasFatalFailure()) return;
  test_user& a = users.at('A');
  a.ports = broken_list(GetParam());
  write_user_config(a);
  ASSERT_EQ(machine->start_in_background(), 0) << machine->output();
  const std::set<std::uint16_t> defaults{25, 110, 143, 220, 465, 587, 993, 995};
  ASSERT_TRUE(wait_until([&] { return refused_ports(a) == defaults; }))
      << describe_all(rules()) << machine->output() << log->all();
  EXPECT_EQ(connect_as(a), ECONNREFUSED) << describe_all(rules());
  EXPECT_EQ(server_packets(), 0) << "a packet of A's reached the real server";
  EXPECT_GT(said("(those diverted by default)"), 0) << machine->output() << log->all();
  EXPECT_EQ(redirectors_of(a), 0u) << "a redirector was started on a configuration it refuses";

  // Mended: diverted on its own ports, refused behind them.
  a.ports = "25,587";
  write_user_config(a);
  tell_bootstrap();
  ASSERT_TRUE(wait_until([&] { return running(a); })) << machine->output() << log->all();
  EXPECT_TRUE(wait_until([&] { return refused_ports(a) == std::set<std::uint16_t>{25, 587}; }))
      << describe_all(rules());
  check_connections("mended", 1);

  // Broken again: the running redirector refuses the reload and keeps its
  // ports; killed, it is started once more and ends at once on the copy
  // it refuses. The refusal stays on the ports last read.
  a.ports = broken_list(GetParam());
  write_user_config(a);
  tell_bootstrap();
  ASSERT_TRUE(wait_until([&] { return log->count("Reload refused, the running configuration stays") > 0; }))
      << machine->output() << log->all();
  EXPECT_GT(log->count("Error reading configfile"), 0) << log->all();
  ASSERT_TRUE(wait_until([&] { return running(a); }));
  ::kill(machine->now().redirectors.at(a.account.uid).front().pid, SIGKILL);
  const std::string left_alone = "quorlix-redir for " + a.account.account + " is started again once its configuration changes";
  ASSERT_TRUE(wait_until([&] { return said(left_alone) > 0; }, 3 * kLong)) << machine->output() << log->all();
  EXPECT_EQ(refused_ports(a), (std::set<std::uint16_t>{25, 587})) << describe_all(rules());
  EXPECT_GT(said("(the last it could be read with)"), 0) << machine->output() << log->all();
  // Its kept rules hold its connections for its next redirector, or the
  // refusal turns them away: nothing goes out.
  EXPECT_NE(connect_as(a, 3000), 0);
  EXPECT_EQ(server_packets(), 0) << "a packet of A's reached the real server";
  EXPECT_EQ(server->accepted(), 0);
}

INSTANTIATE_TEST_SUITE_P(Lines, BootstrapPortLists, ::testing::Values(broken::not_a_number, broken::thousand_ports),
                         [](const ::testing::TestParamInfo<broken>& p) {
                           return p.param == broken::thousand_ports ? std::string("LineOfAThousandPorts")
                                                                    : std::string("NotANumber");
                         });

}  // namespace
