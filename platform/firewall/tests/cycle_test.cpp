// A change that fails, against the real netfilter firewall in a namespace
// of its own with both front ends: a run of one family's restore program
// is made to fail, and both families are as they were.
#include <platformfirewall/firewall.h>

#include "../src/rule_cycle.h"
#include "../src/writers_lock.h"
#include "netfilter_sandbox.h"
#include "rule_sets.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <unistd.h>

#include <optional>
#include <sstream>
#include <thread>

namespace {

using namespace platformfirewall;

// IPv4's refusal-bearing rules and IPv6's, as their -save programs list
// them: the comments of the opening rules.
std::string openings(const char* save) {
  std::string out;
  std::istringstream lines(capture(save));
  for (std::string line; std::getline(lines, line);)
    if (line.find("k=o") != std::string::npos) out += line.substr(0, line.find(' ', 3)) + " " +
                                                      line.substr(line.find("quorlix n="), 40) + "\n";
  return out;
}

// Whichever family's restore fails (a reading that no longer held, a
// kernel that refuses), the change is taken back: the owner's rules are
// what they were in both families, and IPv6 refused a new port before IPv4
// diverted it; a removal whose IPv6 half fails puts the IPv4 half back.
class RuleCycle : public front_end_case {};

INSTANTIATE_TEST_SUITE_P(FrontEnds, RuleCycle, ::testing::Values(false, true), front_end_name);

TEST_P(RuleCycle, AChangeThatFailsLeavesBothFamiliesAsTheyWere) {
  const std::string skip = in_front_end_sandbox([&] {
    std::string failing, ipv6_then;
    const program_runner run = [&](const std::string& program, const std::vector<std::string>& args,
                                   const std::optional<std::string>& input, int limit_ms) {
      if (program != failing) return run_front_end(program, args, input, limit_ms);
      ipv6_then = openings("ip6tables-save");
      platformprocess::exit_status planted;
      planted.exited = true;
      planted.code = 1;
      planted.output = "a planted failure";
      return planted;
    };
    rule_cycle cycle("quorlix-t", run);
    const std::set<xt::owner_t> owner = {{7, 1000}};
    const std::vector<divert_rule> before = instance_rules(1000, 38001, {25});
    cycle.change({{{7, 1000}, before}}, deadline(kCallLimitMs));
    const std::string ipv4_before = openings("iptables-save"), ipv6_before = openings("ip6tables-save");
    ASSERT_NE(ipv6_before, "");
    const struct {
      const char* name;
      std::string failing;
      std::vector<divert_rule> wanted;
      std::string ipv6_then;  // what IPv6 held when the failing run came
    } cases[] = {
        {"IPv4 fails after IPv6 took the new port", "/usr/sbin/iptables-restore",
         instance_rules(1000, 38001, {25, 110}), "p=25,110"},
        {"IPv6 fails before anything was written", "/usr/sbin/ip6tables-restore",
         instance_rules(1000, 38001, {25, 110}), "p=25 "},
        {"IPv6 fails after IPv4's removal", "/usr/sbin/ip6tables-restore", {}, "p=25 "},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      failing = c.failing;
      ipv6_then.clear();
      EXPECT_THROW(cycle.change({{{7, 1000}, c.wanted}}, deadline(kCallLimitMs)), firewall_error);
      EXPECT_NE(ipv6_then.find(c.ipv6_then), std::string::npos) << ipv6_then;
      failing.clear();
      EXPECT_EQ(cycle.in_place(&owner, deadline(kCallLimitMs)), before);
      EXPECT_EQ(openings("iptables-save"), ipv4_before);
      EXPECT_EQ(openings("ip6tables-save"), ipv6_before);
    }
    cycle.remove_all(deadline(kCallLimitMs));
  });
  if (!skip.empty()) GTEST_SKIP() << skip;
}

// Changes of ours are made one at a time, each on a reading no other
// change of ours crossed: a supervisor's reading kept from before a
// redirector added the guard's rule for a set of ports is made again
// before a change is built on it, so the rule is not added twice; a change
// that finds another of ours under way waits for it, and gives up within
// its call's time, saying why.
TEST_P(RuleCycle, ChangesOfOursAreMadeOneAtATimeOnReadingsNoneCrossed) {
  const std::string skip = in_front_end_sandbox([&] {
    // A prefix of this test's own: its lock is no other test's.
    const std::string base = "quorlix-w";
    rule_cycle supervisor(base, run_front_end), redirector(base, run_front_end);
    const std::set<xt::owner_t> first = {{7, 1000}};
    supervisor.change({{{7, 1000}, instance_rules(1000, 38001, {25})}}, deadline(kCallLimitMs));
    ASSERT_EQ(supervisor.in_place(&first, deadline(kCallLimitMs)).size(), 3u);
    redirector.change({{{7, 1001}, instance_rules(1001, 38002, {110})}}, deadline(kCallLimitMs));
    supervisor.change({{{7, 1000}, instance_rules(1000, 38001, {110})}}, deadline(kCallLimitMs));
    EXPECT_EQ(doubled_rules(base), "");
    EXPECT_EQ(supervisor.in_place(&first, deadline(kCallLimitMs)), instance_rules(1000, 38001, {110}));

    std::optional<writers_lock::held> held = writers_lock(base).take(deadline(kCallLimitMs));
    ASSERT_TRUE(held->count()) << "no lock could be made";
    try {
      supervisor.change({{{7, 1000}, instance_rules(1000, 38001, {25})}}, deadline(50));
      ADD_FAILURE() << "a change was made while another held the firewall";
    } catch (const firewall_timeout& e) {
      EXPECT_NE(std::string(e.what()).find("another change of ours held the firewall"), std::string::npos)
          << e.what();
    }
    // Another network namespace (a container's) has a rule set of its own:
    // its changes never wait for this one's.
    std::thread([&] {
      ASSERT_EQ(::unshare(CLONE_NEWNET), 0);
      rule_cycle elsewhere(base, run_front_end);
      const std::set<xt::owner_t> there = {{7, 1002}};
      EXPECT_NO_THROW(elsewhere.change({{{7, 1002}, instance_rules(1002, 38003, {25})}}, deadline(kCallLimitMs)));
      EXPECT_EQ(elsewhere.in_place(&there, deadline(kCallLimitMs)), instance_rules(1002, 38003, {25}));
    }).join();
    held.reset();
    EXPECT_EQ(supervisor.in_place(&first, deadline(kCallLimitMs)), instance_rules(1000, 38001, {110}));
    supervisor.change({{{7, 1000}, instance_rules(1000, 38001, {25})}}, deadline(kCallLimitMs));
    EXPECT_EQ(supervisor.in_place(&first, deadline(kCallLimitMs)), instance_rules(1000, 38001, {25}));
    supervisor.remove_all(deadline(kCallLimitMs));
  });
  if (!skip.empty()) GTEST_SKIP() << skip;
}

}  // namespace
