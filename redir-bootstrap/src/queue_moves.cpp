// A user's queue taken by another program while the user's redirector was
// away: the user's rules still lead there, and a redirector of theirs
// would take the held queue for another of its own and refuse to start.
// The user gets a queue of their own again (choose_queue), and their
// rules move with them: the rules to the held queue go first (the
// refusal stays, so the user's mail is refused meanwhile), then the
// redirector makes them again on the new queue. The log names what holds
// the queue.
#include "user_record.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace redirbootstrap {

namespace {

// NETLINK_NETFILTER, the netlink family of the queues.
constexpr int kNetfilterFamily = 12;

// The first line of a small file of /proc, without its newline.
std::string first_line(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// The real uid of a process, from its status.
bool uid_of(pid_t pid, uid_t& uid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("Uid:", 0) == 0) {
      std::istringstream words(line.substr(4));
      unsigned long value = 0;
      if (!(words >> value)) return false;
      uid = static_cast<uid_t>(value);
      return true;
    }
  return false;
}

// The process with a descriptor of the socket `inode` (its descriptors
// are readable to root with the rights to trace it); 0 when none is seen.
pid_t socket_owner(unsigned long inode) {
  const std::string target = "socket:[" + std::to_string(inode) + "]";
  DIR* procs = ::opendir("/proc");
  if (procs == nullptr) return 0;
  pid_t found = 0;
  while (const dirent* p = found == 0 ? ::readdir(procs) : nullptr) {
    const pid_t pid = static_cast<pid_t>(std::atol(p->d_name));
    if (pid <= 0) continue;
    const std::string fds = "/proc/" + std::string(p->d_name) + "/fd";
    DIR* dir = ::opendir(fds.c_str());
    if (dir == nullptr) continue;
    while (const dirent* f = found == 0 ? ::readdir(dir) : nullptr) {
      char link[64] = {};
      const std::string path = fds + "/" + f->d_name;
      if (::readlink(path.c_str(), link, sizeof link - 1) > 0 && target == link) found = pid;
    }
    ::closedir(dir);
  }
  ::closedir(procs);
  return found;
}

}  // namespace

std::string queue_holder::describe() const {
  if (pid == 0)
    return "a program whose netlink port is " + std::to_string(port) + " (no process of this network seen with it)";
  return (name.empty() ? "a program" : name) + " (pid " + std::to_string(pid) + ", uid " + std::to_string(uid) +
         (by_port ? ", by its netlink port" : "") + ")";
}

std::optional<queue_holder> find_queue_holder(std::uint16_t queue) {
  // "queue port waiting copy-mode copy-range dropped user-dropped id 1"
  std::ifstream queues("/proc/thread-self/net/netfilter/nfnetlink_queue");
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
  while (out->pid == 0 && std::getline(sockets, line)) {
    std::istringstream words(line);
    std::string sk, groups, rmem, wmem, dump, locks, drops;
    long family = -1;
    unsigned long port = 0, inode = 0;
    if (words >> sk >> family >> port >> groups >> rmem >> wmem >> dump >> locks >> drops >> inode &&
        family == kNetfilterFamily && port == out->port)
      out->pid = socket_owner(inode);
  }
  if (out->pid == 0 && out->port > 0 && out->port <= 0x3fffffff &&
      ::access(("/proc/" + std::to_string(out->port)).c_str(), F_OK) == 0) {
    // The kernel gives a process's first netlink socket its process id as
    // its port: the best guess where its descriptors cannot be read.
    out->pid = static_cast<pid_t>(out->port);
    out->by_port = true;
  }
  if (out->pid != 0) {
    out->name = first_line("/proc/" + std::to_string(out->pid) + "/comm");
    if (!uid_of(out->pid, out->uid)) out->pid = 0;
  }
  return out;
}

bool move_pending(const context& c, uid_t uid, user_record& r, std::uint16_t before) {
  queue_move& m = r.move;
  collect_move(c, r);
  if (m.under_way) return true;
  if (!r.firewall.rules_may_exist) return false;
  std::set<std::uint16_t> left = r.kept_queues;
  if (before != 0) left.insert(before);
  if (m.from != 0) left.insert(m.from);  // a move that failed
  left.erase(r.queue);
  const std::set<std::uint16_t> held = left.empty() ? std::set<std::uint16_t>() : c.s.held_queues();
  std::uint16_t taken = 0;
  for (const std::uint16_t q : left)
    if (held.count(q) != 0) taken = q;
  if (taken == 0) return false;
  const std::optional<queue_holder> holder = c.s.queue_holder_of(taken);
  // Another redirector of ours for the user (one left to end on its own):
  // the new one says so and is not started; the rules stay with it.
  if (holder && holder->pid != 0 && holder->uid == 0 && holder->name == "quorlix-redir") return false;
  const std::string who = holder ? holder->describe() : "another program";
  m.from = taken;
  c.log.write("queue " + std::to_string(taken) + ", to which the rules of " + r.name + " lead, is held by " + who +
              ": " + r.name + " gets queue " + std::to_string(r.queue) +
              " and the rules move with them; " +
              (r.firewall.refused.empty() ? "no refusal of their mail connections is in place meanwhile"
                                          : "their new mail connections are refused meanwhile"));
  const auto remove_rules = c.s.firewall.remove_rules;
  const int number = c.s.rule_number;
  try {
    m.under_way = c.s.run_apart([remove_rules, number, uid] {
      remove_rules(number, uid);
      return std::string();
    });
  } catch (const std::exception& e) {
    c.log.write("the rules of " + r.name + " cannot move from queue " + std::to_string(taken) + " yet: " + e.what());
    r.redirector.restart_at = clock::now() + c.s.restart_pause;
    return true;
  }
  collect_move(c, r);
  return static_cast<bool>(m.under_way) || r.firewall.rules_may_exist;
}

void collect_move(const context& c, user_record& r) {
  queue_move& m = r.move;
  if (!m.under_way || !m.under_way->ended()) return;
  const bool succeeded = m.under_way->succeeded();
  const std::string answer = m.under_way->answer();
  m.under_way.reset();
  if (!succeeded) {
    c.log.write("the rules of " + r.name + " cannot move from queue " + std::to_string(m.from) + " yet: " + answer +
                " (tried again at its redirector's next start)");
    r.redirector.restart_at = clock::now() + c.s.restart_pause;
    return;
  }
  // Nothing of the user's leads anywhere now but the refusal: the next
  // redirector makes the rules on the user's new queue.
  r.firewall.rules_may_exist = false;
  r.firewall.diverted.reset();
  r.kept_queues.clear();
  m.from = 0;
}

}  // namespace redirbootstrap
