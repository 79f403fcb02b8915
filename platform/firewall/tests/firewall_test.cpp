// The iptables text of divert rules and their reading back; the simulated
// rule set and the default removals; and, in network and mount namespaces
// of its own (a system without protocol and service databases), the real
// netfilter firewall.
#include <platformfirewall/firewall.h>

#include "../src/iptables_rules.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

namespace {

using namespace platformfirewall;

constexpr std::uint32_t kEngine = 0x7f000001;

// An instance's three kinds, one that catches another queue's mark, and a
// second user's rule on the same number.
std::vector<divert_rule> rule_shapes() {
  return {
      opening_rule(7, 1000, 38001, 25),
      connection_rule(7, 1000, 38001, 38001),
      engine_rule(7, 1000, 38001, kEngine, 2525),
      connection_rule(7, 1000, 38001, 38004),
      opening_rule(7, 1001, 38002, 110),
  };
}

std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

TEST(IptablesRules, EveryPieceCarriesTheWholeRuleInItsComment) {
  const xt::chain_names chains("quorlix");
  for (const divert_rule& rule : rule_shapes()) {
    const std::vector<xt::piece> pieces = xt::pieces(rule, 42, chains);
    ASSERT_FALSE(pieces.empty());
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      xt::decoded back;
      ASSERT_TRUE(xt::decode(xt::comment_of(pieces[i].words), back)) << joined(pieces[i].words);
      EXPECT_EQ(back.rule, rule) << describe(rule);
      EXPECT_EQ(back.id, 42u);
      EXPECT_EQ(back.index, i);
      EXPECT_EQ(back.count, pieces.size());
    }
  }
}

TEST(IptablesRules, EachKindBecomesItsKernelRules) {
  const xt::chain_names chains("quorlix");
  const std::vector<divert_rule> shapes = rule_shapes();
  struct Case {
    std::size_t shape;
    std::vector<std::string> expected;  // table chain: words up to the comment, then the target
  };
  const Case cases[] = {
      {0,
       {"security quorlix-out: -p tcp -m tcp --dport 25 --syn -m addrtype ! --dst-type LOCAL -m owner "
        "--uid-owner 1000 -m conntrack --ctstate NEW -> -j NFQUEUE --queue-num 38001"}},
      {1,
       {"security quorlix-out: -p tcp -m connmark --mark 0x947151d1 -m conntrack --ctdir ORIGINAL "
        "-> -j NFQUEUE --queue-num 38001",
        "mangle quorlix-post: -m mark --mark 0x947151d1 -> -j CONNMARK --save-mark",
        "mangle quorlix-post: -m mark --mark 0x947151d1 -> -j MARK --set-xmark 0x0/0xffffffff"}},
      {2,
       {"raw quorlix-raw: -p tcp -s 127.0.0.1/32 ! -d 127.0.0.0/8 -m tcp --sport 2525 -m addrtype --dst-type "
        "LOCAL -> -j NFQUEUE --queue-num 38001 --queue-bypass"}},
      {3,
       {"security quorlix-out: -p tcp -m connmark --mark 0x947451d1 -m conntrack --ctdir ORIGINAL "
        "-> -j NFQUEUE --queue-num 38001"}},
  };
  for (const Case& c : cases) {
    const std::vector<xt::piece> pieces = xt::pieces(shapes[c.shape], 1, chains);
    ASSERT_EQ(pieces.size(), c.expected.size()) << c.shape;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      const std::vector<std::string>& w = pieces[i].words;
      const auto comment = std::find(w.begin(), w.end(), "comment");
      ASSERT_NE(comment, w.end());
      const std::vector<std::string> before(w.begin(), comment - 1), after(comment + 3, w.end());
      EXPECT_EQ(pieces[i].chain.table + " " + pieces[i].chain.name + ": " + joined(before) + " -> " + joined(after),
                c.expected[i]);
    }
  }
}

TEST(IptablesRules, ReadsListingLinesAndRefusesForeignComments) {
  const auto words = xt::split_line(
      "-A quorlix-out -p tcp -m comment --comment \"quorlix n=1 u=65534 q=38000 k=o p=25 a=0x0 m=0 id=2 "
      "part=0/1\" -j NFQUEUE --queue-num 38000");
  ASSERT_EQ(words.size(), 12u);
  xt::decoded d;
  ASSERT_TRUE(xt::decode(xt::comment_of(words), d));
  EXPECT_EQ(describe(d.rule), "1 divert 38000 uid 65534 opening to port 25");
  const std::string good = "n=1 u=0 q=1 k=e p=2 a=0x7f000001 m=0 id=2 part=0/1";
  ASSERT_TRUE(xt::decode("quorlix " + good, d));
  EXPECT_EQ(describe(d.rule), "1 divert 1 uid 0 engine from 127.0.0.1 port 2");
  for (const std::string& bad : std::vector<std::string>{
           "", "other " + good, "quorlix n=1 u=0 q=1 k=e p=2 a=0x7f000001 m=0 id=2 part=1/1",
        "quorlix n=1 u=0 q=70000 k=e p=2 a=0x7f000001 m=0 id=2 part=0/1",
        "quorlix n=1 u=0 q=1 k=x p=2 a=0x7f000001 m=0 id=2 part=0/1",
        "quorlix n=1 u=0 q=1 k=e p=2 a=0x7f000001 m=5 id=2 part=0/1",  // engine rules mark nothing
        "quorlix n=1 u=-1 q=1 k=e p=2 a=0x7f000001 m=0 id=2 part=0/1",
        "quorlix n=1 n=2 u=0 q=1 k=e p=2 a=0x7f000001 m=0 id=2 part=0/1",
        "quorlix n=1 u=0 q=1 k=e p=2 a=0x7f000001 m=0 id=2 part=0/1 extra=1"})
    EXPECT_FALSE(xt::decode(bad, d)) << bad;
}

TEST(SimulatedFirewall, KeepsOrderAndFailsOnRequest) {
  simulated_firewall f;
  divert_rule a = rule_shapes()[0], b = rule_shapes()[2];
  a.number = 5;
  b.number = 3;
  f.add_rule(a);
  f.add_rule(b);
  f.add_rule(a);
  EXPECT_EQ(f.list_rules(), (std::vector<divert_rule>{b, a, a}));
  f.delete_rule(a);
  EXPECT_EQ(f.list_rules(), (std::vector<divert_rule>{b, a}));
  f.delete_rules(5);
  EXPECT_EQ(f.list_rules(), (std::vector<divert_rule>{b}));
  f.hang = true;
  EXPECT_THROW(f.list_rules(), firewall_timeout);
  f.hang = false;
  f.fail_add = true;
  EXPECT_THROW(f.add_rule(a), firewall_error);
}

// A firewall with only the three calls every implementation has: removing
// one rule, and one user's rules, still works through them.
TEST(FirewallDefault, DeleteRuleAndOneUsersRulesThroughNumberAndReAdd) {
  struct plain : firewall {
    std::vector<divert_rule> rules;
    std::vector<divert_rule> list_rules() override { return rules; }
    void add_rule(const divert_rule& r) override { rules.push_back(r); }
    void delete_rules(std::uint16_t n) override {
      rules.erase(std::remove_if(rules.begin(), rules.end(), [n](const divert_rule& r) { return r.number == n; }),
                  rules.end());
    }
  } f;
  const std::vector<divert_rule> s = rule_shapes();
  divert_rule other_number = s[2];
  other_number.number = 8;
  f.rules = {s[0], s[1], s[0], other_number};
  f.delete_rule(s[0]);
  EXPECT_EQ(f.rules, (std::vector<divert_rule>{other_number, s[0], s[1]}));
  f.delete_rule(other_number);
  f.delete_rule(other_number);  // none left: no error
  EXPECT_EQ(f.rules, (std::vector<divert_rule>{s[0], s[1]}));

  f.rules = {s[0], s[4], s[1], other_number};
  f.delete_rules_of(7, 1000);
  EXPECT_EQ(f.rules, (std::vector<divert_rule>{other_number, s[4]}));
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

// Runs `body` on a thread of its own in fresh network and mount
// namespaces, where /etc/protocols and /etc/services are empty, as on a
// minimal system. Returns why it cannot, or "".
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
    body();
    unlink(empty);
  });
  worker.join();
  return skip;
}

TEST(NetfilterFirewall, AddListDeleteByOwnerLeavesNothingBehind) {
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
    std::system("iptables -w -t security -F quorlix-probe; iptables -w -t security -X quorlix-probe");

    auto fw = make_netfilter_firewall("quorlix-t");
    EXPECT_TRUE(fw->list_rules().empty());
    fw->delete_rules(1);  // nothing installed: no error
    const std::vector<divert_rule> shapes = rule_shapes();
    for (const divert_rule& r : shapes) fw->add_rule(r);
    divert_rule other = shapes[0];
    other.number = 9;
    fw->add_rule(other);
    std::vector<divert_rule> listed = fw->list_rules();
    std::vector<divert_rule> expected = shapes;
    expected.push_back(other);
    EXPECT_EQ(listed, expected) << "in the order they were added";

    // Half a rule does not count, and neither does a rule in a chain that
    // nothing enters.
    std::system("iptables -w -t mangle -F quorlix-t-post");
    std::system("iptables -w -t raw -D OUTPUT -j quorlix-t-raw");
    listed = fw->list_rules();
    EXPECT_EQ(listed, (std::vector<divert_rule>{shapes[0], shapes[3], shapes[4], other}));
    std::system("iptables -w -t raw -I OUTPUT 1 -j quorlix-t-raw");

    // One user's rules of a number, and no one else's.
    fw->delete_rules_of(7, 1000);
    EXPECT_EQ(fw->list_rules(), (std::vector<divert_rule>{shapes[4], other}));
    fw->delete_rule(other);
    fw->delete_rules(7);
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

// A front end that does not answer in time is a timeout, not a hang.
TEST(NetfilterFirewall, AFrontEndThatHangsTimesOut) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to create a mount namespace";
  std::string no_stand_in;
  const std::string skip = in_sandbox([&] {
    char folder[] = "/tmp/quorlix-fw-hang-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string fake = std::string(folder) + "/iptables";
    FILE* f = std::fopen(fake.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("#!/bin/sh\nexec sleep 30\n", f);
    std::fclose(f);
    chmod(fake.c_str(), 0755);
    const char* real = executable("/usr/sbin/iptables") ? "/usr/sbin/iptables" : nullptr;
    if (real == nullptr || mount(fake.c_str(), real, nullptr, MS_BIND, nullptr) != 0) {
      std::system(("rm -rf " + std::string(folder)).c_str());
      no_stand_in = "cannot put a stand-in over /usr/sbin/iptables";
      return;
    }
    auto fw = make_netfilter_firewall("quorlix-t", 300);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(fw->list_rules(), firewall_timeout);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    umount(real);
    std::system(("rm -rf " + std::string(folder)).c_str());
  });
  if (!skip.empty()) GTEST_SKIP() << skip;
  if (!no_stand_in.empty()) GTEST_SKIP() << no_stand_in;
}

}  // namespace
