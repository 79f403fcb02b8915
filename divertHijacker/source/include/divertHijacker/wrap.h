// Small network helpers of the redirector: an address as text, and who
// holds a listening socket.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <functional>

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

// Who holds the listening socket on an address (first octet high) and port:
// true with the uid, false when no one does. Tests put one of their own in
// place of the kernel's.
using port_owner_lookup = std::function<bool(std::uint32_t address, std::uint16_t port, std::uint32_t& uid)>;

// Whose is the engine port a connection to address:port would reach.
enum class port_holder { user, another_user, nobody };

// The one owner check of the engine's ports: who listens on address:port,
// compared with `uid`. `owner_of` is asked, or the kernel
// (listening_socket_owner) when it is empty.
port_holder engine_port_holder(const port_owner_lookup& owner_of, std::uint32_t address, std::uint16_t port,
                               std::uint32_t uid);

}  // namespace redir
