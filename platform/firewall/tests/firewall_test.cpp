// The iptables text of divert rules and their reading back; the simulated
// rule set; and, in network and mount namespaces of its own (a system
// without protocol and service databases), the real netfilter firewall.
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
#include <functional>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

using namespace platformfirewall;

divert_rule sample(address_match source, port_match source_ports, address_match destination,
                   port_match destination_ports) {
  divert_rule r;
  r.number = 7;
  r.divert_port = 38001;
  r.protocol = 6;
  r.source = source;
  r.source_ports = source_ports;
  r.destination = destination;
  r.destination_ports = destination_ports;
  r.uid = 1000;
  return r;
}

const address_match any{};
const address_match me{address_match::kind::me, 0, 0};
const address_match engine{address_match::kind::network, 0x7f000001, 0xffffffff};

// The redirector's four rule shapes, then odd ones the interface allows.
std::vector<divert_rule> rule_shapes() {
  return {
      sample(engine, {}, any, {}),
      sample(any, {}, engine, {}),
      sample(me, {port_match::kind::range, {1024, 65535}}, any, {port_match::kind::list, {25}}),
      sample(any, {port_match::kind::list, {25}}, me, {port_match::kind::range, {1024, 65535}}),
      sample({address_match::kind::network, 0x0a000200, 0xffffff00}, {port_match::kind::masked, {0x100, 0xff00}},
             any, {port_match::kind::list, {25, 110, 995}}),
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
      EXPECT_EQ(describe(back.rule), describe(rule));
      EXPECT_EQ(back.id, 42u);
      EXPECT_EQ(back.index, i);
      EXPECT_EQ(back.count, pieces.size());
    }
  }
}

TEST(IptablesRules, EachShapeBecomesItsPasses) {
  const xt::chain_names chains("quorlix");
  const std::vector<divert_rule> shapes = rule_shapes();
  struct Case {
    std::size_t shape;
    std::vector<std::string> expected;  // table chain: words up to the comment, then the target
  };
  const Case cases[] = {
      {0,
       {"filter quorlix-out: -p 6 -s 127.0.0.1/255.255.255.255 ! -d 127.0.0.0/8 -m addrtype --dst-type LOCAL "
        "-m mark ! --mark 0x947151d1 -> -j NFQUEUE --queue-num 38001",
        "raw quorlix-raw: -p 6 -s 127.0.0.1/255.255.255.255 ! -d 127.0.0.0/8 -m addrtype --dst-type LOCAL "
        "-> -j CT --notrack"}},
      {1,
       {"filter quorlix-in: -p 6 -i lo -d 127.0.0.1/255.255.255.255 -m mark --mark 0x947151d1 "
        "-> -j NFQUEUE --queue-num 38001"}},
      {2,
       {"filter quorlix-out: -p 6 -m tcp --sport 1024:65535 --dport 25 -m addrtype ! --dst-type LOCAL --syn "
        "-m owner --uid-owner 1000 -> -j NFQUEUE --queue-num 38001",
        "filter quorlix-out: -p 6 -m tcp --sport 1024:65535 --dport 25 -m addrtype ! --dst-type LOCAL ! --syn "
        "-> -j NFQUEUE --queue-num 38001"}},
      {3,
       {"filter quorlix-in: -p 6 -m tcp --sport 25 --dport 1024:65535 -i lo -m mark --mark 0x947151d1 "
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
      EXPECT_EQ(pieces[i].table + " " + pieces[i].chain + ": " + joined(before) + " -> " + joined(after),
                c.expected[i]);
    }
  }
}

TEST(IptablesRules, ReadsListingLinesAndRefusesForeignComments) {
  const auto words = xt::split_line(
      "-A quorlix-out -p tcp -m comment --comment \"quorlix n=1 id=2 k=0/1 q=38000 p=6 s=m sp=r:1024,65535 "
      "d=a dp=l:25,110 u=65534\" -j NFQUEUE --queue-num 38000");
  ASSERT_EQ(words.size(), 12u);
  xt::decoded d;
  ASSERT_TRUE(xt::decode(xt::comment_of(words), d));
  EXPECT_EQ(describe(d.rule), "1 divert 38000 proto 6 from me 1024-65535 to any 25,110 uid 65534");
  for (const char* bad : {"", "other n=1", "quorlix n=1 id=2 k=1/1 q=1 p=6 s=a sp=- d=a dp=- u=0",
                          "quorlix n=1 id=2 k=0/1 q=70000 p=6 s=a sp=- d=a dp=- u=0",
                          "quorlix n=1 id=2 k=0/1 q=1 p=6 s=x sp=- d=a dp=- u=0",
                          "quorlix n=1 id=2 k=0/1 q=1 p=6 s=a sp=l: d=a dp=- u=0"})
    EXPECT_FALSE(xt::decode(bad, d)) << bad;
}

TEST(SimulatedFirewall, KeepsOrderAndFailsOnRequest) {
  simulated_firewall f;
  divert_rule a = rule_shapes()[2], b = rule_shapes()[3];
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
// one rule still works, through them.
TEST(FirewallDefault, DeleteRuleThroughNumberAndReAdd) {
  struct plain : firewall {
    std::vector<divert_rule> rules;
    std::vector<divert_rule> list_rules() override { return rules; }
    void add_rule(const divert_rule& r) override { rules.push_back(r); }
    void delete_rules(std::uint16_t n) override {
      rules.erase(std::remove_if(rules.begin(), rules.end(), [n](const divert_rule& r) { return r.number == n; }),
                  rules.end());
    }
  } f;
  divert_rule a = rule_shapes()[2], b = rule_shapes()[3], c = rule_shapes()[0];
  c.number = 8;
  f.rules = {a, b, a, c};
  f.delete_rule(a);
  EXPECT_EQ(f.rules, (std::vector<divert_rule>{c, a, b}));
  f.delete_rule(c);
  f.delete_rule(c);  // none left: no error
  EXPECT_EQ(f.rules, (std::vector<divert_rule>{a, b}));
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

TEST(NetfilterFirewall, AddListDeleteLeavesNothingBehind) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to create a network namespace";
  if (!executable("/usr/sbin/iptables") && !executable("/usr/sbin/iptables-nft") &&
      !executable("/usr/sbin/iptables-legacy"))
    GTEST_SKIP() << "no iptables front end is installed";
  bool no_queue = false;
  const std::string skip = in_sandbox([&] {
    if (capture("cat /proc/net/netfilter/nfnetlink_queue >/dev/null 2>&1 && echo ok").empty() ||
        capture("grep -qx NFQUEUE /proc/net/ip_tables_targets 2>/dev/null && echo ok; "
                "iptables -w -t filter -N quorlix-probe 2>/dev/null && "
                "iptables -w -A quorlix-probe -j NFQUEUE --queue-num 1 2>/dev/null && echo ok")
            .find("ok") == std::string::npos) {
      no_queue = true;
      return;
    }
    std::system("iptables -w -F quorlix-probe; iptables -w -X quorlix-probe");

    auto fw = make_netfilter_firewall("quorlix-t");
    EXPECT_TRUE(fw->list_rules().empty());
    fw->delete_rules(1);  // nothing installed: no error
    const std::vector<divert_rule> shapes = rule_shapes();
    for (const divert_rule& r : shapes) fw->add_rule(r);
    divert_rule other = shapes[2];
    other.number = 9;
    fw->add_rule(other);
    std::vector<divert_rule> listed = fw->list_rules();
    ASSERT_EQ(listed.size(), shapes.size() + 1);
    for (std::size_t i = 0; i < shapes.size(); ++i) EXPECT_EQ(describe(listed[i]), describe(shapes[i]));
    EXPECT_EQ(describe(listed.back()), describe(other));

    // Half a rule does not count.
    std::system("iptables -w -t raw -F quorlix-t-raw");
    listed = fw->list_rules();
    EXPECT_EQ(listed.size(), shapes.size() + 1 - 2) << "two rules have a raw-table piece";

    fw->delete_rule(other);
    fw->delete_rules(7);
    EXPECT_TRUE(fw->list_rules().empty());
    const std::string left = capture("iptables-save 2>&1; nft list ruleset 2>&1");
    EXPECT_EQ(left.find("quorlix"), std::string::npos) << left;
    EXPECT_EQ(left.find("NFQUEUE"), std::string::npos) << left;
    EXPECT_EQ(left.find("notrack"), std::string::npos) << left;
    if (capture("iptables --version").find("nf_tables") != std::string::npos && executable("/usr/sbin/nft")) {
      EXPECT_EQ(capture("nft list tables"), "") << "no table left behind";
    }
  });
  if (!skip.empty()) GTEST_SKIP() << skip;
  if (no_queue) GTEST_SKIP() << "this kernel has no NFQUEUE target or nfnetlink_queue";
}

}  // namespace
