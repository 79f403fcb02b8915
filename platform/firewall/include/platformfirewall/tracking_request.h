// The request that names one TCP connection to the kernel's connection
// tracking (ctnetlink): the firewall layer deletes a tracked connection
// with it, and tests ask for one's state and mark.
#pragma once

#include <cstdint>
#include <vector>

namespace platformfirewall {

// A netfilter netlink message of `message_type` (IPCTNL_MSG_CT_GET,
// IPCTNL_MSG_CT_DELETE) with `flags` (NLM_F_REQUEST and any other), for
// the IPv4 TCP connection whose original direction is source:source_port
// -> destination:destination_port (host byte order).
std::vector<unsigned char> tracking_request(std::uint16_t message_type, std::uint16_t flags, std::uint32_t source,
                                            std::uint16_t source_port, std::uint32_t destination,
                                            std::uint16_t destination_port);

// Deletes the tracking of that connection through ctnetlink (a socket of
// its own, answered within a second): true when an entry went; false when
// there was none or it could not be removed.
bool forget_tracked_tcp(std::uint32_t source, std::uint16_t source_port, std::uint32_t destination,
                        std::uint16_t destination_port);

}  // namespace platformfirewall
