// What the redirector's loop tests share: the addresses, the key and the
// TCP flags they use, a scratch configuration file, and the fixture with a
// redirector over the in-memory divert service, firewall and socket owners,
// the hijack double answering on loopback, and a rule check that can be
// held under way.
#ifndef DIVERTHIJACKER_TESTS_PACKET_LOOP_FIXTURE_H
#define DIVERTHIJACKER_TESTS_PACKET_LOOP_FIXTURE_H

#include <divertHijacker/divertHijacker.h>
#include <divertHijacker/hijacker_proto.h>

#include "log_capture.h"
#include "packet_builder.h"

#include <engine_double/hijack_double.h>
#include <platformdivert/simulated_divert.h>
#include <platformfirewall/firewall.h>
#include <platformsocketowners/simulated_socket_owners.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

using namespace redir_test;
using namespace std::chrono_literals;
using platformdivert::Direction;
using platformdivert::PacketOrigin;

// Named, not anonymous: every test file's PacketLoop cases share the one
// fixture class.
namespace redir_loop_test {

inline const char* const kKey = "0123456789abcdef0123456789abcdef";
inline const std::uint32_t kClient = ip(10, 0, 0, 2);
inline const std::uint32_t kServer = ip(192, 168, 1, 1);
inline const std::uint32_t kEngine = ip(127, 0, 0, 1);
inline constexpr std::uint32_t kAnyAddress = platformsocketowners::SimulatedSocketOwners::ANY_ADDRESS;
inline const std::uint32_t kMark = platformfirewall::connection_mark(::geteuid());

inline constexpr std::uint8_t FIN = 0x01, SYN = 0x02, RST = 0x04, ACK = 0x10;

inline packet_bytes with_checksums(packet_bytes p) {
  redir::refresh_checksums(p.data(), p.size());
  return p;
}

// A scratch configuration file the redirector reads at start and reload.
class config_file {
 public:
  config_file() {
    char name[] = "/tmp/redir-loop-XXXXXX";
    const int fd = ::mkstemp(name);
    ::close(fd);
    path_ = name;
  }
  ~config_file() { std::remove(path_.c_str()); }
  void write(const std::string& ports, int engine_port) const {
    std::ofstream file(path_);
    file << "TR_ADDRESS_TO_LISTEN=127.0.0.1:" << engine_port << "\n";
    if (!ports.empty()) file << "LSP_PORTS=" << ports << "\n";
    file << "TR_REDIRECTOR_KEY=" << kKey << "\n";
  }
  void write_text(const std::string& text) const { std::ofstream(path_) << text; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

class PacketLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    owners.listen_on_other_ports(::geteuid());
    start(std::to_string(::geteuid()));
  }

  void TearDown() override {
    release_check();
    if (redirector) {
      EXPECT_TRUE(redirector->finish_openings(5s));
    }
  }

  // Starts a redirector for `user` with ports 25 and 110, asking `who`
  // who holds a port (the fixture's table, where every port is the test's
  // own unless a test says otherwise, when none is given) and `rules` (the
  // fixture's simulated firewall, when none is given) for its rules.
  void start(const std::string& user, platformfirewall::firewall* rules = nullptr,
             platformsocketowners::SocketOwners* who = nullptr) {
    redirector.reset();
    config.write("25,110", engine.port());
    redir::options opts;
    opts.config_path = config.path();
    opts.user = user;
    redirector = std::make_unique<redir::redirector>(
        opts, redir::redirector::services{divert, rules != nullptr ? *rules : firewall});
    redirector->set_socket_owners(who != nullptr ? *who : owners);
    redirector->start();
    capture.clear();
  }

  // The stack's details of a packet the user's socket sent.
  static PacketOrigin from_user(std::uint32_t uid = ::geteuid()) {
    PacketOrigin origin{Direction::Outbound, 3};
    origin.ownerUid = uid;
    return origin;
  }

  // Runs one pass of the loop over `packet` and serves the new connection
  // it brought to its end. Returns what left for it, if anything: sent on,
  // rewritten or as it came; nothing when it was dropped.
  std::optional<platformdivert::SimulatedPacket> pass(const packet_bytes& packet,
                                                      PacketOrigin origin = from_user()) {
    const std::size_t sent_before = divert.sent().size();
    const std::size_t dropped_before = divert.dropped().size();
    divert.inject(packet, origin);
    redirector->packet_loop_pass();
    EXPECT_TRUE(redirector->finish_openings(5s));
    const auto sent = divert.sent();
    EXPECT_EQ(divert.held(), 0u) << "every packet is sent on or dropped, none left held";
    EXPECT_EQ(sent.size() - sent_before + divert.dropped().size() - dropped_before, 1u);
    if (sent.size() > sent_before) return sent.back();
    return std::nullopt;
  }

  // Starts a redirector whose rule check can be held at its first owner
  // question (the slow part of a check), enters one connection to engine
  // port 2525, and holds a check under way in a thread of its own until
  // release_check().
  void hold_a_check() {
    owners.on_question([this](std::uint16_t) {
      std::unique_lock<std::mutex> lock(gate_);
      // Only the check's own question: the monitor's watch of the engine
      // ports asks too.
      if (hold_ && !held_ && in_check_thread()) {
        held_ = true;
        gate_changed_.notify_all();
        gate_changed_.wait(lock, [this] { return !hold_; });
      }
    });
    start(std::to_string(::geteuid()));
    engine.setDefaultReply("2525");
    ASSERT_TRUE(pass(with_checksums(tcp_packet(kClient, 1025, kServer, 25, SYN))).has_value());
    {
      std::lock_guard<std::mutex> lock(gate_);
      hold_ = true;
    }
    check_ = std::thread([this] {
      in_check_thread() = true;
      EXPECT_TRUE(redirector->fw_monitor_check());
    });
    std::unique_lock<std::mutex> lock(gate_);
    ASSERT_TRUE(gate_changed_.wait_for(lock, 5s, [this] { return held_; })) << "the check did not begin";
  }
  static bool& in_check_thread() {
    thread_local bool in_check = false;
    return in_check;
  }
  void release_check() {
    {
      std::lock_guard<std::mutex> lock(gate_);
      hold_ = false;
    }
    gate_changed_.notify_all();
    if (check_.joinable()) check_.join();
  }

  void put(std::size_t slot, const redir::conn_entry& e) {
    std::lock_guard<std::mutex> lock(redirector->table().mutex());
    redirector->table().set(slot, e);
  }
  std::int32_t state(std::size_t slot) {
    std::lock_guard<std::mutex> lock(redirector->table().mutex());
    return redirector->table()[slot].state;
  }

  redir::conn_entry entry(std::uint16_t client_port, std::uint16_t engine_port, std::int32_t state,
                          std::uint32_t server = kServer) {
    return table_entry(kClient, client_port, server, kEngine, engine_port, state);
  }

  log_capture capture;
  engine_double::HijackDouble engine{kKey};
  platformdivert::SimulatedDivertService divert;
  platformfirewall::simulated_firewall firewall;
  platformsocketowners::SimulatedSocketOwners owners;
  config_file config;
  std::unique_ptr<redir::redirector> redirector;
  std::mutex gate_;
  std::condition_variable gate_changed_;
  bool hold_ = false, held_ = false;
  std::thread check_;
};

}  // namespace redir_loop_test

#endif  // DIVERTHIJACKER_TESTS_PACKET_LOOP_FIXTURE_H
