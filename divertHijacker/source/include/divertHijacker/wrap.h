// Small network helpers of the redirector: an address as text, and who
// holds a listening socket.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

namespace redir {

// Writes "a.b.c.d" for `address` (first octet in the high byte), always
// zero-terminated; `size` is at least 16.
void format_ipv4(char* buffer, std::uint32_t address, std::size_t size);

// The owner of the TCP socket listening on `address` (first octet high) and
// `port` in this thread's network namespace: the one a connection there
// would reach (a socket listening on every address counts too), as the
// kernel's socket diagnostics tell. 0 with `uid` set, or -1 when there is no
// such socket. Each thread keeps the diagnostics socket of its first
// question: a thread that asks must not change its network namespace
// afterwards.
int listening_socket_owner(std::uint32_t address, std::uint16_t port, std::uint32_t& uid);

}  // namespace redir
