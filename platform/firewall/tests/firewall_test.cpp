// The iptables text of divert rules, their reading back and the text of a
// change; the simulated rule set and the calls built on the basic ones.
#include <platformfirewall/firewall.h>

#include "../src/iptables_rules.h"
#include "rule_sets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace platformfirewall;


std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

// "table chain: matches -> target", the comment left out.
std::string shown(const xt::piece& p) {
  const std::vector<std::string>& w = p.words;
  const auto comment = std::find(w.begin(), w.end(), "comment");
  if (comment == w.end()) return "no comment: " + joined(w);
  const std::vector<std::string> before(w.begin(), comment - 1), after(comment + 3, w.end());
  return p.chain.table + " " + p.chain.name + ": " + joined(before) + " -> " + joined(after);
}

const xt::names kNames("quorlix");

TEST(IptablesRules, AnOwnersSetBecomesItsKernelRules) {
  const std::vector<xt::piece> p = xt::pieces(kNames, {7, 1000}, instance_rules(1000, 38001, {110, 25, 993, 994, 995}));
  std::vector<std::string> got;
  for (const xt::piece& piece : p) got.push_back(shown(piece));
  const std::string syn = "-p tcp -m multiport --dports 25,110,993:995 -m tcp --syn -m addrtype ! --dst-type LOCAL -m "
                          "owner --uid-owner 1000";
  EXPECT_EQ(got, (std::vector<std::string>{
                     "security quorlix-7-1000-o: -p tcp -m tcp ! --syn -m connmark --mark 0x800003e8 -m conntrack --ctdir "
                     "ORIGINAL "
                     "-> -j NFQUEUE --queue-num 38001",
                     "security quorlix-7-1000-o: " + syn + " -> -j NFQUEUE --queue-num 38001",
                     "filter quorlix-7-1000-f: " + syn + " -> -j MARK --set-xmark 0x80000000/0x80000000",
                     "filter quorlix-7-1000-6: " + syn + " -> -j REJECT --reject-with tcp-reset",
                     "raw quorlix-7-1000-r: -p tcp -s 127.0.0.1/32 ! -d 127.0.0.0/8 -m tcp --sport 2525 -m addrtype "
                     "--dst-type LOCAL -m owner --uid-owner 1000 -> -j NFQUEUE --queue-num 38001 --queue-bypass",
                     "raw quorlix-7-1000-r: -p tcp -s 127.0.0.1/32 ! -d 127.0.0.0/8 -m tcp --sport 2525 -m addrtype "
                     "--dst-type LOCAL -m owner ! --uid-owner 0-4294967294 -> -j NFQUEUE --queue-num 38001 "
                     "--queue-bypass",
                     "mangle quorlix-7-1000-p: -m mark --mark 0x800003e8 -> -j CONNMARK --save-mark",
                     "mangle quorlix-7-1000-p: -m mark --mark 0x800003e8 -> -j MARK --set-xmark 0x0/0xffffffff"}));
  // A refusal: a reset in both filter tables, over IPv4 only for a SYN
  // that no opening rule marked.
  got.clear();
  for (const xt::piece& piece : xt::pieces(kNames, {0, 1000}, refusal_rules(0, 1000, {25, 466, 465})))
    got.push_back(shown(piece));
  const std::string refused = "-p tcp -m multiport --dports 25,465:466 -m tcp --syn -m addrtype ! --dst-type LOCAL -m "
                              "owner --uid-owner 1000";
  EXPECT_EQ(got, (std::vector<std::string>{
                     "filter quorlix-0-1000-f: " + refused +
                         " -m mark ! --mark 0x80000000/0x80000000 -> -j REJECT --reject-with tcp-reset",
                     "filter quorlix-0-1000-6: " + refused + " -> -j REJECT --reject-with tcp-reset"}));
}

// The number of kernel rules grows with the runs of a port list, fifteen
// multiport slots to a rule (a run of two or more ports takes two), not with
// its ports; every kernel rule gives its runs back.
TEST(IptablesRules, PortRunsShareMultiportRulesAndComeBack) {
  struct Case {
    std::vector<std::uint16_t> ports;
    std::size_t opening_pieces;
  };
  std::vector<std::uint16_t> thousand, sixty, sixteen;
  for (int i = 0; i < 1000; ++i) thousand.push_back(static_cast<std::uint16_t>(20000 + i));
  for (int i = 0; i < 60; ++i) sixty.push_back(static_cast<std::uint16_t>(100 + 2 * i));
  for (int i = 0; i < 16; ++i) sixteen.push_back(static_cast<std::uint16_t>(100 + 2 * i));
  std::vector<std::uint16_t> ranges;  // eight runs of two: 16 slots
  for (int i = 0; i < 8; ++i) ranges.insert(ranges.end(), {static_cast<std::uint16_t>(10 * i + 1), static_cast<std::uint16_t>(10 * i + 2)});
  const Case cases[] = {{{25}, 1}, {thousand, 1}, {sixty, 4}, {sixteen, 2}, {ranges, 2}};
  for (const Case& c : cases) {
    const std::vector<divert_rule> rules = instance_rules(1000, 38001, c.ports);
    const std::vector<xt::piece> p = xt::pieces(kNames, {7, 1000}, rules);
    std::size_t opening = 0;
    std::vector<divert_rule> back;
    for (const xt::piece& piece : p) {
      // The filter tables' twins of the opening rules carry the same runs.
      if (piece.chain.table == "filter") continue;
      xt::decoded d;
      ASSERT_TRUE(xt::decode(xt::comment_of(piece.words), d)) << joined(piece.words);
      EXPECT_EQ(d.owner, (xt::owner_t{7, 1000}));
      if (d.kind == 'o') ++opening;
      // An engine rule's ownerless half gives the same rule back.
      if (std::find(piece.words.begin(), piece.words.end(), "0-4294967294") != piece.words.end()) continue;
      back.insert(back.end(), d.rules.begin(), d.rules.end());
    }
    EXPECT_EQ(opening, c.opening_pieces) << c.ports.size();
    EXPECT_EQ(back, rules) << c.ports.size();
  }
}

TEST(IptablesRules, RefusesForeignCommentsAndChainNames) {
  xt::decoded d;
  ASSERT_TRUE(xt::decode("quorlix n=1 u=0 q=1 k=e p=2 a=0x7f000001", d));
  EXPECT_EQ(describe(d.rules.at(0)), "1 divert 1 uid 0 engine from 127.0.0.1 port 2");
  ASSERT_TRUE(xt::decode("quorlix n=1 u=65534 q=38000 k=o p=25,993-995 a=0x0", d));
  EXPECT_EQ(describe(d.rules.at(1)), "1 divert 38000 uid 65534 opening to ports 993-995");
  ASSERT_TRUE(xt::decode("quorlix n=0 u=1000 q=0 k=x p=25,993-995 a=0x0", d));
  EXPECT_EQ(d.rules, refusal_rules(0, 1000, {25, 993, 994, 995}));
  EXPECT_EQ(describe(d.rules.at(1)), "0 refuse uid 1000 opening to ports 993-995");
  for (const std::string& bad : std::vector<std::string>{
           "", "other n=1 u=0 q=1 k=e p=2 a=0x7f000001", "quorlix n=1 u=0 q=70000 k=e p=2 a=0x7f000001",
           "quorlix n=1 u=0 q=1 k=x p=2 a=0x0", "quorlix n=1 u=0 q=1 k=c p=1 a=0x5",
           // The connection rule of an older form, which took SYNs too.
           "quorlix n=1 u=0 q=1 k=c p=0 a=0x0",
           "quorlix n=1 u=-1 q=1 k=e p=2 a=0x7f000001", "quorlix n=1 n=2 u=0 q=1 k=e p=2 a=0x7f000001",
           "quorlix n=1 u=0 q=1 k=e p=2 a=0x7f000001 extra=1", "quorlix n=1 u=0 q=1 k=o p=30-25 a=0x0",
           "quorlix n=1 u=0 q=1 k=o p=25, a=0x0", "quorlix n=1 u=0 q=1 k=m p=2 a=0x0",
           "quorlix n=1 u=0 q=1 k=o p=1-2,3-4,5-6,7-8,9-10,11-12,13-14,15-16 a=0x0",
           // A refusal names no queue.
           "quorlix n=0 u=0 q=1 k=x p=25 a=0x0"})
    EXPECT_FALSE(xt::decode(bad, d)) << bad;
  xt::owner_t owner;
  const xt::table_ref* table = nullptr;
  ASSERT_TRUE(kNames.parse(xt::family::ipv4, "quorlix-1-4294967295-p", owner, table));
  EXPECT_EQ(owner, (xt::owner_t{1, 4294967295u}));
  EXPECT_EQ(std::string(table->name), "mangle");
  ASSERT_TRUE(kNames.parse(xt::family::ipv6, "quorlix-0-5-6", owner, table));
  EXPECT_EQ(owner, (xt::owner_t{0, 5}));
  for (const char* bad : {"quorlix-out", "quorlix-raw", "quorlix-1-2-x", "quorlix-01-2-o", "quorlix-1-2o", "quorlix-1-2-6",
                          "other-1-2-o", "quorlix-70000-2-o", "quorlix-1-4294967296-o", "quorlix--2-o", "quorlix-guard-o"})
    EXPECT_FALSE(kNames.parse(xt::family::ipv4, bad, owner, table)) << bad;
  EXPECT_FALSE(kNames.parse(xt::family::ipv6, "quorlix-1-2-f", owner, table));
}

// A listing as iptables-save gives it: one owner complete but for half of
// an engine rule, one whose chain is entered twice, one without its mark
// rules, and a stranger's chain.
const char* const kListing = R"(# Generated by iptables-save
*raw
:PREROUTING ACCEPT [0:0]
:OUTPUT ACCEPT [0:0]
:quorlix-guard-r - [0:0]
:quorlix-users-r - [0:0]
:quorlix-1-1000-r - [0:0]
-A OUTPUT -p tcp -j quorlix-guard-r
-A quorlix-guard-r -s 127.0.0.1/32 ! -d 127.0.0.0/8 -p tcp -m addrtype --dst-type LOCAL -m comment --comment "quorlix guard engine 127.0.0.1/32" -j quorlix-users-r
-A quorlix-users-r -j quorlix-1-1000-r
-A quorlix-1-1000-r -p tcp -m owner --uid-owner 1000 -m comment --comment "quorlix n=1 u=1000 q=38000 k=e p=2525 a=0x7f000001" -j NFQUEUE --queue-num 38000 --queue-bypass
-A quorlix-1-1000-r -p tcp -m owner ! --uid-owner 0-4294967294 -m comment --comment "quorlix n=1 u=1000 q=38000 k=e p=2525 a=0x7f000001" -j NFQUEUE --queue-num 38000 --queue-bypass
-A quorlix-1-1000-r -p tcp -m owner --uid-owner 1000 -m comment --comment "quorlix n=1 u=1000 q=38000 k=e p=2526 a=0x7f000001" -j NFQUEUE --queue-num 38000 --queue-bypass
COMMIT
*security
:INPUT ACCEPT [0:0]
:OUTPUT ACCEPT [0:0]
:quorlix-guard-o - [0:0]
:quorlix-users-o - [0:0]
:quorlix-users-o-31 - [0:0]
:quorlix-1-1000-o - [0:0]
:quorlix-1-1001-o - [0:0]
:quorlix-1-1002-o - [0:0]
:other - [0:0]
-A OUTPUT -p tcp -j quorlix-guard-o
-A OUTPUT -j other
-A quorlix-guard-o -p tcp -m connmark --mark 0x80000000/0x80000000 -m comment --comment "quorlix guard connection" -j quorlix-users-o
-A quorlix-guard-o -p tcp -m tcp --syn -m multiport --dports 25 -m comment --comment "quorlix guard ports 25" -j quorlix-users-o
-A quorlix-users-o -m owner --uid-owner 992-1023 -m comment --comment "quorlix block 31" -j quorlix-users-o-31
-A quorlix-users-o -m connmark --mark 0x800003e0/0xffffffe0 -m comment --comment "quorlix block 31 connection" -j quorlix-users-o-31
-A quorlix-users-o-31 -j quorlix-1-1000-o
-A quorlix-users-o-31 -j quorlix-1-1001-o
-A quorlix-users-o-31 -j quorlix-1-1001-o
-A quorlix-users-o-31 -j quorlix-1-1002-o
-A quorlix-1-1000-o -p tcp -m comment --comment "quorlix n=1 u=1000 q=38000 k=c p=1 a=0x0" -j NFQUEUE --queue-num 38000
-A quorlix-1-1000-o -p tcp -m comment --comment "quorlix n=1 u=1000 q=38000 k=o p=25 a=0x0" -j NFQUEUE --queue-num 38000
-A quorlix-1-1001-o -p tcp -m comment --comment "quorlix n=1 u=1001 q=38001 k=c p=1 a=0x0" -j NFQUEUE --queue-num 38001
-A quorlix-1-1002-o -p tcp -m comment --comment "quorlix n=1 u=1002 q=38002 k=c p=1 a=0x0" -j NFQUEUE --queue-num 38002
-A quorlix-1-1002-o -p tcp -m comment --comment "quorlix n=1 u=1002 q=38002 k=o p=25 a=0x0" -j NFQUEUE --queue-num 38002
-A quorlix-1-1002-o -p tcp -m comment --comment "quorlix n=1 u=1000 q=38002 k=c p=1 a=0x0" -j NFQUEUE --queue-num 38002
COMMIT
*mangle
:POSTROUTING ACCEPT [0:0]
:quorlix-guard-p - [0:0]
:quorlix-users-p - [0:0]
:quorlix-users-p-31 - [0:0]
:quorlix-1-1000-p - [0:0]
-A POSTROUTING -p tcp -j quorlix-guard-p
-A quorlix-guard-p -p tcp -m mark --mark 0x80000000/0x80000000 -m comment --comment "quorlix guard mark" -j quorlix-users-p
-A quorlix-users-p -m mark --mark 0x800003e0/0xffffffe0 -m comment --comment "quorlix block 31" -j quorlix-users-p-31
-A quorlix-users-p-31 -j quorlix-1-1000-p
-A quorlix-1-1000-p -m comment --comment "quorlix n=1 u=1000 q=0 k=m p=0 a=0x0" -j CONNMARK --save-mark
-A quorlix-1-1000-p -m comment --comment "quorlix n=1 u=1000 q=0 k=m p=1 a=0x0" -j MARK --set-xmark 0x0/0xffffffff
COMMIT
*filter
:INPUT ACCEPT [0:0]
:OUTPUT ACCEPT [0:0]
:quorlix-guard-f - [0:0]
:quorlix-users-f - [0:0]
:quorlix-users-f-31 - [0:0]
:quorlix-1-1000-f - [0:0]
-A OUTPUT -p tcp -j quorlix-guard-f
-A quorlix-guard-f -p tcp -m tcp --syn -m multiport --dports 25 -m comment --comment "quorlix guard ports 25" -j quorlix-users-f
-A quorlix-guard-f -p tcp -m mark --mark 0x80000000/0x80000000 -m comment --comment "quorlix guard clear" -j MARK --set-xmark 0x0/0x80000000
-A quorlix-users-f -m owner --uid-owner 992-1023 -m comment --comment "quorlix block 31" -j quorlix-users-f-31
-A quorlix-users-f-31 -j quorlix-1-1000-f
-A quorlix-1-1000-f -p tcp -m comment --comment "quorlix n=1 u=1000 q=38000 k=o p=25 a=0x0" -j MARK --set-xmark 0x80000000/0x80000000
COMMIT
*nat
:OUTPUT ACCEPT [0:0]
:quorlix-1-5-o - [0:0]
COMMIT
)";

TEST(IptablesRules, AListingCountsWhatIsWholeAndEnteredOnce) {
  const xt::listing_t l = xt::read_listing(kNames, xt::family::ipv4, kListing);
  EXPECT_EQ(xt::rules_in(kNames, &l, nullptr),
            (std::vector<divert_rule>{connection_rule(1, 1000, 38000), opening_rule(1, 1000, 38000, 25),
                                      engine_rule(1, 1000, 38000, kEngine, 2525), connection_rule(1, 1002, 38002)}))
      << "1000's engine rule for 2526 lacks its ownerless half, 1001's chain is entered twice, 1002's opening "
         "rule has no mark rules, a comment of another owner in 1002's chain and the nat table are not ours";
}

TEST(IptablesRules, AChangeNamesOnlyItsOwnersChainsAndJumps) {
  const xt::listing_t l = xt::read_listing(kNames, xt::family::ipv4, kListing);
  const auto restore_text = [&](const xt::rules_by_owner& wanted) {
    return xt::restore_text(kNames, xt::family::ipv4, l, wanted);
  };
  // A new owner: made, filled, entered once from its block.
  EXPECT_EQ(restore_text({{{1, 1003}, {connection_rule(1, 1003, 38003)}}}),
            "*security\n:quorlix-1-1003-o - [0:0]\n-A quorlix-1-1003-o -p tcp -m tcp ! --syn -m connmark --mark 0x800003eb -m "
            "conntrack --ctdir ORIGINAL -m comment --comment \"quorlix n=1 u=1003 q=38003 k=c p=1 a=0x0\" -j "
            "NFQUEUE --queue-num 38003\n-I quorlix-users-o-31 1 -j quorlix-1-1003-o\nCOMMIT\n");
  // Entered twice: once is taken out.
  const std::string twice = restore_text({{{1, 1001}, {connection_rule(1, 1001, 38001)}}});
  EXPECT_NE(twice.find("-D quorlix-users-o-31 -j quorlix-1-1001-o\n"), std::string::npos) << twice;
  EXPECT_EQ(twice.find("-I "), std::string::npos) << twice;
  // Only the connection rule kept: the engine and mark chains go with
  // their jumps, and no one else's chain is named; a block and the shared
  // chains of a table nobody else's chain is entered from go with the last
  // owner's.
  const std::string kept = restore_text({{{1, 1000}, {connection_rule(1, 1000, 38000)}}});
  EXPECT_EQ(kept,
            "*raw\n-D quorlix-users-r -j quorlix-1-1000-r\n-F quorlix-1-1000-r\n-X quorlix-1-1000-r\n"
            "-D OUTPUT -p tcp -j quorlix-guard-r\n-F quorlix-guard-r\n-X quorlix-guard-r\n-X quorlix-users-r\nCOMMIT\n"
            "*mangle\n-D quorlix-users-p-31 -j quorlix-1-1000-p\n-F quorlix-1-1000-p\n-X quorlix-1-1000-p\n"
            "-D quorlix-users-p -m mark --mark 0x800003e0/0xffffffe0 -m comment --comment \"quorlix block 31\" -j "
            "quorlix-users-p-31\n-X quorlix-users-p-31\n"
            "-D POSTROUTING -p tcp -j quorlix-guard-p\n-F quorlix-guard-p\n-X quorlix-guard-p\n-X quorlix-users-p\n"
            "COMMIT\n"
            "*filter\n-D quorlix-users-f-31 -j quorlix-1-1000-f\n-F quorlix-1-1000-f\n-X quorlix-1-1000-f\n"
            "-D quorlix-users-f -m owner --uid-owner 992-1023 -m comment --comment \"quorlix block 31\" -j "
            "quorlix-users-f-31\n-X quorlix-users-f-31\n"
            "-D OUTPUT -p tcp -j quorlix-guard-f\n-F quorlix-guard-f\n-X quorlix-guard-f\n-X quorlix-users-f\nCOMMIT\n"
            "*security\n:quorlix-1-1000-o - [0:0]\n-A quorlix-1-1000-o -p tcp -m tcp ! --syn -m connmark --mark 0x800003e8 -m "
            "conntrack --ctdir ORIGINAL -m comment --comment \"quorlix n=1 u=1000 q=38000 k=c p=1 a=0x0\" -j "
            "NFQUEUE --queue-num 38000\nCOMMIT\n");
  // Nothing for an owner who has nothing.
  EXPECT_EQ(restore_text({{{1, 1004}, {}}}), "");
  // Everything of ours, whoever's, and nothing else.
  const std::string all = xt::remove_all_text(l);
  EXPECT_NE(all.find("-X quorlix-1-1001-o\n"), std::string::npos) << all;
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 46) << all;
  EXPECT_EQ(all.find("other"), std::string::npos) << all;
  EXPECT_EQ(all.find("quorlix-1-5-o"), std::string::npos) << all;
}

// The restore programs commit table by table. Whatever a change does, a
// SYN the filter table marks past the refusals finds its queue in the
// security table at every step: security first takes the ports the change
// adds while it keeps those it takes away, filter then changes, and
// security last lets go of what it kept. A diverted owner's ports moved,
// an owner given its first diversion and one losing theirs, each beside
// its refusal.
TEST(IptablesRules, AChangeNeverMarksASynPastTheRefusalsWithoutItsQueue) {
  const auto sets = [](std::vector<std::uint16_t> ports) {
    std::vector<divert_rule> rules{connection_rule(1, 1000, 38000)};
    for (const divert_rule& r : opening_rules(1, 1000, 38000, ports)) rules.push_back(r);
    return rules;
  };
  const xt::rules_by_owner refused = {{{kRefusalNumber, 1000}, refusal_rules(kRefusalNumber, 1000, {25, 110, 587})}};
  const auto with = [&](std::optional<std::vector<std::uint16_t>> ports) {
    xt::rules_by_owner all = refused;
    all[{1, 1000}] = ports ? sets(*ports) : std::vector<divert_rule>{};
    return all;
  };
  const struct {
    const char* name;
    std::optional<std::vector<std::uint16_t>> before, after;
  } cases[] = {
      {"ports moved", std::vector<std::uint16_t>{25, 110}, std::vector<std::uint16_t>{587}},
      {"first diversion", std::nullopt, std::vector<std::uint16_t>{25, 587}},
      {"diversion ended", std::vector<std::uint16_t>{25, 110}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    xt::listing_t l;
    xt::apply(kNames, xt::family::ipv4, l, with(c.before));
    const std::string text = xt::restore_text(kNames, xt::family::ipv4, l, with(c.after));
    // Each table's part as it is committed, in order: which ports the
    // security table queues and the filter table marks after it.
    std::set<std::string> queued, marked;
    for (const divert_rule& r : xt::rules_in(kNames, &l, nullptr))
      if (r.kind == rule_kind::opening) queued.insert(std::to_string(r.port)), marked.insert(std::to_string(r.port));
    std::istringstream parts(text);
    std::string table, line;
    std::vector<std::string> lines;
    int commits = 0;
    const auto ports_of = [](const std::vector<std::string>& chain) {
      std::set<std::string> out;
      for (const std::string& l : chain) {
        const std::size_t at = l.find("--dports ");
        if (at == std::string::npos || l.find("k=o") == std::string::npos) continue;
        std::istringstream list(l.substr(at + 9, l.find(' ', at + 9) - at - 9));
        for (std::string p; std::getline(list, p, ',');) out.insert(p);
      }
      return out;
    };
    while (std::getline(parts, line)) {
      if (line[0] == '*') {
        table = line.substr(1);
        lines.clear();
        continue;
      }
      if (line != "COMMIT") {
        lines.push_back(line);
        continue;
      }
      ++commits;
      // A chain declared is written whole; one not named keeps its rules.
      const bool rewritten = std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
        return l.rfind(":quorlix-1-1000-", 0) == 0 || l == "-X quorlix-1-1000-o" || l == "-X quorlix-1-1000-f";
      });
      if (table == "security" && rewritten) queued = ports_of(lines);
      if (table == "filter" && rewritten) marked = ports_of(lines);
      for (const std::string& port : marked)
        EXPECT_EQ(queued.count(port), 1u) << "port " << port << " marked in filter, not queued in security, after "
                                           << commits << " commits of:\n" << text;
    }
    // Done whole: the change ends as asked.
    std::set<std::string> wanted;
    for (const std::uint16_t p : c.after.value_or(std::vector<std::uint16_t>{})) wanted.insert(std::to_string(p));
    EXPECT_EQ(queued, wanted) << text;
    EXPECT_EQ(marked, wanted) << text;
  }
}

// An owner's chain of the older layout, entered from the users' chain
// itself, is not in place; the owner's next change enters it from its
// block instead, made with its dispatch rules, and takes the old jump out.
TEST(IptablesRules, AChainOfTheOlderLayoutMovesIntoItsBlock) {
  const xt::listing_t flat = xt::read_listing(kNames, xt::family::ipv4, R"(*security
:OUTPUT ACCEPT [0:0]
:quorlix-guard-o - [0:0]
:quorlix-users-o - [0:0]
:quorlix-1-1000-o - [0:0]
-A OUTPUT -p tcp -j quorlix-guard-o
-A quorlix-guard-o -p tcp -m connmark --mark 0x80000000/0x80000000 -m comment --comment "quorlix guard connection" -j quorlix-users-o
-A quorlix-users-o -j quorlix-1-1000-o
-A quorlix-1-1000-o -p tcp -m comment --comment "quorlix n=1 u=1000 q=38000 k=c p=1 a=0x0" -j NFQUEUE --queue-num 38000
COMMIT
)");
  EXPECT_TRUE(xt::rules_in(kNames, &flat, nullptr).empty());
  const std::string moved =
      xt::restore_text(kNames, xt::family::ipv4, flat, {{{1, 1000}, {connection_rule(1, 1000, 38000)}}});
  EXPECT_EQ(moved,
            "*security\n-N quorlix-users-o-31\n"
            "-A quorlix-users-o -m owner --uid-owner 992-1023 -m comment --comment \"quorlix block 31\" -j "
            "quorlix-users-o-31\n"
            "-A quorlix-users-o -m connmark --mark 0x800003e0/0xffffffe0 -m comment --comment \"quorlix block 31 "
            "connection\" -j quorlix-users-o-31\n"
            "-D quorlix-users-o -j quorlix-1-1000-o\n:quorlix-1-1000-o - [0:0]\n-A quorlix-1-1000-o -p tcp -m tcp ! "
            "--syn -m connmark --mark 0x800003e8 -m conntrack --ctdir ORIGINAL -m comment --comment \"quorlix n=1 "
            "u=1000 q=38000 k=c p=1 a=0x0\" -j NFQUEUE --queue-num 38000\n-I quorlix-users-o-31 1 -j "
            "quorlix-1-1000-o\nCOMMIT\n");
  // Made so, it is in place and nothing more is written.
  xt::listing_t made = flat;
  xt::apply(kNames, xt::family::ipv4, made, {{{1, 1000}, {connection_rule(1, 1000, 38000)}}});
  EXPECT_EQ(xt::rules_in(kNames, &made, nullptr), (std::vector<divert_rule>{connection_rule(1, 1000, 38000)}));
  EXPECT_EQ(xt::restore_text(kNames, xt::family::ipv4, made, {{{1, 1000}, {connection_rule(1, 1000, 38000)}}}), "");
}

TEST(SimulatedFirewall, ChangesOneOwnerAndFailsOnRequest) {
  simulated_firewall f;
  const divert_rule a = opening_rule(5, 1, 38000, 25), b = engine_rule(3, 1, 38000, kEngine, 2525),
                    c = connection_rule(5, 2, 38001);
  f.add_rule(a);
  f.add_rule(b);
  f.add_rule(c);
  f.add_rule(a);
  EXPECT_EQ(f.list_rules(), (std::vector<divert_rule>{b, a, a, c}));
  f.delete_rule(a);
  EXPECT_EQ(f.list_rules(), (std::vector<divert_rule>{b, a, c}));
  f.delete_rules_of(5, 1);
  EXPECT_EQ(f.list_rules(), (std::vector<divert_rule>{b, c}));
  f.delete_rules(5);
  EXPECT_EQ(f.list_rules(), (std::vector<divert_rule>{b}));
  EXPECT_THROW(f.set_rules_of(3, 2, {b}), firewall_error) << "a rule of another owner";
  f.hang = true;
  EXPECT_THROW(f.list_rules(), firewall_timeout);
  f.hang = false;
  f.fail_change = true;
  EXPECT_THROW(f.add_rule(a), firewall_error);
  EXPECT_THROW(f.remove_all(), firewall_error);
  f.fail_change = false;
  f.remove_all();
  EXPECT_TRUE(f.rules.empty());
}

// A removal that ends users' protection is tried again, each time with a
// longer limit, until it is done; only when every try failed does it
// raise, and the firewall's own limit is as it was either way.
TEST(FirewallRemoval, ATryThatFailsIsMadeAgainWithALongerLimit) {
  struct removal_case {
    const char* name;
    int hanging;                         // calls that do not answer
    bool removed;                        // every rule of the owner gone
    std::vector<int> limits;             // of the calls made
    std::function<void(firewall&)> run;  // the removal
  };
  const std::vector<int> all_limits(std::begin(kRemovalLimitsMs), std::end(kRemovalLimitsMs));
  const auto everything = [](firewall& f) { remove_all_until_gone(f); };
  const auto one_owner = [](firewall& f) { remove_rules_of_until_gone(f, 1, 1000); };
  const std::vector<removal_case> cases = {
      {"everything, at once", 0, true, {kRemovalLimitsMs[0]}, everything},
      {"everything, after two calls that hang", 2, true, all_limits, everything},
      {"everything, every call hangs", 3, false, all_limits, everything},
      // A removal and its check, each try.
      {"one owner, after one call that hangs", 1, true,
       {kRemovalLimitsMs[0], kRemovalLimitsMs[1], kRemovalLimitsMs[1]}, one_owner},
  };
  for (const removal_case& c : cases) {
    SCOPED_TRACE(c.name);
    simulated_firewall f;
    f.add_rule(connection_rule(1, 1000, 38001));
    f.add_rule(connection_rule(1, 1001, 38002));
    f.set_time_limit_ms(1234);
    f.hang_calls = c.hanging;
    f.call_limits.clear();
    std::vector<std::string> notes;
    if (c.removed) {
      c.run(f);
    } else {
      EXPECT_THROW(c.run(f), firewall_timeout);
    }
    EXPECT_EQ(f.call_limits, c.limits);
    EXPECT_EQ(f.time_limit_ms(), 1234);
    const bool owner_gone = f.list_rules_of(1, 1000).empty();
    EXPECT_EQ(owner_gone, c.removed);
  }
  // What was tried again is told.
  simulated_firewall f;
  f.hang_calls = 1;
  std::vector<std::string> notes;
  remove_all_until_gone(f, [&](const std::string& why) { notes.push_back(why); });
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0], "firewall did not answer; tried again, with 30 s for each step");
  // Rules that stay after a removal that raised nothing are a failure too.
  f.add_rule(connection_rule(1, 1000, 38001));
  f.drop_changes = true;
  EXPECT_THROW(remove_rules_of_until_gone(f, 1, 1000), firewall_error);
}

}  // namespace
