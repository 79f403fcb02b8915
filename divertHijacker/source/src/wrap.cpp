// Address text and the engine ports' owner check.
#include <divertHijacker/wrap.h>


#include <cstdio>

namespace redir {

void format_ipv4(char* buffer, std::uint32_t address, std::size_t size) {
  std::snprintf(buffer, size, "%u.%u.%u.%u", static_cast<unsigned>((address >> 24) & 0xff),
                static_cast<unsigned>((address >> 16) & 0xff),
                static_cast<unsigned>((address >> 8) & 0xff), static_cast<unsigned>(address & 0xff));
}

platformsocketowners::SocketOwners& kernel_socket_owners() {
  static const std::unique_ptr<platformsocketowners::SocketOwners> kernel =
      platformsocketowners::make_linux_socket_owners();
  return *kernel;
}

port_holder engine_port_holder(platformsocketowners::SocketOwners& owners, std::uint32_t address,
                               std::uint16_t port, std::uint32_t uid) {
  const platformsocketowners::ListenerOwner found = owners.listener_owner(address, port);
  if (found.status != platformsocketowners::ListenerOwner::Status::Listening) return port_holder::nobody;
  return found.uid == uid ? port_holder::user : port_holder::another_user;
}

}  // namespace redir
