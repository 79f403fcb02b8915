// The real netfilter firewall, in network and mount namespaces of its own
// (a system without protocol and service databases).
#include <platformfirewall/firewall.h>

#include "netfilter_sandbox.h"
#include "rule_sets.h"

#include <netns_sandbox/crowded_firewall.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <linux/capability.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
    EXPECT_LT(capture("iptables-save -t security | grep -c 'k=o'").size(), 4u) << "1000 isolated ports in fewer than 100 rules";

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
    EXPECT_EQ(jumps, "8\n") << "each chain entered once";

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

class NetfilterFrontEnd : public front_end_case {};

INSTANTIATE_TEST_SUITE_P(FrontEnds, NetfilterFrontEnd, ::testing::Values(false, true), front_end_name);

// With 10,000 rules of others in each table we use, every step of an
// instance's life works within the layer's time limit and leaves the
// others' rules as they were. A step that fails (a firewall that does not
// answer in time too) fails by its name.
TEST_P(NetfilterFrontEnd, TenThousandRulesOfOthersSlowNoStep) {
  bool no_queue = false;
  const std::string skip = in_front_end_sandbox([&] {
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
  }, false);
  if (!skip.empty()) GTEST_SKIP() << skip;
  if (no_queue) GTEST_SKIP() << "this kernel has no NFQUEUE target, security table or nfnetlink_queue";
}

// Takes CAP_NET_ADMIN from this thread and from every program it starts
// (root's programs get only what the bounding set holds), as in a
// container or chroot that was not given it.
bool give_up_the_firewall() {
  if (prctl(PR_CAPBSET_DROP, CAP_NET_ADMIN, 0, 0, 0) != 0) return false;
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  const std::uint32_t bit = 1u << CAP_NET_ADMIN;  // in the first word
  data[0].effective &= ~bit;
  data[0].permitted &= ~bit;
  data[0].inheritable &= ~bit;
  return syscall(SYS_capset, &header, data) == 0;
}

// Without the right to change the firewall, reading and removing say so
// at once, as that, and a removal is not tried again with longer limits:
// they would give it no rights.
TEST_P(NetfilterFrontEnd, WithoutTheRightToTheFirewallARemovalSaysSoAtOnce) {
  const std::string skip = in_front_end_sandbox([&] {
    ASSERT_TRUE(give_up_the_firewall()) << std::strerror(errno);
    auto fw = make_netfilter_firewall("quorlix-t");
    EXPECT_THROW(fw->list_rules(), firewall_no_rights);
    int tried_again = 0;
    try {
      remove_all_until_gone(*fw, [&](const std::string&) { ++tried_again; });
      ADD_FAILURE() << "a removal without rights succeeded";
    } catch (const firewall_no_rights& e) {
      EXPECT_NE(std::string(e.what()), "");
    }
    EXPECT_EQ(tried_again, 0);
    EXPECT_THROW(remove_rules_of_until_gone(*fw, 7, 1000), firewall_no_rights);
  }, false);
  if (!skip.empty()) GTEST_SKIP() << skip;
}

// Everything of ours goes, whatever else the firewall holds, also on a
// machine kept busy by eight processes while it does: 10,000 and 30,000
// rules of others (a third in each table we use), each in a case of its
// own, our chains of two owners (one a stopped instance's connection rule
// alone) with a jump each. Nothing of ours is left, no chain (and so no
// jump, no rule); the others' rules are as they were.
class NetfilterRemoval : public ::testing::TestWithParam<int> {};

INSTANTIATE_TEST_SUITE_P(RulesOfOthers, NetfilterRemoval, ::testing::Values(10000, 30000));

TEST_P(NetfilterRemoval, RemovingEverythingOfOursLeavesOthersRulesAlone) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to create a network namespace";
  if (!executable("/usr/sbin/iptables")) GTEST_SKIP() << "no iptables front end is installed";
  const int others = GetParam();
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
      ASSERT_EQ(capture("iptables-save | grep -c -- '-j quorlix-t-7-'"), "5\n");
    });
    step("everything of ours removed", [&] {
      const busy_load load(8);
      remove_all_until_gone(*make_netfilter_firewall("quorlix-t"));
    });
    // nft lists every table's chains, without the rules iptables-save
    // lists already.
    const std::string left = capture("iptables-save 2>&1; nft list chains 2>&1");
    EXPECT_EQ(left.find("quorlix"), std::string::npos) << left.substr(0, 2000);
    EXPECT_EQ(left.find("NFQUEUE"), std::string::npos);
    EXPECT_EQ(capture(count), theirs) << "the others' rules are as they were";
  });
  if (!skip.empty()) GTEST_SKIP() << skip;
  if (no_queue) GTEST_SKIP() << "this kernel has no NFQUEUE target, security table or nfnetlink_queue";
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
TEST_P(NetfilterFrontEnd, IPv6ConnectionsToDivertedPortsAreRefusedAndGoWithTheRules) {
  std::string no_ipv6;
  const std::string skip = in_front_end_sandbox([&] {
    // fd00::1 here; fd00::2 a neighbour that never answers (its link-layer
    // address fixed, so its SYNs leave and meet nobody).
    if (std::system((netns_sandbox::veth_pair_commands({"", "q6", {"fd00::1/64"}}, {"", "q6b", {}}) +
                     " && ip -6 neigh add fd00::2 lladdr 02:00:00:00:00:02 dev q6 nud permanent")
                        .c_str()) != 0 ||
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
    ASSERT_EQ(std::system("ip6tables -w -D quorlix-t-users-6-31 -j quorlix-t-7-1000-6"), 0);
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
    // A change runs the front end (a reading may need no run of it).
    EXPECT_THROW(fw->set_rules_of(1, 1000, {connection_rule(1, 1000, 38000)}), firewall_timeout);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    umount(real);
    std::filesystem::remove_all(folder, ignored);
  });
  if (!skip.empty()) GTEST_SKIP() << skip;
  if (!no_stand_in.empty()) GTEST_SKIP() << no_stand_in;
}

}  // namespace
