// Diverted IPv4 packets. The firewall hands chosen packets to a divert
// endpoint instead of delivering them; the owner reads each one, may rewrite
// it, and either sends it back into the network stack, lets it go on as it
// came, or drops it. Every received packet is answered exactly once, by
// send(), accept() or drop(): until then the stack holds it.
//
// An endpoint is known by a 16-bit port that the firewall rules name as the
// place to divert to. One thread waits and receives; send() and drop() may
// be called from several threads at once.
#pragma once

#include <poll.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

namespace platformdivert {

enum class Direction : std::uint8_t { Outbound = 0, Inbound = 1 };

// Where a received packet came from and what the stack knows of it.
// Handing it back with send() puts the packet in again on the same side of
// the stack.
struct PacketOrigin {
  PacketOrigin() = default;
  PacketOrigin(Direction d, std::uint32_t interface, std::uint32_t id = 0)
      : direction(d), interfaceIndex(interface), packetId(id) {}

  Direction direction = Direction::Outbound;
  std::uint32_t interfaceIndex = 0;  // 0 when not known
  std::uint32_t packetId = 0;        // which held packet send()/drop() answer
  // The user owning the local socket that sent the packet, when it has one.
  std::optional<std::uint32_t> ownerUid;
  // The TCP/UDP checksum field holds only the pseudo-header's sum: the
  // stack completes the checksum later (a large segment the stack cuts up
  // on its way out). A rewritten packet must then carry the complete
  // checksum, computed over its whole segment.
  bool checksumPending = false;
  // A large segment on its way out that the stack cuts into pieces before
  // it leaves (GSO). Cutting it sets up every piece's TCP checksum anew
  // from the pseudo-header, also after a rewrite: sent back with its
  // checksum pending (the pseudo-header's sum for its new addresses), it
  // leaves with complete ones, and nothing needs to sum its segment.
  bool outboundLargeSegment = false;
};

enum class WaitResult { Readable, Timeout, Interrupted, Failed };

class DivertEndpoint {
 public:
  virtual ~DivertEndpoint() = default;

  // The port the endpoint is bound to.
  virtual std::uint16_t port() const = 0;

  // Blocks at most `timeout` until a packet can be received or one of the
  // `count` descriptors of `also` (the caller's, with the poll events it
  // waits for) is ready; their revents are filled in. Readable when either
  // is: receive() then tells whether a packet is waiting. Interrupted when
  // a signal arrived first; Failed leaves the reason in errno.
  virtual WaitResult wait(std::chrono::milliseconds timeout, pollfd* also, std::size_t count) = 0;
  WaitResult wait(std::chrono::milliseconds timeout) { return wait(timeout, nullptr, 0); }

  // Takes the next packet, without waiting: copies at most `capacity` of
  // its bytes into `buffer` and fills `origin`. Returns the number of bytes
  // copied; 0 when the stack delivered nothing usable; -1 with errno set on
  // failure, EAGAIN when no packet is waiting (wait() for one). A packet
  // longer than `capacity` is cut; callers check the IP total length
  // against what they got.
  virtual long receive(std::uint8_t* buffer, std::size_t capacity, PacketOrigin& origin) = 0;

  // Lets the held packet `origin` names go on as the whole IPv4 packet
  // `packet` (header included), which may differ from what was received,
  // shorter too. Its checksums are taken as complete, also where the
  // received packet's checksum was pending: the caller completes it (an
  // outboundLargeSegment's TCP checksum excepted, see there). With
  // `mark`, the packet goes on carrying that firewall mark instead of its
  // own. Returns the bytes sent, or -1 with errno set; a packet that cannot
  // be sent is lost.
  virtual long send(const std::uint8_t* packet, std::size_t length, const PacketOrigin& origin,
                    std::optional<std::uint32_t> mark) = 0;
  long send(const std::uint8_t* packet, std::size_t length, const PacketOrigin& origin) {
    return send(packet, length, origin, std::nullopt);
  }

  // Lets the held packet `origin` names go on exactly as it came (nothing is
  // copied back). 0, or -1 with errno set.
  virtual int accept(const PacketOrigin& origin) = 0;

  // Discards the held packet `origin` names. 0, or -1 with errno set.
  virtual int drop(const PacketOrigin& origin) = 0;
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
// accept with the new bytes (and the mark, when one is given), accept() the
// verdict accept alone; drop() gives it the verdict drop. Large segments
// come as one packet (the queue's GSO flag), with checksumPending set where
// the stack has yet to complete their checksum; new bytes make the stack
// take the checksum as complete, but a large segment that is not on its
// way in (not at pre-routing or local input) is cut up on its way out,
// which sets up the pieces' checksums anew (outboundLargeSegment). The
// owner's uid comes with every packet that has a local
// socket. open() gives EADDRINUSE for a queue another socket holds (the
// kernel says EPERM there, as it does to a caller without CAP_NET_ADMIN;
// the two are told apart by the caller's capabilities). When the queue is
// full the kernel drops further packets (they are never let through
// unseen). The netlink socket is close-on-exec. Needs CAP_NET_ADMIN.
std::unique_ptr<DivertService> makeLinuxDivertService();

}  // namespace platformdivert
