// The iptables text of divert rules, their reading back and the text of a
// change; the simulated rule set and the calls built on the basic ones; and, in network and mount namespaces
// of its own (a system without protocol and service databases), the real
// netfilter firewall.
#include <platformfirewall/firewall.h>

#include "../src/iptables_rules.h"

#include <netns_sandbox/crowded_firewall.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <system_error>
#include <tuple>
#include <thread>

namespace {

using namespace platformfirewall;

constexpr std::uint32_t kEngine = 0x7f000001;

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

// An instance's rule set: its connection rule, runs of mail ports and an
// engine port.
std::vector<divert_rule> instance_rules(std::uint32_t uid, std::uint16_t queue, std::vector<std::uint16_t> ports) {
  std::vector<divert_rule> rules{connection_rule(7, uid, queue)};
  for (const divert_rule& r : opening_rules(7, uid, queue, std::move(ports))) rules.push_back(r);
  rules.push_back(engine_rule(7, uid, queue, kEngine, 2525));
  return rules;
}

TEST(IptablesRules, AnOwnersSetBecomesItsKernelRules) {
  const std::vector<xt::piece> p = xt::pieces("quorlix", {7, 1000}, instance_rules(1000, 38001, {110, 25, 993, 994, 995}));
  std::vector<std::string> got;
  for (const xt::piece& piece : p) got.push_back(shown(piece));
  EXPECT_EQ(got, (std::vector<std::string>{
                     "security quorlix-7-1000-o: -p tcp -m tcp ! --syn -m connmark --mark 0x800003e8 -m conntrack --ctdir "
                     "ORIGINAL "
                     "-> -j NFQUEUE --queue-num 38001",
                     "security quorlix-7-1000-o: -p tcp -m multiport --dports 25,110,993:995 -m tcp --syn -m addrtype "
                     "! --dst-type LOCAL -m owner --uid-owner 1000 -> -j NFQUEUE "
                     "--queue-num 38001",
                     "raw quorlix-7-1000-r: -p tcp -s 127.0.0.1/32 ! -d 127.0.0.0/8 -m tcp --sport 2525 -m addrtype "
                     "--dst-type LOCAL -m owner --uid-owner 1000 -> -j NFQUEUE --queue-num 38001 --queue-bypass",
                     "raw quorlix-7-1000-r: -p tcp -s 127.0.0.1/32 ! -d 127.0.0.0/8 -m tcp --sport 2525 -m addrtype "
                     "--dst-type LOCAL -m owner ! --uid-owner 0-4294967294 -> -j NFQUEUE --queue-num 38001 "
                     "--queue-bypass",
                     "mangle quorlix-7-1000-p: -m mark --mark 0x800003e8 -> -j CONNMARK --save-mark",
                     "mangle quorlix-7-1000-p: -m mark --mark 0x800003e8 -> -j MARK --set-xmark 0x0/0xffffffff"}));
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
    const std::vector<xt::piece> p = xt::pieces("quorlix", {7, 1000}, rules);
    std::size_t opening = 0;
    std::vector<divert_rule> back;
    for (const xt::piece& piece : p) {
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
  for (const std::string& bad : std::vector<std::string>{
           "", "other n=1 u=0 q=1 k=e p=2 a=0x7f000001", "quorlix n=1 u=0 q=70000 k=e p=2 a=0x7f000001",
           "quorlix n=1 u=0 q=1 k=x p=2 a=0x0", "quorlix n=1 u=0 q=1 k=c p=1 a=0x5",
           // The connection rule of an older form, which took SYNs too.
           "quorlix n=1 u=0 q=1 k=c p=0 a=0x0",
           "quorlix n=1 u=-1 q=1 k=e p=2 a=0x7f000001", "quorlix n=1 n=2 u=0 q=1 k=e p=2 a=0x7f000001",
           "quorlix n=1 u=0 q=1 k=e p=2 a=0x7f000001 extra=1", "quorlix n=1 u=0 q=1 k=o p=30-25 a=0x0",
           "quorlix n=1 u=0 q=1 k=o p=25, a=0x0", "quorlix n=1 u=0 q=1 k=m p=2 a=0x0",
           "quorlix n=1 u=0 q=1 k=o p=1-2,3-4,5-6,7-8,9-10,11-12,13-14,15-16 a=0x0"})
    EXPECT_FALSE(xt::decode(bad, d)) << bad;
  xt::owner_t owner;
  char which = 0;
  ASSERT_TRUE(xt::parse_chain_name("quorlix", "quorlix-1-4294967295-p", owner, which));
  EXPECT_EQ(owner, (xt::owner_t{1, 4294967295u}));
  EXPECT_EQ(which, 'p');
  for (const char* bad : {"quorlix-out", "quorlix-raw", "quorlix-1-2-x", "quorlix-01-2-o", "quorlix-1-2o",
                          "other-1-2-o", "quorlix-70000-2-o", "quorlix-1-4294967296-o", "quorlix--2-o"})
    EXPECT_FALSE(xt::parse_chain_name("quorlix", bad, owner, which)) << bad;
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
:quorlix-1-1000-o - [0:0]
:quorlix-1-1001-o - [0:0]
:quorlix-1-1002-o - [0:0]
:other - [0:0]
-A OUTPUT -p tcp -j quorlix-guard-o
-A OUTPUT -j other
-A quorlix-guard-o -p tcp -m connmark --mark 0x80000000/0x80000000 -m comment --comment "quorlix guard connection" -j quorlix-users-o
-A quorlix-guard-o -p tcp -m tcp --syn -m multiport --dports 25 -m comment --comment "quorlix guard ports 25" -j quorlix-users-o
-A quorlix-users-o -j quorlix-1-1000-o
-A quorlix-users-o -j quorlix-1-1001-o
-A quorlix-users-o -j quorlix-1-1001-o
-A quorlix-users-o -j quorlix-1-1002-o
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
:quorlix-1-1000-p - [0:0]
-A POSTROUTING -p tcp -j quorlix-guard-p
-A quorlix-guard-p -p tcp -m mark --mark 0x80000000/0x80000000 -m comment --comment "quorlix guard mark" -j quorlix-users-p
-A quorlix-users-p -j quorlix-1-1000-p
-A quorlix-1-1000-p -m comment --comment "quorlix n=1 u=1000 q=0 k=m p=0 a=0x0" -j CONNMARK --save-mark
-A quorlix-1-1000-p -m comment --comment "quorlix n=1 u=1000 q=0 k=m p=1 a=0x0" -j MARK --set-xmark 0x0/0xffffffff
COMMIT
*filter
:OUTPUT ACCEPT [0:0]
:quorlix-1-5-o - [0:0]
COMMIT
)";

TEST(IptablesRules, AListingCountsWhatIsWholeAndEnteredOnce) {
  const xt::listing_t l = xt::read_listing("quorlix", kListing);
  EXPECT_EQ(xt::rules_in("quorlix", l),
            (std::vector<divert_rule>{connection_rule(1, 1000, 38000), opening_rule(1, 1000, 38000, 25),
                                      engine_rule(1, 1000, 38000, kEngine, 2525), connection_rule(1, 1002, 38002)}))
      << "1000's engine rule for 2526 lacks its ownerless half, 1001's chain is entered twice, 1002's opening "
         "rule has no mark rules, a comment of another owner in 1002's chain and the filter table are not ours";
}

TEST(IptablesRules, AChangeNamesOnlyItsOwnersChainsAndJumps) {
  const xt::listing_t l = xt::read_listing("quorlix", kListing);
  // A new owner: made, filled, entered once.
  EXPECT_EQ(xt::restore_text("quorlix", l, {{{1, 1003}, {connection_rule(1, 1003, 38003)}}}),
            "*security\n:quorlix-1-1003-o - [0:0]\n-A quorlix-1-1003-o -p tcp -m tcp ! --syn -m connmark --mark 0x800003eb -m "
            "conntrack --ctdir ORIGINAL -m comment --comment \"quorlix n=1 u=1003 q=38003 k=c p=1 a=0x0\" -j "
            "NFQUEUE --queue-num 38003\n-I quorlix-users-o 1 -j quorlix-1-1003-o\nCOMMIT\n");
  // Entered twice: once is taken out.
  const std::string twice = xt::restore_text("quorlix", l, {{{1, 1001}, {connection_rule(1, 1001, 38001)}}});
  EXPECT_NE(twice.find("-D quorlix-users-o -j quorlix-1-1001-o\n"), std::string::npos) << twice;
  EXPECT_EQ(twice.find("-I "), std::string::npos) << twice;
  // Only the connection rule kept: the engine and mark chains go with
  // their jumps, and no one else's chain is named; the shared chains of a
  // table nobody else's chain is entered from go with the last owner's.
  const std::string kept = xt::restore_text("quorlix", l, {{{1, 1000}, {connection_rule(1, 1000, 38000)}}});
  EXPECT_EQ(kept,
            "*raw\n-D quorlix-users-r -j quorlix-1-1000-r\n-F quorlix-1-1000-r\n-X quorlix-1-1000-r\n"
            "-D OUTPUT -p tcp -j quorlix-guard-r\n-F quorlix-guard-r\n-X quorlix-guard-r\n-X quorlix-users-r\nCOMMIT\n"
            "*security\n:quorlix-1-1000-o - [0:0]\n-A quorlix-1-1000-o -p tcp -m tcp ! --syn -m connmark --mark 0x800003e8 -m "
            "conntrack --ctdir ORIGINAL -m comment --comment \"quorlix n=1 u=1000 q=38000 k=c p=1 a=0x0\" -j "
            "NFQUEUE --queue-num 38000\nCOMMIT\n"
            "*mangle\n-D quorlix-users-p -j quorlix-1-1000-p\n-F quorlix-1-1000-p\n-X quorlix-1-1000-p\n"
            "-D POSTROUTING -p tcp -j quorlix-guard-p\n-F quorlix-guard-p\n-X quorlix-guard-p\n-X quorlix-users-p\n"
            "COMMIT\n");
  // Nothing for an owner who has nothing.
  EXPECT_EQ(xt::restore_text("quorlix", l, {{{1, 1004}, {}}}), "");
  // Everything of ours, whoever's, and nothing else.
  const std::string all = xt::remove_all_text(l);
  EXPECT_NE(all.find("-X quorlix-1-1001-o\n"), std::string::npos) << all;
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 31) << all;
  EXPECT_EQ(all.find("other"), std::string::npos) << all;
  EXPECT_EQ(all.find("quorlix-1-5-o"), std::string::npos) << all;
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

bool executable(const char* path) { return access(path, X_OK) == 0; }

std::string capture(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buffer[4096];
    std::size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
    pclose(p);
  }
  return out;
}

// Runs one named step of a test against the real firewall: an error the
// firewall raises (a time-out too) fails that step, by its name, and the
// test goes on.
void step(const std::string& name, const std::function<void()>& body) {
  try {
    body();
  } catch (const std::exception& e) {
    ADD_FAILURE() << name << ": " << e.what();
  }
}

// Runs `body` on a thread of its own in fresh network and mount
// namespaces, where /etc/protocols and /etc/services are empty, as on a
// minimal system. Returns why it cannot, or "". What it raises fails the
// test, never ends the test program.
std::string in_sandbox(const std::function<void()>& body) {
  std::string skip;
  std::thread worker([&] {
    if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
      skip = "cannot create network and mount namespaces (needs root)";
      return;
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      skip = "cannot make the mount namespace private";
      return;
    }
    char empty[] = "/tmp/quorlix-fw-empty-XXXXXX";
    const int fd = mkstemp(empty);
    if (fd >= 0) close(fd);
    for (const char* database : {"/etc/protocols", "/etc/services"})
      if (access(database, F_OK) == 0) mount(empty, database, nullptr, MS_BIND, nullptr);
    step("the test in its namespace", body);
    unlink(empty);
  });
  worker.join();
  return skip;
}

// Which queues each number and owner's rules name.
std::set<std::tuple<std::uint16_t, std::uint32_t, std::uint16_t>> queues_of(const std::vector<divert_rule>& rules) {
  std::set<std::tuple<std::uint16_t, std::uint32_t, std::uint16_t>> out;
  for (const divert_rule& r : rules) out.insert({r.number, r.uid, r.divert_port});
  return out;
}

TEST(NetfilterFirewall, SetListRepairAndRemoveLeaveNothingBehind) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to create a network namespace";
  if (!executable("/usr/sbin/iptables") && !executable("/usr/sbin/iptables-nft") &&
      !executable("/usr/sbin/iptables-legacy"))
    GTEST_SKIP() << "no iptables front end is installed";
  bool no_queue = false;
  const std::string skip = in_sandbox([&] {
    if (capture("cat /proc/net/netfilter/nfnetlink_queue >/dev/null 2>&1 && echo ok").empty() ||
        capture("iptables -w -t security -N quorlix-probe 2>/dev/null && "
                "iptables -w -t security -A quorlix-probe -j NFQUEUE --queue-num 1 2>/dev/null && echo ok")
                .find("ok") == std::string::npos) {
      no_queue = true;
      return;
    }
    ASSERT_EQ(std::system("iptables -w -t security -F quorlix-probe && iptables -w -t security -X quorlix-probe"), 0);

    auto fw = make_netfilter_firewall("quorlix-t");
    EXPECT_TRUE(fw->list_rules().empty());
    EXPECT_TRUE(fw->list_queue_rules().empty());
    fw->delete_rules(1);  // nothing installed: no error
    std::vector<std::uint16_t> thousand;
    for (int i = 0; i < 1000; ++i) thousand.push_back(static_cast<std::uint16_t>(i % 2 == 0 ? 20000 + i : 30000 + i));
    const std::vector<divert_rule> mine = instance_rules(1000, 38001, {25, 110, 993, 994, 995});
    const std::vector<divert_rule> theirs = instance_rules(1001, 38002, thousand);
    fw->set_rules_of(7, 1000, mine);
    fw->set_rules_of(7, 1001, theirs);
    std::vector<divert_rule> expected = mine;
    expected.insert(expected.end(), theirs.begin(), theirs.end());
    EXPECT_EQ(fw->list_rules(), expected);
    EXPECT_LT(capture("iptables-save | grep -c 'k=o'").size(), 4u) << "1000 isolated ports in fewer than 100 rules";

    // Half a set does not count, and neither does a chain that nothing
    // enters; setting it again repairs it.
    ASSERT_EQ(std::system("iptables -w -t mangle -F quorlix-t-7-1000-p"), 0);
    ASSERT_EQ(std::system("iptables -w -t raw -D quorlix-t-users-r -j quorlix-t-7-1001-r"), 0);
    std::vector<divert_rule> partial;
    for (const divert_rule& r : expected)
      if (!(r.uid == 1000 && r.kind == rule_kind::opening) && !(r.uid == 1001 && r.kind == rule_kind::engine))
        partial.push_back(r);
    EXPECT_EQ(fw->list_rules(), partial);
    EXPECT_EQ(queues_of(fw->list_queue_rules()), queues_of(fw->list_rules())) << "what a start's choice of queue reads";
    // A chain entered twice counts for neither reading.
    ASSERT_EQ(std::system("iptables -w -t security -A quorlix-t-users-o -j quorlix-t-7-1001-o"), 0);
    EXPECT_EQ(queues_of(fw->list_queue_rules()), queues_of(fw->list_rules())) << "what a start's choice of queue reads";
    EXPECT_EQ(queues_of(fw->list_queue_rules()),
              (std::set<std::tuple<std::uint16_t, std::uint32_t, std::uint16_t>>{{7, 1000, 38001}}));
    fw->set_rules_of(7, 1000, mine);
    fw->set_rules_of(7, 1001, theirs);
    EXPECT_EQ(fw->list_rules(), expected);
    const std::string jumps = capture("iptables-save | grep -c -- '-j quorlix-t-7-'");
    EXPECT_EQ(jumps, "6\n") << "each chain entered once";

    // One owner's stop keeps its connection rule only; the other owner's
    // set stays whole.
    fw->set_rules_of(7, 1000, {connection_rule(7, 1000, 38001)});
    expected.erase(expected.begin() + 1, expected.begin() + static_cast<long>(mine.size()));
    EXPECT_EQ(fw->list_rules(), expected);
    EXPECT_EQ(capture("iptables-save | grep -c 'quorlix-t-7-1000-'"), "3\n") << "one chain, its jump, its rule";
    EXPECT_EQ(queues_of(fw->list_queue_rules()), queues_of(fw->list_rules())) << "what a start's choice of queue reads";

    fw->delete_rules_of(7, 1001);
    EXPECT_EQ(fw->list_rules(), (std::vector<divert_rule>{connection_rule(7, 1000, 38001)}));
    // Chains of an older layout go too.
    ASSERT_EQ(std::system("iptables -w -t security -N quorlix-t-out && "
                          "iptables -w -t security -I OUTPUT 1 -j quorlix-t-out"),
              0);
    fw->remove_all();
    EXPECT_TRUE(fw->list_rules().empty());
    const std::string left = capture("iptables-save 2>&1; nft list ruleset 2>&1");
    EXPECT_EQ(left.find("quorlix"), std::string::npos) << left;
    EXPECT_EQ(left.find("NFQUEUE"), std::string::npos) << left;
    if (capture("iptables --version").find("nf_tables") != std::string::npos && executable("/usr/sbin/nft")) {
      EXPECT_EQ(capture("nft list tables"), "") << "no table left behind";
    }
  });
  if (!skip.empty()) GTEST_SKIP() << skip;
  if (no_queue) GTEST_SKIP() << "this kernel has no NFQUEUE target, security table or nfnetlink_queue";
}

using netns_sandbox::busy_load;
using netns_sandbox::load_foreign_rules;

// With 10,000 rules of others in each table we use, every step of an
// instance's life works within the layer's time limit and leaves the
// others' rules as they were: with the system's front end (nf_tables, read
// chain by chain) and with the legacy one (whole tables), put in its place.
// A step that fails (a firewall that does not answer in time too) fails by
// its name.
TEST(NetfilterFirewall, TenThousandRulesOfOthersSlowNoStep) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to create a network namespace";
  if (!executable("/usr/sbin/iptables")) GTEST_SKIP() << "no iptables front end is installed";
  for (const bool legacy : {false, true}) {
  SCOPED_TRACE(legacy ? "legacy front end" : "system front end");
  if (legacy && !executable("/usr/sbin/iptables-legacy")) continue;
  bool no_queue = false;
  const std::string skip = in_sandbox([&] {
    // The programs are links to one multi-call program, which tells them
    // apart by the name they are started with.
    if (legacy) {
      for (const char* program : {"/usr/sbin/iptables", "/usr/sbin/iptables-save", "/usr/sbin/iptables-restore"}) {
        ASSERT_EQ(mount("/usr/sbin/iptables-legacy", program, nullptr, MS_BIND, nullptr), 0) << program;
      }
      ASSERT_NE(capture("iptables --version").find("legacy"), std::string::npos);
    }
    if (!load_foreign_rules(10000) ||
        capture("cat /proc/net/netfilter/nfnetlink_queue >/dev/null 2>&1 && echo ok").empty()) {
      no_queue = true;
      return;
    }
    const std::string count = "iptables-save | grep -c -- '-j ACCEPT'";
    ASSERT_EQ(capture(count), "30000\n");

    auto fw = make_netfilter_firewall("quorlix-t");
    const std::vector<divert_rule> mine = instance_rules(1000, 38001, {25, 110, 993, 994, 995});
    const std::vector<divert_rule> reloaded = instance_rules(1000, 38001, {143, 587});
    step("start: everyone's rules read, the set made, read back", [&] {
      EXPECT_TRUE(fw->list_rules().empty());
      fw->set_rules_of(7, 1000, mine);
      EXPECT_EQ(fw->list_rules_of(7, 1000), mine);
    });
    step("reload, then the check that reads it back", [&] {
      fw->set_rules_of(7, 1000, reloaded);
      EXPECT_EQ(fw->list_rules_of(7, 1000), reloaded);
      EXPECT_EQ(fw->list_rules(), reloaded);
    });
    step("a rule removed from outside, missed by the check and set again", [&] {
      ASSERT_EQ(std::system("iptables -w -t mangle -F quorlix-t-7-1000-p"), 0);
      EXPECT_NE(fw->list_rules_of(7, 1000), reloaded);
      fw->set_rules_of(7, 1000, reloaded);
      EXPECT_EQ(fw->list_rules_of(7, 1000), reloaded);
    });
    step("stop: the connection rule stays", [&] {
      fw->set_rules_of(7, 1000, {connection_rule(7, 1000, 38001)});
      EXPECT_EQ(fw->list_rules_of(7, 1000), (std::vector<divert_rule>{connection_rule(7, 1000, 38001)}));
    });
    step("the user's protection ends: the user's rules go", [&] {
      fw->delete_rules_of(7, 1000);
      EXPECT_TRUE(fw->list_rules().empty());
    });
    EXPECT_EQ(capture("iptables-save | grep -c quorlix"), "0\n");
    EXPECT_EQ(capture(count), "30000\n") << "the others' rules are as they were";
  });
  if (!skip.empty()) GTEST_SKIP() << skip;
  if (no_queue) GTEST_SKIP() << "this kernel has no NFQUEUE target, security table or nfnetlink_queue";
  }
}

// Everything of ours goes, whatever else the firewall holds, also on a
// machine kept busy by eight processes: 10,000 and 30,000 rules of others
// (a third in each table we use), our chains of two owners (one a stopped
// instance's connection rule alone) with a jump each. Nothing of ours is
// left; the others' rules are as they were.
TEST(NetfilterFirewall, RemovingEverythingOfOursLeavesOthersRulesAlone) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to create a network namespace";
  if (!executable("/usr/sbin/iptables")) GTEST_SKIP() << "no iptables front end is installed";
  for (const int others : {10000, 30000}) {
    SCOPED_TRACE(std::to_string(others) + " rules of others");
    bool no_queue = false;
    const std::string skip = in_sandbox([&] {
      if (!load_foreign_rules(others / 3) ||
          capture("cat /proc/net/netfilter/nfnetlink_queue >/dev/null 2>&1 && echo ok").empty()) {
        no_queue = true;
        return;
      }
      const std::string count = "iptables-save | grep -c -- '-j ACCEPT'";
      const std::string theirs = capture(count);
      auto fw = make_netfilter_firewall("quorlix-t");
      step("two owners' rules set", [&] {
        fw->set_rules_of(7, 1000, instance_rules(1000, 38001, {25, 110, 993, 994, 995}));
        fw->set_rules_of(7, 1001, {connection_rule(7, 1001, 38002)});
        ASSERT_EQ(capture("iptables-save | grep -c -- '-j quorlix-t-7-'"), "4\n");
      });
      const busy_load load(8);
      step("everything of ours removed", [&] { remove_all_until_gone(*make_netfilter_firewall("quorlix-t")); });
      const std::string left = capture("iptables-save 2>&1; nft list ruleset 2>&1");
      EXPECT_EQ(left.find("quorlix"), std::string::npos) << left.substr(0, 2000);
      EXPECT_EQ(left.find("NFQUEUE"), std::string::npos);
      EXPECT_EQ(capture(count), theirs) << "the others' rules are as they were";
    });
    if (!skip.empty()) GTEST_SKIP() << skip;
    if (no_queue) GTEST_SKIP() << "this kernel has no NFQUEUE target, security table or nfnetlink_queue";
  }
}

// A tracked connection, forgotten, is tracked anew by its next packet:
// the entry (and the mark it carried) goes once, and a second time there
// is nothing to forget.
TEST(NetfilterFirewall, AForgottenConnectionLosesItsTrackingAndItsMark) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to create a network namespace";
  if (!executable("/usr/sbin/iptables") && !executable("/usr/sbin/iptables-nft") &&
      !executable("/usr/sbin/iptables-legacy"))
    GTEST_SKIP() << "no iptables front end is installed";
  std::string no_tracking;
  const std::string skip = in_sandbox([&] {
    ASSERT_EQ(std::system("ip link set lo up"), 0);
    // The first SYN marks its connection: a packet that starts a new entry
    // later carries no mark.
    if (std::system("iptables -w -t mangle -A OUTPUT -p tcp --syn --dport 2500 -j CONNMARK --set-mark 5") != 0 ||
        std::system("iptables -w -t mangle -A OUTPUT -p tcp --dport 2500 -m connmark --mark 5") != 0) {
      no_tracking = "this kernel or iptables has no connection marks";
      return;
    }
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(2500);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    const int client = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    sockaddr_in local{};
    socklen_t length = sizeof local;
    ::getsockname(client, reinterpret_cast<sockaddr*>(&local), &length);
    const auto marked = [] {
      return capture("iptables -w -t mangle -L OUTPUT -v -x -n | awk '/connmark match/ {print $1}'");
    };
    ASSERT_EQ(::send(client, "a", 1, 0), 1);
    const std::string before = marked();

    auto fw = make_netfilter_firewall("quorlix-t");
    EXPECT_TRUE(fw->forget_connection(INADDR_LOOPBACK, ntohs(local.sin_port), INADDR_LOOPBACK, 2500));
    EXPECT_FALSE(fw->forget_connection(INADDR_LOOPBACK, ntohs(local.sin_port), INADDR_LOOPBACK, 2500))
        << "nothing left to forget";
    ASSERT_EQ(::send(client, "b", 1, 0), 1);
    EXPECT_EQ(marked(), before) << "the packet after it starts an entry without the mark";
    ::close(client);
    ::close(listener);
  });
  if (!skip.empty()) GTEST_SKIP() << skip;
  if (!no_tracking.empty()) GTEST_SKIP() << no_tracking;
}

// How a TCP connection from `uid` to [address]:port over IPv6 goes in its
// first 300 ms: 'r' refused at once (a reset), 'c' connected, 'w' still
// waiting for an answer, 'e' another failure.
char ipv6_attempt(uid_t uid, const char* address, std::uint16_t port) {
  int result[2];
  if (::pipe(result) != 0) return 'e';
  const pid_t child = ::fork();
  if (child == 0) {
    char outcome = 'e';
    // The socket is the user's: made after the change of user.
    const int s = ::setuid(uid) == 0 ? ::socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK, 0) : -1;
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_port = htons(port);
    if (s >= 0 && ::inet_pton(AF_INET6, address, &to.sin6_addr) == 1) {
      if (::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
        outcome = 'c';
      } else if (errno == EINPROGRESS) {
        pollfd p{s, POLLOUT, 0};
        int error = 0;
        socklen_t length = sizeof error;
        if (::poll(&p, 1, 300) == 0)
          outcome = 'w';
        else if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &length) == 0)
          outcome = error == 0 ? 'c' : error == ECONNREFUSED ? 'r' : 'e';
      } else if (errno == ECONNREFUSED) {
        outcome = 'r';
      }
    }
    (void)!::write(result[1], &outcome, 1);
    ::_exit(0);
  }
  ::close(result[1]);
  char outcome = 'e';
  if (child < 0 || ::read(result[0], &outcome, 1) != 1) outcome = 'e';
  ::close(result[0]);
  if (child > 0) ::waitpid(child, nullptr, 0);
  return outcome;
}

// A served user's opening SYNs over IPv6 to the diverted ports are refused
// at once: those of another user, of root, to another port or to a local
// address go on. The refusals are read with the rules (an opening rule is in
// place only with its refusal), repaired with them, and go with them, by
// each way a user's rules end.
TEST(NetfilterFirewall, IPv6ConnectionsToDivertedPortsAreRefusedAndGoWithTheRules) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to create a network namespace";
  if (!executable("/usr/sbin/ip6tables") || !executable("/usr/sbin/iptables"))
    GTEST_SKIP() << "no iptables and ip6tables front ends are installed";
  for (const bool legacy : {false, true}) {
  SCOPED_TRACE(legacy ? "legacy front end" : "system front end");
  if (legacy && (!executable("/usr/sbin/iptables-legacy") || !executable("/usr/sbin/ip6tables-legacy"))) continue;
  std::string no_ipv6;
  const std::string skip = in_sandbox([&] {
    if (legacy) {
      for (const char* family : {"iptables", "ip6tables"})
        for (const char* suffix : {"", "-save", "-restore"}) {
          const std::string program = std::string("/usr/sbin/") + family + suffix;
          const std::string multi = std::string("/usr/sbin/") + family + "-legacy";
          ASSERT_EQ(mount(multi.c_str(), program.c_str(), nullptr, MS_BIND, nullptr), 0) << program;
        }
      ASSERT_NE(capture("ip6tables --version").find("legacy"), std::string::npos);
    }
    // fd00::1 here; fd00::2 a neighbour that never answers (its link-layer
    // address fixed, so its SYNs leave and meet nobody).
    if (std::system("ip link set lo up && ip link add q6 type veth peer name q6b && ip link set q6 up && "
                    "ip link set q6b up && ip -6 addr add fd00::1/64 dev q6 nodad && "
                    "ip -6 neigh add fd00::2 lladdr 02:00:00:00:00:02 dev q6 nud permanent") != 0 ||
        access("/proc/net/if_inet6", F_OK) != 0) {
      no_ipv6 = "this kernel has no IPv6 or no veth interfaces";
      return;
    }
    const int listener = ::socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 local{};
    local.sin6_family = AF_INET6;
    local.sin6_port = htons(25);
    ::inet_pton(AF_INET6, "fd00::1", &local.sin6_addr);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    ASSERT_EQ(::listen(listener, 8), 0);

    auto fw = make_netfilter_firewall("quorlix-t");
    const std::vector<divert_rule> mine = instance_rules(1000, 38001, {25, 465, 466});
    fw->set_rules_of(7, 1000, mine);
    fw->set_rules_of(7, 1001, instance_rules(1001, 38002, {110}));
    const struct {
      uid_t uid;
      const char* address;
      std::uint16_t port;
      char outcome;
    } cases[] = {
        {1000, "fd00::2", 25, 'r'},  {1000, "fd00::2", 466, 'r'}, {1000, "fd00::2", 110, 'w'},
        {1000, "fd00::1", 25, 'c'},  {1001, "fd00::2", 25, 'w'},  {1001, "fd00::2", 110, 'r'},
        {0, "fd00::2", 25, 'w'},     {1002, "fd00::2", 25, 'w'},
    };
    for (const auto& c : cases)
      EXPECT_EQ(ipv6_attempt(c.uid, c.address, c.port), c.outcome) << c.uid << " to [" << c.address << "]:" << c.port;

    // The hook enters only the shared guard; what is none of ours (another
    // port, a datagram to a diverted one) moves no counter of a user's
    // chain or of a jump into one.
    EXPECT_EQ(capture("ip6tables-save | grep -c -- '-A OUTPUT'"), "1\n");
    const std::string counters = "ip6tables-save -c | grep -- 'quorlix-t-7-'";
    const std::string before = capture(counters);
    EXPECT_EQ(ipv6_attempt(1000, "fd00::2", 8025), 'w');
    EXPECT_EQ(ipv6_attempt(0, "fd00::2", 8025), 'w');
    const int datagram = ::socket(AF_INET6, SOCK_DGRAM, 0);
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_port = htons(25);
    ::inet_pton(AF_INET6, "fd00::2", &to.sin6_addr);
    EXPECT_EQ(::sendto(datagram, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 1);
    ::close(datagram);
    EXPECT_EQ(capture(counters), before);
    EXPECT_EQ(ipv6_attempt(1000, "fd00::2", 25), 'r');
    EXPECT_NE(capture(counters), before) << "the counters count what enters a user's chain";

    // Without its refusal an opening rule does not count; set again, it is
    // whole.
    std::vector<divert_rule> all = fw->list_rules();
    ASSERT_EQ(all.size(), mine.size() + 3);
    ASSERT_EQ(std::system("ip6tables -w -D quorlix-t-users-6 -j quorlix-t-7-1000-6"), 0);
    std::vector<divert_rule> without = fw->list_rules_of(7, 1000);
    EXPECT_EQ(without, (std::vector<divert_rule>{mine.front(), mine.back()})) << "no opening rule counts";
    fw->set_rules_of(7, 1000, mine);
    EXPECT_EQ(fw->list_rules_of(7, 1000), mine);
    EXPECT_EQ(ipv6_attempt(1000, "fd00::2", 25), 'r');
    EXPECT_EQ(capture("ip6tables-save | grep -c -- '-j quorlix-t-7-1000-6'"), "1\n") << "entered once";

    // A stop that keeps the connection rule only; a user's end; everything.
    fw->set_rules_of(7, 1000, {connection_rule(7, 1000, 38001)});
    EXPECT_EQ(capture("ip6tables-save | grep -c quorlix-t-7-1000"), "0\n");
    EXPECT_EQ(ipv6_attempt(1000, "fd00::2", 25), 'w');
    fw->set_rules_of(7, 1000, mine);
    fw->delete_rules_of(7, 1000);
    EXPECT_EQ(capture("ip6tables-save | grep -c quorlix-t-7-1000"), "0\n");
    fw->set_rules_of(7, 1000, mine);
    fw->delete_rules(7);
    EXPECT_EQ(capture("ip6tables-save | grep -c quorlix-t-"), "0\n");
    fw->set_rules_of(7, 1000, mine);
    ASSERT_EQ(std::system("ip6tables -w -N quorlix-t-older && ip6tables -w -I OUTPUT 1 -j quorlix-t-older"), 0);
    fw->remove_all();
    const std::string left = capture("ip6tables-save 2>&1; nft list ruleset 2>&1");
    EXPECT_EQ(left.find("quorlix"), std::string::npos) << left;
    EXPECT_EQ(ipv6_attempt(1000, "fd00::2", 25), 'w');
    ::close(listener);
  });
  if (!skip.empty()) GTEST_SKIP() << skip;
  if (!no_ipv6.empty()) GTEST_SKIP() << no_ipv6;
  }
}

// A front end that does not answer in time is a timeout, not a hang.
TEST(NetfilterFirewall, AFrontEndThatHangsTimesOut) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to create a mount namespace";
  std::string no_stand_in;
  const std::string skip = in_sandbox([&] {
    char folder[] = "/tmp/quorlix-fw-hang-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    std::error_code ignored;  // clean-up only: what cannot go stays in /tmp
    const std::string fake = std::string(folder) + "/iptables";
    FILE* f = std::fopen(fake.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("#!/bin/sh\nexec sleep 30\n", f);
    std::fclose(f);
    chmod(fake.c_str(), 0755);
    const char* real = executable("/usr/sbin/iptables") ? "/usr/sbin/iptables" : nullptr;
    if (real == nullptr || mount(fake.c_str(), real, nullptr, MS_BIND, nullptr) != 0) {
      std::filesystem::remove_all(folder, ignored);
      no_stand_in = "cannot put a stand-in over /usr/sbin/iptables";
      return;
    }
    auto fw = make_netfilter_firewall("quorlix-t");
    fw->set_time_limit_ms(300);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(fw->list_rules(), firewall_timeout);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    umount(real);
    std::filesystem::remove_all(folder, ignored);
  });
  if (!skip.empty()) GTEST_SKIP() << skip;
  if (!no_stand_in.empty()) GTEST_SKIP() << no_stand_in;
}

}  // namespace
