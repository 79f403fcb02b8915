// What the redirector does to the packets of a known connection, both ways,
// and how it tells of a connection in the log.
#pragma once

#include <divertHijacker/hijacker_proto.h>
#include <divertHijacker/table.h>

#include <platformdivert/divert.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace redir {

// A client's packet of `entry` on its way to the engine, and the engine's
// on its way back to the client: addresses and ports as the other end must
// see them.
void to_engine(std::uint8_t* packet, std::size_t length, const conn_entry& entry, tcp_sum pending);
void from_engine(std::uint8_t* packet, std::size_t length, const conn_entry& entry, tcp_sum pending);

// What the TCP checksum field of a received packet holds, and what a
// rewrite must leave in it.
tcp_sum checksum_state(const platformdivert::PacketOrigin& origin);

// "a.b.c.d" for an address with the first octet in the high byte.
std::string ipv4_text(std::uint32_t address);

// The lines that tell of the table's `slot` holding `entry`, the engine
// at `engine_ip`.
void log_entry(const char* head, std::size_t slot, const conn_entry& entry, std::uint32_t engine_ip);

}  // namespace redir
