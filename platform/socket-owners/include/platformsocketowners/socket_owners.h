// Who holds the TCP socket listening where a connection would arrive. The
// redirector asks it before it hands a user's connection (and its key) to a
// port: only the user's own engine may get them.
//
// Addresses are IPv4 with the first octet in the high byte. A question is
// about the network namespace of the thread that asks.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <vector>

namespace platformsocketowners {

struct ListenerOwner {
  enum class Status {
    Listening,   // `uid` holds the socket
    NoListener,  // nothing listens there: a connection would be refused
    Failed,      // the system could not be asked; `error` holds errno
  };
  Status status = Status::NoListener;
  std::uint32_t uid = 0;  // only with Listening
  int error = 0;          // only with Failed
};

// One listening TCP socket (IPv4): where it listens (address 0: every
// address) and who holds it.
struct Listener {
  std::uint32_t address = 0;
  std::uint16_t port = 0;
  std::uint32_t uid = 0;
};

class SocketOwners {
 public:
  virtual ~SocketOwners() = default;

  // The owner of the socket listening on TCP `port` that a connection to
  // `address`:`port` would reach: one bound to that address, or one bound
  // to every address. Never throws; a failure is Failed, and the caller
  // decides (the redirector refuses the connection, as when nobody
  // listens). May be called from several threads at once.
  virtual ListenerOwner listener_owner(std::uint32_t address, std::uint16_t port) = 0;

  // Every listening TCP socket now (IPv4), in one question. Never throws;
  // none when the system could not be asked (the caller learns the owners
  // later, one port at a time).
  virtual std::vector<Listener> listeners() = 0;
};

// The ports on which a connection to `address` would reach a socket of
// `uid` (one bound to that address, else one bound to every address, as
// the kernel finds it), from `listening`.
std::set<std::uint16_t> ports_listened(const std::vector<Listener>& listening, std::uint32_t uid,
                                       std::uint32_t address);

// Linux: one socket-diagnostics question (NETLINK_SOCK_DIAG, the socket a
// connection to address:port would reach, as the kernel finds it for a
// connecting client), answered in two system calls. Each thread keeps the
// netlink socket of its first question, so a thread that asked must not
// change its network namespace afterwards. An answer that does not come
// within a second is Failed (ETIMEDOUT). Needs no privileges.
std::unique_ptr<SocketOwners> make_linux_socket_owners();

}  // namespace platformsocketowners
