// 500 users' rules in one namespace (see redirector_sandbox.h): 498 rule
// sets made by the firewall layer and installed in one step, and two
// users' redirectors. What is none of ours passes through no user's
// chain, each served user's mail reaches that user's engine, root's and
// an unserved user's mail the real server, and one user's rules are
// removed, made and checked without a change to anyone else's.
#include "redirector_sandbox.h"

#include <platformfirewall/firewall.h>

#include <map>

namespace {

using namespace redir_sandbox;
using platformfirewall::divert_rule;

constexpr int kOthers = 498;
constexpr std::uint32_t kFirstOther = 20000;
constexpr uid_t kUnserved = 2;  // bin: exists on every Debian system

std::vector<divert_rule> rule_set(std::uint32_t uid, std::uint16_t queue) {
  std::vector<divert_rule> rules{platformfirewall::connection_rule(1, uid, queue)};
  for (const divert_rule& r : platformfirewall::opening_rules(1, uid, queue, {25, 110, 143, 465, 587, 993, 995}))
    rules.push_back(r);
  return rules;
}

class ManyUsers : public Redirector {
 protected:
  // The lines of iptables-save (with their counters when `counters`)
  // that hold an owner's chain or the jump into it, leaving out `except`.
  std::string owners_lines(bool counters, const std::string& except = "") {
    std::istringstream lines(
        run_output("ip netns exec " + client_ns + " iptables-save" + (counters ? " -c" : "")));
    std::string out;
    for (std::string line; std::getline(lines, line);)
      if (line.find("quorlix-1-") != std::string::npos && (except.empty() || line.find(except) == std::string::npos))
        out += line + "\n";
    return out;
  }

  int count_chains() {
    std::istringstream lines(run_output("ip netns exec " + client_ns + " iptables-save"));
    int n = 0;
    for (std::string line; std::getline(lines, line);) n += line.rfind(":quorlix-1-", 0) == 0 ? 1 : 0;
    return n;
  }

  int to_real_server(uid_t uid) { return run_client(client_ns, uid, server_address, 25, 2, "220 real", kServedMs).expected; }

  int to_engine(uid_t uid, engine& e) {
    const std::size_t before = e.hijack->requests().size();
    const int got = run_client(client_ns, uid, server_address, 25, 2, "220 engine", kServedMs).expected;
    return got == 2 && e.hijack->requests().size() == before + 2 ? got : -1;
  }
};

TEST_F(ManyUsers, OthersTrafficMeetsNoUsersChainAndEachUserStaysApart) {
  std::vector<std::vector<divert_rule>> sets;
  for (int i = 0; i < kOthers; ++i)
    sets.push_back(rule_set(kFirstOther + static_cast<std::uint32_t>(i), static_cast<std::uint16_t>(40000 + i)));
  std::ofstream(folder + "/users.rules") << platformfirewall::netfilter_restore_text(sets);
  ASSERT_TRUE(in_client("iptables-restore -w --noflush " + folder + "/users.rules"));
  engine_b = make_engine(kUserB);
  write_config(engine_b, "b.conf");
  start_running(kUserA);
  start_running(kUserB, "b.conf");
  // 500 users' security, mangle and filter chains, and the raw chains of
  // the two whose engines listen.
  ASSERT_EQ(count_chains(), 3 * (kOthers + 2) + 2);

  // Root's and a served user's connections to a port nobody diverts,
  // one refused, and datagrams: no user's chain sees any of their packets.
  std::unique_ptr<greeter> other;
  in_namespace(server_ns, [&] { other = std::make_unique<greeter>(listen_tcp(server_address, 8025), "220 other"); });
  const std::string before = owners_lines(true);
  EXPECT_EQ(run_client(client_ns, 0, server_address, 8025, 3, "220 other", kServedMs).expected, 3);
  EXPECT_EQ(run_client(client_ns, kUserA, server_address, 8025, 3, "220 other", kServedMs).expected, 3);
  in_namespace(client_ns, [&] {
    EXPECT_LT(connect_to(server_address, 8026, 2000), 0);
    const int u = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(server_address);
    to.sin_port = htons(25);
    for (int i = 0; i < 3; ++i)
      EXPECT_EQ(::sendto(u, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 1);
    ::close(u);
  });
  EXPECT_EQ(owners_lines(true), before) << "the counters of the users' chains and jumps did not move";

  // Mail: each served user's into that user's engine, root's and an
  // unserved user's to the real server.
  EXPECT_EQ(to_engine(kUserA, engine_a), 2);
  EXPECT_EQ(to_engine(kUserB, engine_b), 2);
  EXPECT_EQ(to_real_server(0), 2);
  EXPECT_EQ(to_real_server(kUnserved), 2);
  EXPECT_NE(owners_lines(true), before) << "the counters do count what enters the users' chains";

  // One user's rules among 500 removed, set again and read back: nobody
  // else's line changes.
  const std::string one = "quorlix-1-" + std::to_string(kFirstOther + 100) + "-";
  const std::string rest = owners_lines(false, one);
  ASSERT_NE(rest.find("quorlix-1-20101-o"), std::string::npos);
  const int chains = count_chains();
  in_namespace(client_ns, [&] {
    auto fw = platformfirewall::make_netfilter_firewall();
    fw->set_rules_of(1, kFirstOther + 100, {});
    EXPECT_TRUE(fw->list_rules_of(1, kFirstOther + 100).empty());
    EXPECT_EQ(owners_lines(false, one), rest);
    fw->set_rules_of(1, kFirstOther + 100, sets[100]);
    EXPECT_EQ(fw->list_rules_of(1, kFirstOther + 100), sets[100]);
    EXPECT_EQ(owners_lines(false, one), rest);
  });
  EXPECT_EQ(count_chains(), chains);
  EXPECT_EQ(to_engine(kUserA, engine_a), 2) << "still diverted";
}

}  // namespace
