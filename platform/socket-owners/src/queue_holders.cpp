// The kernel's tables of netfilter queues and netlink sockets, read as
// text, and the process table for the program behind a socket.
#include <platformsocketowners/queue_holders.h>

#include <platformprocess/process.h>

#include <unistd.h>

#include <fstream>
#include <sstream>

namespace platformsocketowners {

namespace {

// NETLINK_NETFILTER, the netlink family of the queues.
constexpr int kNetfilterFamily = 12;

constexpr char kQueues[] = "/proc/thread-self/net/netfilter/nfnetlink_queue";

}  // namespace

std::set<std::uint16_t> queues_held() {
  // One line per queue a socket is bound to, its number first.
  std::ifstream in(kQueues);
  std::set<std::uint16_t> out;
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    unsigned long queue = 0;
    if (words >> queue && queue <= 65535) out.insert(static_cast<std::uint16_t>(queue));
  }
  return out;
}

std::string queue_holder::describe() const {
  if (pid == 0)
    return "a program whose netlink port is " + std::to_string(port) + " (no process of this network seen with it)";
  return (name.empty() ? "a program" : name) + " (pid " + std::to_string(pid) + ", uid " + std::to_string(uid) +
         (by_port ? ", by its netlink port" : "") + ")";
}

std::optional<queue_holder> find_queue_holder(std::uint16_t queue) {
  // "queue port waiting copy-mode copy-range dropped user-dropped id 1"
  std::ifstream queues(kQueues);
  std::optional<queue_holder> out;
  for (std::string line; !out && std::getline(queues, line);) {
    std::istringstream words(line);
    unsigned long number = 0, port = 0;
    if (words >> number >> port && number == queue) {
      out.emplace();
      out->port = static_cast<std::uint32_t>(port);
    }
  }
  if (!out) return out;
  // "sk Eth Pid Groups Rmem Wmem Dump Locks Drops Inode"
  std::ifstream sockets("/proc/thread-self/net/netlink");
  std::string line;
  std::getline(sockets, line);
  std::optional<platformprocess::process_entry> holder;
  while (!holder && std::getline(sockets, line)) {
    std::istringstream words(line);
    std::string sk, groups, rmem, wmem, dump, locks, drops;
    long family = -1;
    unsigned long port = 0, inode = 0;
    if (words >> sk >> family >> port >> groups >> rmem >> wmem >> dump >> locks >> drops >> inode &&
        family == kNetfilterFamily && port == out->port)
      holder = platformprocess::socket_holder(inode);
  }
  if (!holder && out->port > 0 && out->port <= 0x3fffffff &&
      ::access(("/proc/" + std::to_string(out->port)).c_str(), F_OK) == 0) {
    // The kernel gives a process's first netlink socket its process id as
    // its port: the best guess where its descriptors cannot be read.
    const pid_t pid = static_cast<pid_t>(out->port);
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string l; std::getline(status, l);)
      if (l.rfind("Uid:", 0) == 0) {
        std::istringstream words(l.substr(4));
        unsigned long uid = 0;
        if (words >> uid) holder = platformprocess::process_entry{pid, static_cast<uid_t>(uid),
                                                                 platformprocess::program_name(pid)};
      }
    out->by_port = holder.has_value();
  }
  if (holder) {
    out->pid = holder->pid;
    out->uid = holder->uid;
    out->name = holder->name;
  }
  return out;
}

}  // namespace platformsocketowners
