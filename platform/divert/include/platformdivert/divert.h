// Diverted IPv4 packets. The firewall hands chosen packets to a divert
// endpoint instead of delivering them; the owner reads each one, may rewrite
// it, and either sends it back into the network stack or drops it. Every
// received packet is answered exactly once, by send() or by drop(): until
// then the stack holds it.
//
// An endpoint is known by a 16-bit port that the firewall rules name as the
// place to divert to. One thread waits and receives; send() may be called
// from several threads at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace platformdivert {

enum class Direction : std::uint8_t { Outbound = 0, Inbound = 1 };

// Where a received packet came from. Handing it back with send() puts the
// packet in again on the same side of the stack.
struct PacketOrigin {
  Direction direction = Direction::Outbound;
  std::uint32_t interfaceIndex = 0;  // 0 when not known
  std::uint32_t packetId = 0;        // which held packet send()/drop() answer
};

enum class WaitResult { Readable, Timeout, Interrupted, Failed };

class DivertEndpoint {
 public:
  virtual ~DivertEndpoint() = default;

  // The port the endpoint is bound to.
  virtual std::uint16_t port() const = 0;

  // Blocks at most `timeout` until a packet can be received. Interrupted
  // when a signal arrived first; Failed leaves the reason in errno.
  virtual WaitResult wait(std::chrono::milliseconds timeout) = 0;

  // Takes the next packet: copies at most `capacity` of its bytes into
  // `buffer` and fills `origin`. Returns the number of bytes copied; 0 when
  // the stack delivered nothing usable; -1 with errno set on failure. A
  // packet longer than `capacity` is cut; callers check the IP total length
  // against what they got.
  virtual long receive(std::uint8_t* buffer, std::size_t capacity, PacketOrigin& origin) = 0;

  // Lets the held packet `origin` names go on as the whole IPv4 packet
  // `packet` (header included, checksums as the caller made them), which may
  // differ from what was received. Returns the bytes sent, or -1 with errno
  // set; a packet that cannot be sent is lost.
  virtual long send(const std::uint8_t* packet, std::size_t length, const PacketOrigin& origin) = 0;

  // Discards the held packet `origin` names. 0, or -1 with errno set.
  virtual int drop(const PacketOrigin& origin) = 0;

  // Lets the held packet `origin` names go on unchanged and unmarked, to the
  // endpoint on `port` first when one is open there, else on into the
  // stack. For packets that belong to another owner of the same rules.
  // 0, or -1 with errno set.
  virtual int handOn(const PacketOrigin& origin, std::uint16_t port) = 0;
};

class DivertService {
 public:
  virtual ~DivertService() = default;
  // Opens the endpoint for `port`. On failure returns null with errno set:
  // EADDRINUSE when another endpoint holds the port, otherwise the system's
  // reason (EPERM without the needed privileges, for instance).
  virtual std::unique_ptr<DivertEndpoint> open(std::uint16_t port) = 0;
};

// Linux: the endpoint for port P takes the packets that the firewall queues
// to netfilter queue number P. send() gives the held packet the verdict
// accept with the new bytes and the firewall mark kReinjectMark; drop()
// gives it the verdict drop. The mark lets the rules tell a packet we sent
// on from one we have not seen: loopback packets sent on at the output hook
// are queued once more at loopback input by that mark, so the owner sees
// them on both sides, and nothing else queues a marked packet. open() gives
// EADDRINUSE for a queue another socket holds (the kernel says EPERM there,
// as it does to a caller without CAP_NET_ADMIN; the two are told apart by
// the caller's capabilities). The netlink socket is close-on-exec. Needs
// CAP_NET_ADMIN.
// The mark is kReinjectMark with the queue number in the high 16 bits, so
// that two redirectors on two queues each get back only their own packets.
constexpr std::uint32_t kReinjectMark = 0x51d1;
constexpr std::uint32_t reinjectMark(std::uint16_t port) {
  return (static_cast<std::uint32_t>(port) << 16) | kReinjectMark;
}
std::unique_ptr<DivertService> makeLinuxDivertService();

}  // namespace platformdivert
