// What a user's copy holds: the user's redirector keys, read with the
// redirector's own rules (redirsettings), and the queue the bootstrap gives
// a user whose configuration names none.
#include "user_record.h"

#include <redirsettings/settings.h>

#include <arpa/inet.h>


namespace redirbootstrap {

bool take_ports(const context& c, user_record& r) {
  redirsettings::redirector_config read;
  redirsettings::refusal refused;
  const bool readable = redirsettings::read_config_text(r.lines, read, redirsettings::no_messages(), &refused) == 0;
  // Lines that cannot be read leave the queues as they were: a running
  // redirector keeps its own, and no other user may take them meanwhile.
  if (readable) r.own_queues = read.divert_ports;
  if (readable && !read.hijack_ports.empty()) {
    r.ports = r.read_ports = read.hijack_ports;
    return true;
  }
  // The user's own mistake never sends their mail out unprotected: the
  // refusal stays on the ports last read, or takes the product's own.
  const bool last = !r.read_ports.empty();
  r.ports = last ? r.read_ports : redirsettings::default_hijack_ports();
  c.log.write("the configuration of " + r.name + " cannot be used by its redirector (" +
              (readable ? std::string("it names no mail port, LSP_PORTS") : redirsettings::describe(refused)) +
              "): until it changes, its new mail connections are refused on ports " +
              redirsettings::port_list_text(r.ports) +
              (last ? " (the last it could be read with)" : " (those diverted by default)"));
  return false;
}

std::optional<diversion> redirector_start(const user_record& r) {
  redirsettings::redirector_config read;
  // As the redirector checks them (status 2 otherwise).
  if (redirsettings::read_config_text(r.lines, read, redirsettings::no_messages()) != 0 ||
      read.hijack_ports.empty() || read.engine_port == 0)
    return std::nullopt;
  in_addr engine{};
  const bool quad = ::inet_aton(read.engine_host.c_str(), &engine) != 0;
  return diversion{r.queue, read.hijack_ports, quad ? ntohl(engine.s_addr) : 0};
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

}  // namespace redirbootstrap
