// The connection tracking behind the redirector's rules, against the
// kernel, in namespaces (see redirector_sandbox.h): another user's new
// connection on the addresses of a connection of ours whose tracking
// never saw its end.
#include "mail_clients.h"

#include <platformfirewall/firewall.h>
#include <platformfirewall/tracking_request.h>

#include <linux/netfilter/nf_conntrack_tcp.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_conntrack.h>
#include <linux/netlink.h>

namespace {

using namespace redir_sandbox;

// What connection tracking holds for one TCP tuple (original direction).
struct tracked {
  int error = 0;           // 0: found; ENOENT: no such entry; else why asking failed
  int state = -1;          // enum tcp_conntrack
  std::uint32_t mark = 0;  // the connection's mark
};

// Asks ctnetlink for the entry of source:port -> destination:port in the
// caller's network namespace.
tracked tracking_of(std::uint32_t source, std::uint16_t source_port, std::uint32_t destination,
                                   std::uint16_t destination_port) {
  const std::vector<unsigned char> message = platformfirewall::tracking_request(
      IPCTNL_MSG_CT_GET, NLM_F_REQUEST, source, source_port, destination, destination_port);
  tracked out;
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER);
  if (fd < 0) {
    out.error = errno;
    return out;
  }
  const timeval limit{5, 0};
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  alignas(nlmsghdr) unsigned char reply[4096];
  ssize_t n = -1;
  if (::sendto(fd, message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
      static_cast<ssize_t>(message.size()))
    n = ::recv(fd, reply, sizeof reply, 0);
  out.error = n < 0 ? errno : 0;
  ::close(fd);
  const auto* answer = reinterpret_cast<const nlmsghdr*>(reply);
  if (n >= 0 && NLMSG_OK(answer, n) && answer->nlmsg_type == NLMSG_ERROR &&
      static_cast<std::size_t>(n) >= NLMSG_HDRLEN + sizeof(nlmsgerr)) {
    out.error = -static_cast<const nlmsgerr*>(NLMSG_DATA(answer))->error;
    return out;
  }
  if (n < static_cast<ssize_t>(NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(nfgenmsg))) || !NLMSG_OK(answer, n)) {
    if (out.error == 0) out.error = EPROTO;
    return out;
  }
  // The attributes we look at: the mark, and the TCP state inside the
  // protocol information.
  const auto walk = [](const unsigned char* at, std::size_t length, const auto& each) {
    while (length >= NLA_HDRLEN) {
      const auto* a = reinterpret_cast<const nlattr*>(at);
      if (a->nla_len < NLA_HDRLEN || a->nla_len > length) return;
      each(a->nla_type & NLA_TYPE_MASK, at + NLA_HDRLEN, static_cast<std::size_t>(a->nla_len - NLA_HDRLEN));
      const std::size_t step = std::min<std::size_t>(NLA_ALIGN(a->nla_len), length);
      at += step;
      length -= step;
    }
  };
  const std::size_t head = NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(nfgenmsg));
  walk(reply + head, answer->nlmsg_len - head, [&](int type, const unsigned char* value, std::size_t length) {
    if (type == CTA_MARK && length >= 4) {
      std::uint32_t mark;
      std::memcpy(&mark, value, 4);
      out.mark = ntohl(mark);
    } else if (type == CTA_PROTOINFO) {
      walk(value, length, [&](int inner, const unsigned char* v, std::size_t l) {
        if (inner != CTA_PROTOINFO_TCP) return;
        walk(v, l, [&](int field, const unsigned char* state, std::size_t sl) {
          if (field == CTA_PROTOINFO_TCP_STATE && sl >= 1) out.state = state[0];
        });
      });
    }
  });
  return out;
}

class ConnectionTracking : public Redirector {
 protected:
  // One mail connection as `uid` from client_address:`port` (0: any) to
  // the server's port 25: the port it had and its greeting ("" when it
  // failed). With `quit`, "QUIT" is sent and answered and the other end
  // closes first; then the client closes.
  std::pair<std::uint16_t, std::string> connection(uid_t uid, std::uint16_t port, bool quit, int timeout_ms) {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return {0, ""};
    const std::uint32_t from = client_address, to = server_address;
    const pid_t child = fork_as(client_ns, uid, [&] {
      const int s = ::socket(AF_INET, SOCK_STREAM, 0);
      const int on = 1;
      ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
      ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(from);
      a.sin_port = htons(port);
      if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 1;
      socklen_t length = sizeof a;
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &length);
      const std::uint16_t mine = ntohs(a.sin_port);
      sockaddr_in b{};
      b.sin_family = AF_INET;
      b.sin_addr.s_addr = htonl(to);
      b.sin_port = htons(25);
      char buffer[128] = {};
      ssize_t n = ::connect(s, reinterpret_cast<sockaddr*>(&b), sizeof b) == 0 ? ::recv(s, buffer, 64, 0) : -1;
      if (n > 0 && quit) {
        char rest[128];
        if (::send(s, "QUIT\r\n", 6, MSG_NOSIGNAL) != 6 || ::recv(s, rest, sizeof rest, 0) <= 0 ||
            ::recv(s, rest, sizeof rest, 0) != 0)
          n = -1;
      }
      ::close(s);
      const std::size_t text = n > 0 ? static_cast<std::size_t>(n) : 0;
      return ::write(report[1], &mine, sizeof mine) == sizeof mine &&
                     ::write(report[1], buffer, text) == static_cast<ssize_t>(text)
                 ? 0
                 : 1;
    });
    ::close(report[1]);
    std::string got;
    char buffer[256];
    for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;) got.append(buffer, static_cast<std::size_t>(n));
    ::close(report[0]);
    ::waitpid(child, nullptr, 0);
    if (got.size() < 2) return {0, ""};
    std::uint16_t used;
    std::memcpy(&used, got.data(), sizeof used);
    return {used, got.substr(2)};
  }

  tracked tracking(std::uint16_t port) {
    tracked entry;
    entry.error = ENXIO;
    in_namespace(client_ns, [&] { entry = tracking_of(client_address, port, server_address, 25); });
    return entry;
  }

  // Whether a socket of the client namespace still holds the client
  // address's `port`.
  bool port_held(std::uint16_t port) {
    const std::string left = run_output("ip netns exec " + client_ns + " ss -Htan src " + quad(client_address) +
                                        ":" + std::to_string(port));
    return left.find_first_not_of(" \n") != std::string::npos;
  }
};

// A's mail connection ends with the server's side closing first; the last
// ACK of the engine is lost before connection tracking sees it, so the
// tracking of that tuple stays in LAST_ACK with A's mark after both
// sockets are gone. A new connection of another user from the same client
// address and port: tracking takes its SYN for a stray packet of A's
// connection (not a new one), yet it goes its own user's way, never A's:
// B's first SYN reaches B's engine and root's (whom no redirector serves)
// the real server; A's redirector never sees either, and the tracking
// becomes the new connection's. Root's session, whose first packets after
// its SYN still met A's connection rule, goes on once A's redirector has
// gone: A's redirector let none of it through as A's.
TEST_F(ConnectionTracking, AnotherUsersSynOnTheTupleOfOurUnendedConnectionGoesItsOwnWay) {
  engine_b = make_engine(kUserB);
  write_config(engine_b, "b.conf");
  // Port 0 is never tracked: ctnetlink answers that there is no entry.
  const int asked = tracking(0).error;
  if (asked != ENOENT) GTEST_SKIP() << "cannot ask connection tracking through ctnetlink: " << std::strerror(asked);
  const pid_t a_redirector = start_running(kUserA);
  start_running(kUserB, "b.conf");
  // A's connection from a port of its own, served by A's engine, so that
  // every rule of A's is in place before the scene is set.
  ASSERT_EQ(connection(kUserA, 0, true, 5000).second.rfind("220 engine", 0), 0u) << log->all();

  // The engine's ACKs without data, as the redirector gives them back
  // (from the server's address and port), dropped between the engine
  // rule's queue (raw, -300) and connection tracking (-200). An orphaned
  // socket of ours gives up its FIN after one retry.
  const std::string drop = folder + "/drop-last-ack.nft";
  std::ofstream(drop) << "table ip quorlix_test_last_ack {\n"
                      << "  chain out {\n"
                      << "    type filter hook output priority -250;\n"
                      << "    ip saddr " << quad(server_address) << " tcp sport 25 tcp flags == ack counter drop\n"
                      << "  }\n"
                      << "}\n";
  ASSERT_TRUE(in_client("sh -c 'echo 1 > /proc/sys/net/ipv4/tcp_orphan_retries'"));

  struct newcomer {
    uid_t uid;
    const char* greeting;  // the start of what answers it
    std::uint32_t mark;    // its connection's tracking mark
  };
  const newcomer cases[] = {{kUserB, "220 engine", platformfirewall::connection_mark(kUserB)},
                            {0, "220 real server", 0}};
  for (const newcomer& c : cases) {
    SCOPED_TRACE("a connection of user " + std::to_string(c.uid));
    ASSERT_TRUE(in_client("nft -f " + drop)) << run_output("ip netns exec " + client_ns + " nft -f " + drop);
    // Both ends gone, the tracking still in LAST_ACK with A's mark. On a
    // busy machine an ACK of the client's may still end the tracking (seen
    // in TIME_WAIT in about one of three runs with sixteen at once on two
    // cores, when segments were sent again): the scene is then set again
    // from a new port.
    const std::size_t a_requests = engine_a.hijack->requests().size();
    const int a_accepted = engine_a.mail->accepted();
    std::uint16_t port = 0;
    tracked before;
    std::string seen;
    for (int attempt = 0; attempt < 5; ++attempt) {
      const auto [used, greeting] = connection(kUserA, 0, true, 5000);
      ASSERT_EQ(greeting.rfind("220 engine", 0), 0u) << log->all();
      const auto deadline = std::chrono::steady_clock::now() + kLong;
      while (port_held(used) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
      ASSERT_FALSE(port_held(used)) << run_output("ip netns exec " + client_ns + " ss -tan");
      port = used;
      before = tracking(port);
      ASSERT_EQ(before.error, 0) << "no tracking of " << quad(client_address) << ":" << port << ": "
                                 << std::strerror(before.error);
      if (before.state == TCP_CONNTRACK_LAST_ACK) break;
      seen += " " + std::to_string(before.state);
    }
    ASSERT_EQ(before.state, TCP_CONNTRACK_LAST_ACK) << "tracking states seen:" << seen;
    ASSERT_EQ(before.mark, platformfirewall::connection_mark(kUserA));
    const int a_connections = engine_a.mail->accepted() - a_accepted;
    ASSERT_EQ(engine_a.hijack->requests().size(), a_requests + static_cast<std::size_t>(a_connections));
    ASSERT_TRUE(in_client("nft delete table ip quorlix_test_last_ack"));

    const std::size_t b_requests = engine_b.hijack->requests().size();
    const int b_accepted = engine_b.mail->accepted();
    const long at_server = server_packets();
    const std::size_t lines = log->lines().size();
    const bool of_b = c.uid == kUserB;
    std::unique_ptr<held_session> held;
    std::pair<std::uint16_t, std::string> of_newcomer;
    if (of_b) {
      of_newcomer = connection(c.uid, port, false, 10000);
    } else {
      held = std::make_unique<held_session>(client_ns, c.uid, server_address, c.greeting, port);
      of_newcomer = {held->port(), held->opened() == 'e' ? c.greeting : ""};
    }
    EXPECT_EQ(of_newcomer.first, port);
    EXPECT_EQ(of_newcomer.second.rfind(c.greeting, 0), 0u)
        << "the connection failed\n" << log->all() << client_rules();
    EXPECT_EQ(engine_b.hijack->requests().size(), b_requests + (of_b ? 1 : 0));
    EXPECT_EQ(engine_b.mail->accepted(), b_accepted + (of_b ? 1 : 0));
    EXPECT_EQ(engine_a.hijack->requests().size(), a_requests + static_cast<std::size_t>(a_connections))
        << "A's engine was never asked";
    EXPECT_EQ(engine_a.mail->accepted(), a_accepted + a_connections);
    // Neither refused nor reset by A's redirector.
    const std::vector<std::string> all = log->lines();
    for (std::size_t i = lines; i < all.size(); ++i)
      for (const char* not_seen : {"refused: this quorlix-redir serves user", "connection reset"})
        EXPECT_EQ(all[i].find(not_seen), std::string::npos) << all[i];
    const tracked after = tracking(port);
    ASSERT_EQ(after.error, 0) << std::strerror(after.error);
    EXPECT_EQ(after.mark, c.mark) << "the connection is tracked as its own user's";
    if (of_b) EXPECT_EQ(server_packets(), at_server);
    else EXPECT_GT(server_packets(), at_server);
    if (held) {
      EXPECT_EQ(stop(a_redirector), 0);
      EXPECT_EQ(held->quit(), 'a') << "root's session ended with A's redirector\n" << log->all();
    }
  }
  EXPECT_EQ(log->count("refused: this quorlix-redir serves user"), 0) << log->all();
}

}  // namespace
