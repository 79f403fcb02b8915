// What a user's copy holds: the user's redirector keys, read as the
// redirector reads them, and the queue the bootstrap gives a user whose
// configuration names none.
#include "user_record.h"

#include <divertHijacker/config.h>
#include <divertHijacker/log.h>
#include <platformlog/line_queue.h>

#include <fstream>
#include <sstream>

namespace redirbootstrap {

namespace {

// Holds the redirector's log lines while its reader runs here: what it
// would say of a bad value, the redirector says itself when it reads the
// copy.
class quiet_reader {
 public:
  quiet_reader() { redir::log_to(&lines_); }
  ~quiet_reader() { redir::log_to(nullptr); }
  quiet_reader(const quiet_reader&) = delete;
  quiet_reader& operator=(const quiet_reader&) = delete;

 private:
  platformlog::RecordingLineWriter lines_;
};

}  // namespace

bool read_ports(const std::string& lines, std::vector<std::uint16_t>& ports, std::vector<std::uint16_t>& queues) {
  redir::redirector_config read;
  int result;
  {
    const quiet_reader quiet;
    result = redir::read_config_text(lines, read);
  }
  ports = read.hijack_ports;
  queues = read.divert_ports;
  return result == 0;
}

std::string copy_text(const user_record& r) {
  if (r.queue == 0) return r.lines;
  return r.lines + "LSP_OSX_PORTS_TO_LISTEN=" + std::to_string(r.queue) + "\n";
}

bool choose_queue(const context& c, const user_map& users, const std::set<std::uint16_t>& other_queues, uid_t uid,
                  user_record& r) {
  if (!r.own_queues.empty()) {
    r.queue = 0;
    return true;
  }
  // Every queue another user's rules or lines may name: their connections
  // wait there while their redirector is away, and must never meet ours.
  std::set<std::uint16_t> taken = other_queues;
  for (const auto& [other, o] : users) {
    if (other == uid) continue;
    if (o.queue != 0) taken.insert(o.queue);
    taken.insert(o.kept_queues.begin(), o.kept_queues.end());
    if (o.stand == standing::served) taken.insert(o.own_queues.begin(), o.own_queues.end());
  }
  const std::set<std::uint16_t> held = c.s.held_queues();
  const auto usable = [&](std::uint16_t q) {
    return q >= c.s.queues.first && q <= c.s.queues.last && taken.count(q) == 0 && held.count(q) == 0;
  };
  // The user's own first, so that the connections waiting there are served.
  if (r.queue != 0 && usable(r.queue)) return true;
  for (const std::uint16_t q : r.kept_queues)
    if (usable(q)) {
      r.queue = q;
      return true;
    }
  for (unsigned q = c.s.queues.first; q <= c.s.queues.last; ++q)
    if (usable(static_cast<std::uint16_t>(q))) {
      r.queue = static_cast<std::uint16_t>(q);
      return true;
    }
  return false;
}

std::set<std::uint16_t> queues_held() {
  // One line per queue a socket is bound to, its number first.
  std::ifstream in("/proc/net/netfilter/nfnetlink_queue");
  std::set<std::uint16_t> out;
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    unsigned long queue = 0;
    if (words >> queue && queue <= 65535) out.insert(static_cast<std::uint16_t>(queue));
  }
  return out;
}

}  // namespace redirbootstrap
