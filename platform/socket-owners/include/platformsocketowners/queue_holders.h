// Who holds a netfilter queue: the queues some program's socket is bound
// to, and the program behind one of them. The supervisor asks before it
// gives a user a queue, and when a user's redirector has gone, whether
// another program took the queue the user's rules lead to.
//
// Both are asked of the calling thread's network namespace (the kernel's
// tables under /proc/thread-self/net): /proc/net is the process's first
// thread's, which a caller with threads may not share.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>

namespace platformsocketowners {

// The queues some program holds now; none when the table cannot be read
// (no program has held one yet).
std::set<std::uint16_t> queues_held();

// The program that holds a queue: found by its netlink socket (the
// queues' table names its port, the netlink table the socket's inode, a
// process's descriptors the socket), or by the port alone, which the
// kernel gives a process's first netlink socket from its process id.
struct queue_holder {
  pid_t pid = 0;     // 0: no process found
  uid_t uid = 0;
  std::string name;  // the program's name
  std::uint32_t port = 0;
  bool by_port = false;  // found by the port alone, not by its socket
  // "nfq-tool (pid 1234, uid 0)"; "a program whose netlink port is 77
  // (no process of this network seen with it)".
  std::string describe() const;
};
// Who holds `queue` now; none when nobody does (or it cannot be read).
std::optional<queue_holder> find_queue_holder(std::uint16_t queue);

}  // namespace platformsocketowners
