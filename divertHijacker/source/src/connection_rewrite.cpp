// The rewrites of a known connection's packets, and its log lines.
#include <divertHijacker/connection_rewrite.h>

#include <divertHijacker/log.h>
#include <divertHijacker/table.h>
#include <divertHijacker/wrap.h>

namespace redir {

tcp_sum checksum_state(const platformdivert::PacketOrigin& origin) {
  if (!origin.checksumPending) return tcp_sum::complete;
  return origin.outboundLargeSegment ? tcp_sum::pending_kept : tcp_sum::pending_completed;
}

void to_engine(std::uint8_t* packet, std::size_t length, const conn_entry& entry, tcp_sum pending) {
  const std::uint16_t at_engine = engine_side_port(entry);
  if (at_engine != entry.client_port) {
    // The first rewrite leaves the checksums complete (or the pending sum
    // right): the second adjusts them.
    redirect_source(packet, length, entry.client_ip, at_engine, pending);
    pending = after_rewrite(pending);
  }
  redirect_destination(packet, length, entry.engine_ip, entry.engine_port, pending);
}

void from_engine(std::uint8_t* packet, std::size_t length, const conn_entry& entry, tcp_sum pending) {
  if (engine_side_port(entry) != entry.client_port) {
    redirect_destination(packet, length, entry.client_ip, entry.client_port, pending);
    pending = after_rewrite(pending);
  }
  redirect_source(packet, length, entry.server_ip, entry.server_port, pending);
}

std::string ipv4_text(std::uint32_t address) {
  char text[16];
  format_ipv4(text, address, sizeof text);
  return text;
}

void log_entry(const char* head, std::size_t slot, const conn_entry& entry, std::uint32_t engine_ip) {
  log_entry_lines({head, static_cast<int>(slot), entry.client_ip, entry.client_port, entry.server_ip,
                   entry.server_port, engine_ip, entry.engine_port});
}

}  // namespace redir
