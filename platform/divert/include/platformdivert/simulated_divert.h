// An in-memory divert service for tests: packets are put in by the test,
// with the origin (owner, checksum state) the stack would give them, and
// what the owner sends back or drops is recorded instead of reaching the
// network.
#pragma once

#include <platformdivert/divert.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace platformdivert {

using PacketBytes = std::vector<std::uint8_t>;

struct SimulatedPacket {
  PacketBytes bytes;
  PacketOrigin origin;
  std::optional<std::uint32_t> mark;  // the mark it was sent on with
};

class SimulatedDivertService : public DivertService {
 public:
  SimulatedDivertService();
  ~SimulatedDivertService() override;

  // Ports that open() refuses with EADDRINUSE, and any port that fails with
  // another error.
  void setPortInUse(std::uint16_t port);
  void setOpenError(std::uint16_t port, int error);

  // Every port open() was asked for, in order, refused ones included.
  std::vector<std::uint16_t> openAttempts() const;

  std::unique_ptr<DivertEndpoint> open(std::uint16_t port) override;

  // Queues a packet for the open endpoint's receive(); its packetId is
  // assigned here.
  void inject(PacketBytes packet, PacketOrigin origin);
  // Makes the next wait() return Interrupted, as a signal would.
  void interruptNextWait();
  // Packets not yet received.
  std::size_t pending() const;

  // Everything sent back so far, in order; a packet let go on as it came
  // with its bytes as received.
  std::vector<SimulatedPacket> sent() const;
  // The origins of the packets dropped so far, in order.
  std::vector<PacketOrigin> dropped() const;
  // Packets received but neither sent on nor dropped yet.
  std::size_t held() const;
  // Waits until at least `count` packets have been sent; false on time-out.
  bool waitForSent(std::size_t count, std::chrono::milliseconds timeout) const;
  // Waits until every injected packet has been received.
  bool waitForDrained(std::chrono::milliseconds timeout) const;

  struct State;

 private:
  std::shared_ptr<State> m_state;
};

}  // namespace platformdivert
