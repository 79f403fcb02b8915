// Small network helpers of the redirector: an address as text, and who
// holds a listening socket.
#pragma once

#include <platformsocketowners/socket_owners.h>

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

namespace redir {

// Writes "a.b.c.d" for `address` (first octet in the high byte), always
// zero-terminated; `size` is at least 16.
void format_ipv4(char* buffer, std::uint32_t address, std::size_t size);

// The kernel's answer to who holds a listening socket, in the network
// namespace of the thread that asks (see make_linux_socket_owners): one for
// the process, for any thread.
platformsocketowners::SocketOwners& kernel_socket_owners();

// Whose is the engine port a connection to address:port would reach.
enum class port_holder { user, another_user, nobody };

// The one owner check of the engine's ports: who listens on address:port,
// as `owners` tells, compared with `uid`. A lookup that fails counts as
// nobody: the connection is refused, as where nothing listens.
port_holder engine_port_holder(platformsocketowners::SocketOwners& owners, std::uint32_t address,
                               std::uint16_t port, std::uint32_t uid);

}  // namespace redir
