// Who holds the engine's ports decides a new connection: another user's
// openings are refused, the port the engine answers is asked about once per
// connection, and each refusal has its line.
#include "packet_loop_fixture.h"

#include <divertHijacker/connection_rewrite.h>

using namespace redir_loop_test;

namespace {

// The user's own connections only: an opening that another user's socket
// sent (a rule a dead instance left brought it here) never reaches this
// user's engine.
TEST_F(PacketLoop, OpeningsOfAnotherUserAreRefused) {
  engine.setDefaultReply("2525");
  for (const std::optional<std::uint32_t> owner : {std::optional<std::uint32_t>(::geteuid() + 1),
                                                    std::optional<std::uint32_t>()}) {
    PacketOrigin origin = from_user();
    origin.ownerUid = owner;
    EXPECT_FALSE(pass(with_checksums(tcp_packet(kClient, 1025, kServer, 25, SYN)), origin).has_value());
  }
  EXPECT_EQ(engine.connectionsAccepted(), 0);
  const std::string serves = " to port 25 refused: this quorlix-redir serves user " + std::to_string(::geteuid());
  EXPECT_TRUE(capture.has(LOG_ERR, "Connection of user " + std::to_string(::geteuid() + 1) + serves));
  EXPECT_TRUE(capture.has(LOG_ERR, "Connection without an owner" + serves));
  // Another user's SYN came on the tuple of a connection still tracked as
  // ours: its tracking goes, so the retry starts a new connection.
  EXPECT_EQ(firewall.forgotten, (std::vector<platformfirewall::simulated_firewall::tuple>{{kClient, 1025, kServer, 25}}));
}

// A connection of ours has ended, but its tracking has not (its last
// packet went unseen), so another user's connection on the same addresses
// is still sent here. Its packets are that user's, never ours: not
// rewritten into our engine nor passed on, but dropped, and the tracking
// forgotten, so that its next packet is tracked anew as its own user's. Our
// own late packet on the addresses still goes where the connection went.
TEST_F(PacketLoop, AnotherUsersPacketOnTheAddressesOfOurEndedConnectionIsDroppedAndForgotten) {
  engine.setDefaultReply("2525");
  const std::uint16_t port = 40100;
  const struct {
    bool from_client;
    std::uint8_t flags;
  } connection[] = {{true, SYN},  {false, SYN | ACK}, {true, ACK}, {true, FIN | ACK},
                    {false, ACK}, {false, FIN | ACK}, {true, ACK}};
  for (const auto& step : connection)
    ASSERT_TRUE(pass(with_checksums(step.from_client ? tcp_packet(kClient, port, kServer, 25, step.flags)
                                                     : tcp_packet(kEngine, 2525, kClient, port, step.flags)),
                     step.from_client ? from_user() : PacketOrigin{})
                    .has_value());
  const std::size_t requests = engine.requests().size();
  const std::uint32_t other = ::geteuid() + 1;
  const std::uint8_t kinds[] = {ACK, FIN | ACK, ACK, RST};
  for (const std::uint8_t flags : kinds) {
    const auto out =
        pass(with_checksums(tcp_packet(kClient, port, kServer, 25, flags, "DATA other\r\n")), from_user(other));
    EXPECT_FALSE(out.has_value()) << "packet of flags " << int(flags) << " went on, to "
                                  << (out ? redir::ipv4_text(view(out->bytes).dst) : "");
  }
  EXPECT_EQ(divert.dropped().size(), std::size(kinds));
  EXPECT_EQ(engine.requests().size(), requests) << "the engine was asked for another user's connection";
  const platformfirewall::simulated_firewall::tuple tuple{kClient, port, kServer, 25};
  EXPECT_EQ(firewall.forgotten, std::vector<platformfirewall::simulated_firewall::tuple>(std::size(kinds), tuple));
  EXPECT_EQ(capture.count("Packet 10.0.0.2:40100 -> 192.168.1.1:25 of user " + std::to_string(other) +
                          " on the addresses of an ended connection of user " + std::to_string(::geteuid()) +
                          ": dropped, its tracking forgotten"),
            static_cast<int>(std::size(kinds)))
      << capture.all();

  const auto ours = pass(with_checksums(tcp_packet(kClient, port, kServer, 25, ACK)));
  ASSERT_TRUE(ours.has_value()) << "our own late packet";
  EXPECT_EQ(view(ours->bytes).dst, kEngine);
}

// Who listens on the engine's ports decides a new connection, and the log
// says which it is: nobody on the hijack port is the engine not running
// (the refusal a connect would meet; no connection is made), another user
// there is not the user's engine (no connection, no key); the same for the
// port the engine answers. Every retry is refused alike, but only the first
// of a run is an error line: the others go to the debug log, and their
// count is told once a connection gets past the check there.
TEST_F(PacketLoop, WhoHoldsTheEnginePortDecidesANewConnectionAndItsLine) {
  const std::uint32_t me = ::geteuid();
  // A port not named is the user's.
  const auto hand = [&](std::uint16_t port, std::optional<std::uint32_t> owner) {
    owners.clear();
    if (port == 0) return;
    if (owner)
      owners.listen(kAnyAddress, port, *owner);
    else
      owners.close(kAnyAddress, port);
  };
  engine.setDefaultReply("2525");
  const std::uint16_t hijack = engine.port();
  const std::string user = std::to_string(me);
  struct Case {
    std::uint16_t port;
    std::optional<std::uint32_t> owner;  // none: nobody listens
    bool engine_asked;
    std::string line;
  };
  const Case cases[] = {
      {hijack, std::nullopt, false, "Connect to Quorlix-mail failed: Connection refused, dropping client packet"},
      {hijack, me + 1, false,
       "Engine port " + std::to_string(hijack) + " is not held by user " + user + ", dropping client packet"},
      {2525, std::nullopt, true, "Nobody listens on engine port 2525, dropping client packet"},
      {2525, me + 1, true, "Engine port 2525 is not held by user " + user + ", dropping client packet"},
  };
  std::uint16_t client_port = 3000;
  for (const Case& c : cases) {
    hand(c.port, c.owner);
    capture.clear();
    const int connections = engine.connectionsAccepted();
    const std::size_t requests = engine.requests().size();
    for (int retry = 0; retry < 3; ++retry)
      EXPECT_FALSE(pass(with_checksums(tcp_packet(kClient, ++client_port, kServer, 25, SYN))).has_value()) << c.line;
    if (c.engine_asked) {
      EXPECT_EQ(engine.requests().size() - requests, 3u) << c.line;
    } else {
      EXPECT_EQ(engine.connectionsAccepted(), connections) << "no connection to a port the user does not hold";
      EXPECT_EQ(engine.requests().size(), requests) << "no request, no key";
    }
    int errors = 0, debug = 0;
    for (const auto& [priority, message] : capture.messages()) {
      errors += priority == LOG_ERR;
      debug += priority == LOG_DEBUG && message == c.line;
      if (!c.owner) {
        EXPECT_EQ(message.find("is not held by"), std::string::npos) << "nobody holds it: " << message;
      }
    }
    EXPECT_TRUE(capture.has(LOG_ERR, c.line)) << capture.all();
    EXPECT_EQ(errors, 1) << "one error line for the run: " << capture.all();
    EXPECT_EQ(debug, 2) << capture.all();

    // The user's again: served, and the run's count told.
    hand(0, std::nullopt);
    const auto served = pass(with_checksums(tcp_packet(kClient, ++client_port, kServer, 25, SYN)));
    ASSERT_TRUE(served.has_value()) << c.line;
    EXPECT_EQ(view(served->bytes).dport, 2525u);
    EXPECT_TRUE(capture.has(LOG_INFO, "Engine port " + std::to_string(c.port) +
                                          ": 2 more new connections were dropped for the same reason"))
        << capture.all();
  }

  // Nobody on the hijack port and nobody on the answered one: two runs,
  // each with its error line.
  hand(2525, std::nullopt);
  capture.clear();
  EXPECT_FALSE(pass(with_checksums(tcp_packet(kClient, ++client_port, kServer, 25, SYN))).has_value());
  hand(hijack, std::nullopt);
  EXPECT_FALSE(pass(with_checksums(tcp_packet(kClient, ++client_port, kServer, 25, SYN))).has_value());
  EXPECT_TRUE(capture.has(LOG_ERR, cases[2].line));
  EXPECT_TRUE(capture.has(LOG_ERR, cases[0].line)) << capture.all();
  // The stop tells the count of a run that has not ended.
  EXPECT_FALSE(pass(with_checksums(tcp_packet(kClient, ++client_port, kServer, 25, SYN))).has_value());
  redirector->stop();
  EXPECT_TRUE(capture.has(LOG_INFO, "Engine port " + std::to_string(hijack) +
                                        ": 1 more new connections were dropped for the same reason"))
      << capture.all();
}

// The engine port the engine answers has changed hands before its rule is
// added: the monitor, which asks right before it adds the rule, finds it
// out, and the connection is refused with the owner line alone (not that
// line inside another). The first connection to a port asks about it once.
TEST_F(PacketLoop, AnEnginePortThatChangesHandsBeforeItsRuleIsAddedIsToldOnce) {
  owners.listen(kAnyAddress, 2525, ::geteuid() + 1);
  engine.setDefaultReply("2525");
  EXPECT_FALSE(pass(with_checksums(tcp_packet(kClient, 1025, kServer, 25, SYN))).has_value());
  EXPECT_EQ(owners.asked(2525), 1u) << "asked by the monitor alone";
  const std::string line =
      "Engine port 2525 is not held by user " + std::to_string(::geteuid()) + ", dropping client packet";
  EXPECT_TRUE(capture.has(LOG_ERR, line)) << capture.all();
  for (const auto& m : capture.messages())
    EXPECT_EQ(m.second.find("Cannot divert"), std::string::npos) << m.second;
  EXPECT_EQ(std::count(firewall.rules.begin(), firewall.rules.end(),
                       platformfirewall::engine_rule(1, ::geteuid(), 38000, kEngine, 2525)),
            0);
}

// A new connection asks who holds the port the engine answers once: the
// first to a port in the monitor, right before the port's rule is added;
// the next ones in the loop, with the rule in place (the port may have
// changed hands since).
TEST_F(PacketLoop, ANewConnectionAsksWhoHoldsItsEnginePortOnce) {
  const auto rule = platformfirewall::engine_rule(1, ::geteuid(), 38000, kEngine, 2525);
  const std::thread::id loop = std::this_thread::get_id();
  std::atomic<int> by_loop{0}, before_rule{0};
  owners.on_question([&](std::uint16_t port) {
    if (port != 2525) return;
    if (std::this_thread::get_id() == loop)
      ++by_loop;
    // The monitor's thread, the only one that changes the rules.
    else if (std::count(firewall.rules.begin(), firewall.rules.end(), rule) == 0)
      ++before_rule;
  });
  engine.setDefaultReply("2525");
  ASSERT_TRUE(pass(with_checksums(tcp_packet(kClient, 1025, kServer, 25, SYN))).has_value());
  EXPECT_EQ(by_loop, 0);
  EXPECT_EQ(before_rule, 1);
  ASSERT_TRUE(pass(with_checksums(tcp_packet(kClient, 1026, kServer, 25, SYN))).has_value());
  EXPECT_EQ(by_loop, 1);
  EXPECT_EQ(before_rule, 1);
  owners.on_question(nullptr);
}

}  // namespace
