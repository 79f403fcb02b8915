// The packet loop's receive record.
#pragma once

#include <platformdivert/divert.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace redir {

constexpr std::size_t HIJACK_PACKET_BUFFER = 65540;
constexpr std::size_t HIJACK_PACKET_MAX_READ = 65538;

// The packet loop's receive record, reused for every packet: the bytes,
// how many of them are the packet, and what the divert layer said of it.
struct hijack_packet {
  std::vector<std::uint8_t> data = std::vector<std::uint8_t>(HIJACK_PACKET_BUFFER);
  std::int32_t length = 0;
  platformdivert::PacketOrigin origin;
};

}  // namespace redir
