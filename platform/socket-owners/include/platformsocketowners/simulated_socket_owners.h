// Socket owners for tests: a table of listening sockets the test fills, in
// place of the kernel's.
#pragma once

#include <platformsocketowners/socket_owners.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <mutex>
#include <utility>

namespace platformsocketowners {

class SimulatedSocketOwners : public SocketOwners {
 public:
  // The address 0 stands for every address, as for a real socket.
  static constexpr std::uint32_t ANY_ADDRESS = 0;

  // `uid` listens on `address`:`port` from now on (in place of whoever did).
  void listen(std::uint32_t address, std::uint16_t port, std::uint32_t uid);
  // Nothing listens on `address`:`port` any more.
  void close(std::uint32_t address, std::uint16_t port);
  // Ports the table never named are held by `uid` on every address (by
  // nobody without one, as at the start): a test that cares about a few
  // ports states only those.
  void listen_on_other_ports(std::optional<std::uint32_t> uid);
  // Forgets what listen() and close() named.
  void clear();
  // Called with the port at every question, before it is answered and
  // outside the table's lock: a test changes the table there, or holds the
  // asking thread, to put a change of hands at that very moment.
  void on_question(std::function<void(std::uint16_t port)> hook);
  // From now on every question fails with `error` (0: answers again).
  void fail_with(int error);
  // How many questions were asked about `port`.
  unsigned long asked(std::uint16_t port) const;

  // A socket bound to the address itself comes before one on every
  // address, as in the kernel; a port the table names but where nothing
  // listens now is NoListener.
  ListenerOwner listener_owner(std::uint32_t address, std::uint16_t port) override;
  // What listen() named and close() did not end (not the other ports).
  std::vector<Listener> listeners() override;

 private:
  mutable std::mutex mutex_;
  // None: nothing listens there any more.
  std::map<std::pair<std::uint32_t, std::uint16_t>, std::optional<std::uint32_t>> listening_;
  std::optional<std::uint32_t> others_;
  std::function<void(std::uint16_t)> hook_;
  std::map<std::uint16_t, unsigned long> asked_;
  int error_ = 0;
};

}  // namespace platformsocketowners
