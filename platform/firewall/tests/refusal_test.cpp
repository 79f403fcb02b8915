// A served user's refusal against the real netfilter firewall, in network
// namespaces of its own: with both front ends, over IPv4 and IPv6, beside
// that user's divert rules set before or after it.
#include <platformfirewall/firewall.h>

#include "netfilter_sandbox.h"
#include "rule_sets.h"

#include <netns_sandbox/netns_sandbox.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <sstream>
#include <thread>

namespace {

using namespace platformfirewall;

// The SYNs the opening rules of (7, uid) have taken to their queue, by the
// security table's counters.
long diverted_syns(std::uint32_t uid) {
  std::istringstream lines(capture("iptables-save -c -t security"));
  long count = 0;
  const std::string chain = "-A quorlix-t-7-" + std::to_string(uid) + "-o ";
  for (std::string line; std::getline(lines, line);)
    if (line.find(chain) != std::string::npos && line.find("k=o") != std::string::npos)
      count += std::strtol(line.c_str() + 1, nullptr, 10);
  return count;
}

struct connection_case {
  uid_t uid;
  const char* address;
  std::uint16_t port;
  char outcome;  // as attempt() tells; 'w': diverted to a queue nobody holds
};

// Each case's outcome; counts in `reached` those that reach the peer.
void expect_outcomes(const std::vector<connection_case>& cases, int& reached) {
  for (const connection_case& c : cases) {
    const long before = diverted_syns(c.uid);
    const char got = attempt(c.uid, c.address, c.port, [&] { return diverted_syns(c.uid) > before; });
    EXPECT_EQ(got, c.outcome) << c.uid << " to " << c.address << " port " << c.port;
    if (got == 'c' && std::string(c.address).find("10.53.0.2") != std::string::npos) ++reached;
    if (got == 'c' && std::string(c.address).find("fd53::2") != std::string::npos) ++reached;
  }
}

// 500 others' rule sets (connection and opening rules, queues from
// `first_queue` on) made in one restore: whether they were.
bool others_in_place(std::uint16_t first_queue) {
  std::vector<std::vector<divert_rule>> others;
  for (std::uint32_t i = 0; i < 500; ++i) {
    const auto queue = static_cast<std::uint16_t>(first_queue + i);
    std::vector<divert_rule> set{connection_rule(2, 30000 + i, queue)};
    for (const divert_rule& r : opening_rules(2, 30000 + i, queue, {25, 110, 143})) set.push_back(r);
    others.push_back(set);
  }
  const std::string text = netfilter_restore_text(others, "quorlix-t");
  FILE* p = popen("iptables-restore -w --noflush", "w");
  if (p == nullptr) return false;
  fwrite(text.data(), 1, text.size(), p);
  return pclose(p) == 0;
}

// An owner with only a refusal is refused at once, over both families, and
// nothing of theirs reaches the server; the owner's divert rules, set after
// the refusal or before it, take the owner's connections first, and a
// stopped redirector's connection rule alone leaves them to the refusal.
// Other users, root, other ports and local addresses are untouched. The
// refusal is listed, and goes with the owner's removal and with
// everything.
class NetfilterRefusal : public front_end_case {};

INSTANTIATE_TEST_SUITE_P(FrontEnds, NetfilterRefusal, ::testing::Values(false, true), front_end_name);

TEST_P(NetfilterRefusal, OnlyAnOwnerWithoutDivertRulesIsRefused) {
  std::string cannot;
  const std::string skip = in_front_end_sandbox([&] {
    peer_namespace peer({25, 110, 465, 466});
    if (!peer.ready()) {
      cannot = "this kernel has no veth interfaces";
      return;
    }
    // A local server on a refused port: local addresses are none of ours.
    const int local = netns_sandbox::listen_tcp(0x0a350001, 25);
    ASSERT_GE(local, 0);

    auto fw = make_netfilter_firewall("quorlix-t");
    const std::vector<divert_rule> refused = refusal_rules(kRefusalNumber, 1000, {25, 465, 466});
    const std::vector<divert_rule> diverted = instance_rules(1000, 38001, {25, 110});
    int reached = 0;
    step("a refusal alone", [&] {
      fw->set_rules_of(kRefusalNumber, 1000, refused);
      EXPECT_EQ(fw->list_rules_of(kRefusalNumber, 1000), refused);
      expect_outcomes({{1000, "10.53.0.2", 25, 'r'},
                       {1000, "fd53::2", 25, 'r'},
                       {1000, "10.53.0.2", 466, 'r'},
                       {1000, "fd53::2", 465, 'r'},
                       {1000, "10.53.0.2", 110, 'c'},
                       {1000, "10.53.0.1", 25, 'c'},
                       {1001, "10.53.0.2", 25, 'c'},
                       {1001, "fd53::2", 25, 'c'},
                       {0, "10.53.0.2", 25, 'c'}},
                      reached);
    });
    step("divert rules set after the refusal", [&] {
      fw->set_rules_of(7, 1000, diverted);
      EXPECT_EQ(fw->list_rules_of(7, 1000), diverted);
      expect_outcomes({{1000, "10.53.0.2", 25, 'w'},
                       {1000, "10.53.0.2", 110, 'w'},
                       {1000, "fd53::2", 25, 'r'},
                       {1000, "10.53.0.2", 465, 'r'},
                       {1001, "10.53.0.2", 25, 'c'}},
                      reached);
    });
    step("the refusal set again after the divert rules", [&] {
      remove_rules_of_until_gone(*fw, kRefusalNumber, 1000);
      expect_outcomes({{1000, "10.53.0.2", 465, 'c'}}, reached);
      fw->set_rules_of(kRefusalNumber, 1000, refused);
      EXPECT_EQ(fw->list_rules_of(7, 1000), diverted);
      expect_outcomes({{1000, "10.53.0.2", 25, 'w'}, {1000, "10.53.0.2", 465, 'r'}}, reached);
    });
    step("a stopped redirector's connection rule alone", [&] {
      fw->set_rules_of(7, 1000, {connection_rule(7, 1000, 38001)});
      expect_outcomes({{1000, "10.53.0.2", 25, 'r'}, {1000, "10.53.0.2", 110, 'c'}}, reached);
      std::vector<divert_rule> all = {connection_rule(7, 1000, 38001)};
      all.insert(all.begin(), refused.begin(), refused.end());
      EXPECT_EQ(fw->list_rules(), all);
    });
    step("everything of ours removed", [&] {
      remove_all_until_gone(*fw);
      expect_outcomes({{1000, "10.53.0.2", 25, 'c'}, {1000, "fd53::2", 466, 'c'}}, reached);
      const std::string left = capture("iptables-save 2>&1; ip6tables-save 2>&1; nft list ruleset 2>&1");
      EXPECT_EQ(left.find("quorlix"), std::string::npos) << left;
    });
    EXPECT_EQ(peer.accepted(reached), reached) << "only what was let on reached the server";
    ::close(local);
  });
  if (!skip.empty()) GTEST_SKIP() << skip;
  if (!cannot.empty()) GTEST_SKIP() << cannot;
}

// Readings made while another owner of the same block comes and goes, its
// divert rules and refusal made and removed over and over, each tell this
// owner's rules whole: a reading the other's changes crossed is never
// taken for this owner's refusal being gone (which would have it made
// again, or a check report it missing).
TEST_P(NetfilterRefusal, ReadingsCrossedByAnotherOwnersChangesTellEveryRuleThatStands) {
  const std::string skip = in_front_end_sandbox([&] {
    auto fw = make_netfilter_firewall("quorlix-t");
    std::vector<divert_rule> stands = refusal_rules(kRefusalNumber, 1000, {25, 465});
    const std::vector<divert_rule> diverted = instance_rules(1000, 38001, {25, 465});
    step("the rules that stand", [&] {
      fw->set_rules_of(kRefusalNumber, 1000, stands);
      fw->set_rules_of(7, 1000, diverted);
    });
    stands.insert(stands.end(), diverted.begin(), diverted.end());
    std::sort(stands.begin(), stands.end());
    // The legacy front end reads whole tables, each as one: a few rounds
    // show it; the chain-by-chain readings of nf_tables need many to be
    // crossed.
    const int wanted_rounds = legacy() ? 10 : 25;
    std::atomic<int> rounds{0};
    std::atomic<bool> done{false};
    std::string churn_failed;
    // Made on a thread of the namespace's thread, so in its namespaces.
    std::thread churn([&] {
      auto other = make_netfilter_firewall("quorlix-t");
      try {
        for (int i = 0; i < wanted_rounds; ++i) {
          other->set_rules_of(kRefusalNumber, 1001, refusal_rules(kRefusalNumber, 1001, {25, 110}));
          other->set_rules_of(7, 1001, instance_rules(1001, 38002, {25, 110}));
          remove_rules_of_until_gone(*other, 7, 1001);
          remove_rules_of_until_gone(*other, kRefusalNumber, 1001);
          ++rounds;
        }
      } catch (const std::exception& e) {
        churn_failed = e.what();
      }
      done = true;
    });
    int readings = 0, short_ones = 0;
    std::string first_short;
    while (!done || readings == 0) {
      step("a reading", [&] {
        std::vector<divert_rule> read = fw->list_rules();
        read.erase(std::remove_if(read.begin(), read.end(), [](const divert_rule& r) { return r.uid != 1000; }),
                   read.end());
        std::sort(read.begin(), read.end());
        ++readings;
        if (read != stands && short_ones++ == 0)
          for (const divert_rule& r : read) first_short += "  " + describe(r) + "\n";
      });
    }
    churn.join();
    EXPECT_EQ(churn_failed, "");
    EXPECT_EQ(rounds, wanted_rounds);
    EXPECT_EQ(short_ones, 0) << "of " << readings << " readings; the first told only:\n" << first_short;
    step("everything of ours removed", [&] { remove_all_until_gone(*fw); });
  });
  if (!skip.empty()) GTEST_SKIP() << skip;
}

// Many owners' refusals and divert rules made in one step, as a
// bootstrap's change for the users it refuses and starts: then the same
// owners changed again (some ports taken, some given, some owners left
// with nothing) beside owners new to it, each step read back as made and
// no rule standing twice. First with few rules of ours beside theirs
// (nf_tables: each table read in one dump), then beside 500 others'
// rule sets (each of their chains asked for alone).
TEST_P(NetfilterRefusal, ManyOwnersChangedInOneStepStandAsMade) {
  const std::string skip = in_front_end_sandbox([&] {
    auto fw = make_netfilter_firewall("quorlix-t");
    const auto round = [&](const std::string& where, std::uint32_t first) {
      const auto sets_of = [&](std::uint32_t from, std::uint32_t count, bool again) {
        rule_sets sets;
        for (std::uint32_t uid = from; uid < from + count; ++uid) {
          const std::uint16_t queue = static_cast<std::uint16_t>(38100 + uid - first);
          const bool emptied = again && uid % 5 == 0;
          const std::vector<std::uint16_t> ports =
              again ? std::vector<std::uint16_t>{25, 993} : std::vector<std::uint16_t>{25, 110, 465};
          sets[rule_owner{kRefusalNumber, uid}] =
              emptied ? std::vector<divert_rule>{} : refusal_rules(kRefusalNumber, uid, ports);
          sets[rule_owner{7, uid}] = emptied ? std::vector<divert_rule>{} : instance_rules(uid, queue, ports);
        }
        return sets;
      };
      const auto made = [&](const rule_sets& sets, const std::string& what) {
        step(where + ": " + what, [&] { fw->set_rules_of_each(sets); });
        std::set<rule_owner> owners;
        for (const auto& [owner, rules] : sets) owners.insert(owner);
        rule_sets read = make_netfilter_firewall("quorlix-t")->list_rules_of_each(owners);
        for (const auto& [owner, rules] : sets) {
          std::vector<divert_rule> want = rules, got = read[owner];
          std::sort(want.begin(), want.end());
          std::sort(got.begin(), got.end());
          EXPECT_EQ(got, want) << where << ", " << what << ": owner " << owner.number << "/" << owner.uid;
        }
        EXPECT_EQ(doubled_rules("quorlix-t"), "") << where << ", " << what;
      };
      made(sets_of(first, 40, false), "40 owners made");
      rule_sets again = sets_of(first, 40, true);
      for (const auto& set : sets_of(first + 40, 30, false)) again.insert(set);
      made(again, "changed beside 30 new ones");
      step("everything of ours removed", [&] { remove_all_until_gone(*fw); });
    };
    round("few others", 64000);
    ASSERT_TRUE(others_in_place(38600));
    round("beside 500 others", 64000);
  });
  if (!skip.empty()) GTEST_SKIP() << skip;
}

// Owners who all change their rules at the same moment, each its refusal
// and then its divert rules, as a bootstrap's children and the redirectors
// do when many users log in at once: each change ends in place, read back
// whole, and no rule of the chains they share stands twice. First on a rule
// set with nothing of ours, where each of them finds the shared chains
// missing; then (nf_tables) beside 500 others' rule sets, which the legacy
// front end's readings of whole tables would make minutes of.
TEST_P(NetfilterRefusal, OwnersChangingAtOnceEachFindTheirRulesInPlace) {
  const std::string skip = in_front_end_sandbox([&] {
    constexpr std::uint32_t kOwners = 12;
    const auto at_once = [&](const std::string& where) {
      std::vector<std::string> failed(kOwners);
      std::vector<std::thread> owners;
      for (std::uint32_t i = 0; i < kOwners; ++i)
        owners.emplace_back([&, i] {
          const std::uint32_t uid = 64201 + i;
          auto fw = make_netfilter_firewall("quorlix-t");
          try {
            std::vector<divert_rule> refused = refusal_rules(kRefusalNumber, uid, {25, 110});
            fw->set_rules_of(kRefusalNumber, uid, refused);
            std::vector<divert_rule> read = fw->list_rules_of(kRefusalNumber, uid);
            std::sort(read.begin(), read.end());
            std::sort(refused.begin(), refused.end());
            if (read != refused) failed[i] += "the refusal read back is not as made; ";
            std::vector<divert_rule> diverted = instance_rules(uid, static_cast<std::uint16_t>(38510 + i), {25, 110});
            fw->set_rules_of(7, uid, diverted);
            read = fw->list_rules_of(7, uid);
            std::sort(read.begin(), read.end());
            std::sort(diverted.begin(), diverted.end());
            if (read != diverted) failed[i] += "the divert rules read back are not as made; ";
          } catch (const std::exception& e) {
            failed[i] += e.what();
          }
        });
      for (std::thread& t : owners) t.join();
      std::string all;
      for (const divert_rule& r : make_netfilter_firewall("quorlix-t")->list_rules()) all += "  " + describe(r) + "\n";
      for (std::uint32_t i = 0; i < kOwners; ++i) EXPECT_EQ(failed[i], "") << where << ": owner " << 64201 + i << "\n" << all;
      EXPECT_EQ(doubled_rules("quorlix-t"), "") << where;
      step("everything of ours removed", [&] { remove_all_until_gone(*make_netfilter_firewall("quorlix-t")); });
    };
    at_once("nothing of ours before");
    if (legacy()) return;
    ASSERT_TRUE(others_in_place(38010));
    at_once("beside 500 others");
  });
  if (!skip.empty()) GTEST_SKIP() << skip;
}

}  // namespace
