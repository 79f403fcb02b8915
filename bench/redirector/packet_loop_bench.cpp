// The packet loop over a divert layer that hands it the same packet again
// and again: the cost of one pass for a packet of a known connection (found,
// rewritten, checksums updated, sent on) with 1 and with 128 connections
// open, for small and full-size packets, beside a plain copy of the packet
// (what taking it from the kernel costs at least). The cost with 128 open
// connections must stay close to the cost with one: finding a packet's
// connection must not grow with the table.
#include <divertHijacker/divertHijacker.h>
#include <divertHijacker/state.h>

#include <platformdivert/divert.h>
#include <platformfirewall/firewall.h>

#include <bench_runner.h>

#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<std::uint8_t>;

// A divert layer without queues or locks: every receive yields `packet`,
// every send is counted.
class replay_service : public platformdivert::DivertService {
 public:
  bytes packet;
  long sent = 0;

  std::unique_ptr<platformdivert::DivertEndpoint> open(std::uint16_t port) override {
    return std::make_unique<endpoint>(*this, port);
  }

 private:
  class endpoint : public platformdivert::DivertEndpoint {
   public:
    endpoint(replay_service& s, std::uint16_t port) : s_(s), port_(port) {}
    std::uint16_t port() const override { return port_; }
    platformdivert::WaitResult wait(std::chrono::milliseconds) override {
      return platformdivert::WaitResult::Readable;
    }
    long receive(std::uint8_t* buffer, std::size_t capacity, platformdivert::PacketOrigin& origin) override {
      const std::size_t n = std::min(capacity, s_.packet.size());
      std::memcpy(buffer, s_.packet.data(), n);
      origin = {platformdivert::Direction::Outbound, 2, 1};
      return static_cast<long>(n);
    }
    long send(const std::uint8_t*, std::size_t length, const platformdivert::PacketOrigin&,
              std::optional<std::uint32_t>) override {
      ++s_.sent;
      return static_cast<long>(length);
    }
    int accept(const platformdivert::PacketOrigin&) override { return 0; }
    int drop(const platformdivert::PacketOrigin&) override { return 0; }

   private:
    replay_service& s_;
    std::uint16_t port_;
  };
};

void put16(bytes& p, std::size_t at, std::uint32_t v) {
  p[at] = static_cast<std::uint8_t>(v >> 8);
  p[at + 1] = static_cast<std::uint8_t>(v);
}

constexpr std::uint32_t kClient = 0x0a000002, kServer = 0xc0a80101, kEngine = 0x7f000001;

// An ACK carrying `size - 40` bytes from the client's port `port` to the
// server's port 25, with right checksums.
bytes client_packet(std::size_t size, std::uint16_t port) {
  bytes p(size, 0x61);
  p[0] = 0x45;
  p[1] = 0;
  put16(p, 2, static_cast<std::uint32_t>(size));
  put16(p, 4, 1);
  put16(p, 6, 0x4000);
  p[8] = 64;
  p[9] = 6;
  put16(p, 10, 0);
  put16(p, 12, kClient >> 16);
  put16(p, 14, kClient & 0xffff);
  put16(p, 16, kServer >> 16);
  put16(p, 18, kServer & 0xffff);
  put16(p, 20, port);
  put16(p, 22, 25);
  put16(p, 24, 0x1000);
  put16(p, 26, 0);
  put16(p, 28, 0x2000);
  put16(p, 30, 0);
  p[32] = 0x50;
  p[33] = 0x10;  // ACK
  put16(p, 34, 0xffff);
  put16(p, 36, 0);
  put16(p, 38, 0);
  return p;
}

// Fills `open` slots, the packet's own connection in slot 0, which a scan
// in slot order would reach last among the busy slots the workers fill
// from the top.
void open_connections(redir::redirector& r, std::size_t open) {
  std::lock_guard<std::mutex> lock(r.table().mutex());
  r.table().clear();
  for (std::size_t i = 0; i < open; ++i) {
    redir::conn_entry e;
    e.state = redir::CONN_ACTIVE;
    e.client_ip = kClient;
    e.client_port = static_cast<std::uint16_t>(40000 + i);
    e.engine_ip = kEngine;
    e.engine_port = 2525;
    e.server_ip = kServer;
    e.server_port = 25;
    r.table().set(i == 0 ? 0 : redir::CONN_TABLE_SIZE - i, e);
  }
}

}  // namespace

int main() {
  quorlix_bench::init_from_environment();
  quorlix_bench::print_header("redirector packet loop");

  char config_path[] = "/tmp/quorlix-bench-redir-XXXXXX";
  const int fd = ::mkstemp(config_path);
  ::close(fd);
  std::ofstream(config_path) << "TR_ADDRESS_TO_LISTEN=127.0.0.1:1\nLSP_PORTS=25\n";
  replay_service service;
  platformfirewall::simulated_firewall firewall;
  redir::set_log_writer([](int, const char*) {});
  redir::options opts;
  opts.config_path = config_path;
  opts.user = std::to_string(::geteuid());
  redir::redirector r(opts, {service, firewall});
  r.start();
  std::remove(config_path);

  for (const std::size_t size : {40u, 1500u}) {
    service.packet = client_packet(size, 40000);
    std::array<std::uint8_t, redir::HIJACK_PACKET_BUFFER> copy{};
    const auto plain_copy = [&] {
      std::memcpy(copy.data(), service.packet.data(), service.packet.size());
      quorlix_bench::keep(copy);
    };
    // The table is set up again only when the other case ran last, so a
    // pass costs one comparison more, for both cases alike.
    std::size_t current = 0;
    const auto pass_with = [&r, &current](std::size_t open) {
      return [&r, &current, open] {
        if (current != open) {
          open_connections(r, open);
          current = open;
        }
        r.packet_loop_pass();
      };
    };
    const std::string bytes_text = std::to_string(size) + " B";
    quorlix_bench::compare("1 open, " + bytes_text + " vs plain copy", pass_with(1), plain_copy);
    quorlix_bench::compare("128 open, " + bytes_text + " vs plain copy", pass_with(128), plain_copy);
    quorlix_bench::compare("128 open vs 1 open, " + bytes_text, pass_with(128), pass_with(1), 1.25);
  }
  return service.sent > 0 ? 0 : 1;
}
