// An in-memory divert service for tests: packets are put in by the test,
// and what the owner sends back or drops is recorded instead of reaching
// the network. Like the Linux rules, a packet sent on from the output side
// to one of the local addresses comes back once more from the input side of
// the loopback interface (kLoopbackIndex), so the owner sees both passes.
#pragma once

#include <platformdivert/divert.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace platformdivert {

using PacketBytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kLoopbackIndex = 1;

struct SimulatedPacket {
  PacketBytes bytes;
  PacketOrigin origin;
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

  // Destination addresses (first octet high) that count as this host's:
  // an outbound packet sent on to one of them is queued again as inbound.
  void addLocalAddress(std::uint32_t address);

  // Queues a packet for the open endpoint's receive(); its packetId is
  // assigned here.
  void inject(PacketBytes packet, PacketOrigin origin);
  // Makes the next wait() return Interrupted, as a signal would.
  void interruptNextWait();
  // Packets not yet received.
  std::size_t pending() const;

  // Everything sent back so far, in order (second passes included).
  std::vector<SimulatedPacket> sent() const;
  // Packets handed on to another port, with that port, in order.
  std::vector<std::pair<SimulatedPacket, std::uint16_t>> handedOn() const;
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
