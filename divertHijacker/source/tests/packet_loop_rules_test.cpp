// The engine ports' rules beside the loop: a rule check or a new port's
// rule holds up no connection, and a port another user's engine took over
// loses its rule at once.
#include "packet_loop_fixture.h"

using namespace redir_loop_test;

namespace {

// A rule check whose firewall is slow to answer holds up no new connection
// to an engine port whose rule is in place: the check keeps the rules to
// itself, the connection needs none of them.
TEST_F(PacketLoop, ARuleCheckUnderWayHoldsUpNoConnectionToAKnownEnginePort) {
  ASSERT_NO_FATAL_FAILURE(hold_a_check());
  divert.inject(with_checksums(tcp_packet(kClient, 1026, kServer, 25, SYN)), from_user());
  redirector->packet_loop_pass();
  const bool served = redirector->finish_openings(5s);
  release_check();
  ASSERT_TRUE(served) << "the connection waited for the rule check";
  ASSERT_FALSE(divert.sent().empty());
  const tcp_view v = view(divert.sent().back().bytes);
  EXPECT_EQ(v.sport, 1026u);
  EXPECT_EQ(v.dport, 2525u);
}

// The first connection to an engine port waits for that port's rule, which
// the monitor thread adds; the loop goes on meanwhile, also while a rule
// check holds the firewall up.
TEST_F(PacketLoop, ANewEnginePortsRuleIsAddedWithoutHoldingTheLoop) {
  ASSERT_NO_FATAL_FAILURE(hold_a_check());
  engine.scriptReply("2626");
  divert.inject(with_checksums(tcp_packet(kClient, 1026, kServer, 25, SYN)), from_user());
  redirector->packet_loop_pass();
  // Served as far as it goes: the engine has answered, the rule is still
  // to come.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!capture.has(LOG_DEBUG, "Received 2626 as port") && std::chrono::steady_clock::now() < deadline)
    redirector->finish_openings(10ms);
  const bool answered = capture.has(LOG_DEBUG, "Received 2626 as port");
  divert.inject(with_checksums(tcp_packet(kClient, 1025, kServer, 25, ACK, "DATA\r\n")), from_user());
  redirector->packet_loop_pass();
  const std::size_t sent_while_held = divert.sent().size();
  release_check();
  ASSERT_TRUE(answered);
  EXPECT_EQ(sent_while_held, 2u) << "the known connection's packet went on, the opening waited for its rule";

  ASSERT_TRUE(redirector->finish_openings(5s));
  const auto sent = divert.sent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(view(sent[2].bytes).sport, 1026u);
  EXPECT_EQ(view(sent[2].bytes).dport, 2626u);
  EXPECT_NE(std::find(firewall.rules.begin(), firewall.rules.end(),
                      platformfirewall::engine_rule(1, ::geteuid(), 38000, kEngine, 2626)),
            firewall.rules.end());
}

// The in-memory firewall, told when a change is made: a test waits for the
// monitor's change without reading the rules while it makes it.
class watched_firewall : public platformfirewall::simulated_firewall {
 public:
  std::vector<platformfirewall::divert_rule> list_rules() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return simulated_firewall::list_rules();
  }
  void set_rules_of(std::uint16_t number, std::uint32_t uid,
                    const std::vector<platformfirewall::divert_rule>& wanted) override {
    std::lock_guard<std::mutex> lock(mutex_);
    simulated_firewall::set_rules_of(number, uid, wanted);
    changed_.notify_all();
  }
  // Waits until `rule` is installed (or not), at most `timeout`.
  bool wait_for(const platformfirewall::divert_rule& rule, bool installed, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
      return (std::find(rules.begin(), rules.end(), rule) != rules.end()) == installed;
    });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
};

// Another user's engine takes over the engine port: the last packets of
// that user's connections (sent for no user's socket) that our older rule
// caught are dropped, not reset, and the rule goes at once, without
// waiting for the next rule check; so it does when a new connection is
// given that port, and that connection is not sent there. While the user
// holds the port, and for packets of the user's own sockets, an unknown
// packet is reset as ever; when the user's engine has the port back, its
// rule comes back with the next connection.
TEST_F(PacketLoop, AnEnginePortAnotherUserTookOverLosesItsRuleAtOnce) {
  watched_firewall watched;
  // The redirector ends before what it borrows here, however the test ends.
  struct ended_first {
    std::unique_ptr<redir::redirector>& r;
    ~ended_first() { r.reset(); }
  } end_redirector{redirector};
  start(std::to_string(::geteuid()), &watched);
  engine.setDefaultReply("2525");
  const auto rule = platformfirewall::engine_rule(1, ::geteuid(), 38000, kEngine, 2525);
  ASSERT_TRUE(pass(with_checksums(tcp_packet(kClient, 1025, kServer, 25, SYN))).has_value());
  ASSERT_TRUE(watched.wait_for(rule, true, 5s));
  const std::uint8_t kinds[] = {FIN | ACK, ACK};

  // Still the user's: an unknown connection's packet is reset.
  auto out = pass(with_checksums(tcp_packet(kEngine, 2525, kClient, 1099, ACK)), {});
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(view(out->bytes).flags, RST);

  owners.listen(kAnyAddress, 2525, ::geteuid() + 1);
  const std::string line =
      "Packet 127.0.0.1:2525 -> 10.0.0.2:1100 from engine port 2525, which is no longer held by user " +
      std::to_string(::geteuid());
  for (const std::uint8_t flags : kinds)
    EXPECT_FALSE(pass(with_checksums(tcp_packet(kEngine, 2525, kClient, 1100, flags)), {}).has_value())
        << "another user's connection is not reset";
  EXPECT_TRUE(capture.has(LOG_INFO, line + ": dropped")) << capture.all();
  EXPECT_TRUE(watched.wait_for(rule, false, 5s)) << "the rule goes without waiting for the next check";
  // Queued before the rule went: dropped as well.
  EXPECT_FALSE(pass(with_checksums(tcp_packet(kEngine, 2525, kClient, 1100, ACK)), {}).has_value());
  EXPECT_EQ(capture.count(line + ": dropped"), 3) << "one line per packet, the first at info level";
  // The removal is told once, where it is made.
  const std::string removed = "Engine port 2525 is no longer held by user " + std::to_string(::geteuid());
  EXPECT_EQ(capture.count(removed + ": its rule is removed"), 1) << capture.all();
  for (const auto& m : capture.messages())
    EXPECT_EQ(m.second.find("rule is removed now"), std::string::npos) << m.second;
  // The user's own socket's packet is the user's connection's: reset.
  out = pass(with_checksums(tcp_packet(kEngine, 2525, kClient, 1101, ACK)));
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(view(out->bytes).flags, RST);

  // The user's engine has the port back: the next connection brings the
  // rule back, and an unknown packet is reset again.
  owners.listen(kAnyAddress, 2525, ::geteuid());
  ASSERT_TRUE(pass(with_checksums(tcp_packet(kClient, 1026, kServer, 25, SYN))).has_value());
  EXPECT_TRUE(watched.wait_for(rule, true, 5s));
  out = pass(with_checksums(tcp_packet(kEngine, 2525, kClient, 1102, ACK)), {});
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(view(out->bytes).flags, RST);

  // Taken over again, found by a new connection the engine gives the port.
  owners.listen(kAnyAddress, 2525, ::geteuid() + 1);
  EXPECT_FALSE(pass(with_checksums(tcp_packet(kClient, 1027, kServer, 25, SYN))).has_value())
      << "not sent to another user's engine";
  EXPECT_TRUE(capture.has(LOG_ERR, "Engine port 2525 is not held by user " + std::to_string(::geteuid()) +
                                       ", dropping client packet"));
  EXPECT_TRUE(watched.wait_for(rule, false, 5s));
  {
    std::lock_guard<std::mutex> lock(redirector->table().mutex());
    EXPECT_LT(redirector->table().find_client(kClient, 1027, kServer, 25), 0);
  }
  // Queued before the rule went: dropped, not reset.
  EXPECT_FALSE(pass(with_checksums(tcp_packet(kEngine, 2525, kClient, 1103, FIN | ACK)), {}).has_value());
}

// Another user's engine takes the engine port over while no packet of
// its connections has come here yet: the monitor sees it and the rule goes
// before any does, without waiting for the next check (15 s away).
TEST_F(PacketLoop, AnEnginePortTakenOverLosesItsRuleBeforeAnyPacketComes) {
  watched_firewall watched;
  struct ended_first {
    std::unique_ptr<redir::redirector>& r;
    ~ended_first() { r.reset(); }
  } end_redirector{redirector};
  start(std::to_string(::geteuid()), &watched);
  const auto rule = platformfirewall::engine_rule(1, ::geteuid(), 38000, kEngine, 2525);
  engine.setDefaultReply("2525");
  ASSERT_TRUE(pass(with_checksums(tcp_packet(kClient, 1025, kServer, 25, SYN))).has_value());
  ASSERT_TRUE(watched.wait_for(rule, true, 5s));

  owners.listen(kAnyAddress, 2525, ::geteuid() + 1);
  EXPECT_TRUE(watched.wait_for(rule, false, 5s)) << "the rule waits for the next check";
  EXPECT_TRUE(capture.has(LOG_INFO, "Engine port 2525 is no longer held by user " + std::to_string(::geteuid()) +
                                        ": its rule is removed"));
  EXPECT_EQ(divert.sent().size(), 1u) << "no packet was needed";
}

}  // namespace
