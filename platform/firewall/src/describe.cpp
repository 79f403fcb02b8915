// The rule constructors, their canonical text, and the firewall's calls
// built on its basic ones.
#include <platformfirewall/firewall.h>

#include "iptables_rules.h"

#include <algorithm>
#include <set>
#include <string>
#include <tuple>

namespace platformfirewall {

namespace {

// Sets only the fields every kind shares; port, port_last and address keep divert_rule's member
// defaults unless a caller below overwrites them for its kind.
divert_rule base(rule_kind kind, std::uint16_t number, std::uint32_t uid, std::uint16_t queue) {
  divert_rule r;
  r.kind = kind;
  r.number = number;
  r.uid = uid;
  r.divert_port = queue;
  return r;
}

}  // namespace

// Compares number, then uid, then divert_port, kind, port, port_last and address, so sorted rules
// group by rule number and then by owner.
bool divert_rule::operator<(const divert_rule& o) const {
  return std::tie(number, uid, divert_port, kind, port, port_last, address) <
         std::tie(o.number, o.uid, o.divert_port, o.kind, o.port, o.port_last, o.address);
}

divert_rule opening_rule(std::uint16_t number, std::uint32_t uid, std::uint16_t queue, std::uint16_t mail_port,
                         std::uint16_t last_port) {
  divert_rule r = base(rule_kind::opening, number, uid, queue);
  r.port = mail_port;
  // A last port below the first collapses to a single port: opening_rule(n, u, q, 25, 0) gives the
  // range 25-25.
  r.port_last = last_port > mail_port ? last_port : mail_port;
  return r;
}

divert_rule connection_rule(std::uint16_t number, std::uint32_t uid, std::uint16_t queue) {
  return base(rule_kind::connection, number, uid, queue);
}

divert_rule engine_rule(std::uint16_t number, std::uint32_t uid, std::uint16_t queue, std::uint32_t address,
                        std::uint16_t engine_port) {
  divert_rule r = base(rule_kind::engine, number, uid, queue);
  r.address = address;
  r.port = engine_port;
  return r;
}

// Sorts and drops duplicate ports, then merges each run of consecutive ports into one ranged rule.
// For {587, 25, 26, 25, 27} that is {25, 26, 27, 587}, giving rules 25-27 and 587-587. An empty
// list gives no rules.
std::vector<divert_rule> opening_rules(std::uint16_t number, std::uint32_t uid, std::uint16_t queue,
                                       std::vector<std::uint16_t> ports) {
  std::sort(ports.begin(), ports.end());
  ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
  std::vector<divert_rule> rules;
  // j advances while the next port is one above the current one. The sum is done in int, so a run
  // ending at 65535 cannot wrap around.
  for (std::size_t i = 0; i < ports.size();) {
    std::size_t j = i;
    while (j + 1 < ports.size() && ports[j + 1] == ports[j] + 1) ++j;
    rules.push_back(opening_rule(number, uid, queue, ports[i], ports[j]));
    i = j + 1;
  }
  return rules;
}

std::vector<divert_rule> diversion_rules(std::uint16_t number, std::uint32_t uid, std::uint16_t queue,
                                         const std::vector<std::uint16_t>& ports, const engine_ports& engines) {
  // The connection rule always comes first, then the merged opening rules, then one engine rule
  // per entry of engines.
  std::vector<divert_rule> rules{connection_rule(number, uid, queue)};
  for (const divert_rule& r : opening_rules(number, uid, queue, ports)) rules.push_back(r);
  for (const auto& [address, port] : engines) rules.push_back(engine_rule(number, uid, queue, address, port));
  return rules;
}

std::vector<divert_rule> refusal_rules(std::uint16_t number, std::uint32_t uid, std::vector<std::uint16_t> ports) {
  // Built as opening rules with queue 0 and then relabelled, so refusals share the same run
  // merging and carry a divert_port of 0.
  std::vector<divert_rule> rules = opening_rules(number, uid, 0, std::move(ports));
  for (divert_rule& r : rules) r.kind = rule_kind::refusal;
  return rules;
}

// The uid ceiling is enforced only when rules is non-empty, so an empty set (clearing an owner)
// passes for any uid. Every rule must carry exactly this number and uid, and one number may hold
// refusals or other kinds, never both.
void xt::check_set(std::uint16_t number, std::uint32_t uid, const std::vector<divert_rule>& rules) {
  if (uid > MAX_RULE_UID && !rules.empty())
    throw firewall_error("uid " + std::to_string(uid) + " is above " + std::to_string(MAX_RULE_UID) +
                         ", the highest the firewall's rules can match");
  bool refusals = false, others = false;
  for (const divert_rule& r : rules) {
    if (r.number != number || r.uid != uid) throw firewall_error("a rule of another number or owner: " + describe(r));
    (r.kind == rule_kind::refusal ? refusals : others) = true;
  }
  if (refusals && others)
    throw firewall_error("refusals and divert rules under one rule number: " + std::to_string(number));
}

// Refusal text omits the divert port. A refusal for number 5, uid 1000, ports 25-27 reads "5
// refuse uid 1000 opening to ports 25-27"; a single port reads "opening to port 25".
std::string describe(const divert_rule& r) {
  if (r.kind == rule_kind::refusal) {
    const std::string text = std::to_string(r.number) + " refuse uid " + std::to_string(r.uid) + " opening to port";
    if (r.port_last > r.port) return text + "s " + std::to_string(r.port) + "-" + std::to_string(r.port_last);
    return text + " " + std::to_string(r.port);
  }
  std::string text = std::to_string(r.number) + " divert " + std::to_string(r.divert_port) + " uid " +
                     std::to_string(r.uid) + " ";
  switch (r.kind) {
    case rule_kind::opening:
      if (r.port_last > r.port)
        return text + "opening to ports " + std::to_string(r.port) + "-" + std::to_string(r.port_last);
      return text + "opening to port " + std::to_string(r.port);
    case rule_kind::connection:
      return text + "connection marked " + std::to_string(r.uid);
    case rule_kind::engine:
      return text + "engine from " + xt::quad(r.address) + " port " + std::to_string(r.port);
    // Refusals returned above, so this case only completes the switch.
    case rule_kind::refusal:
      break;
  }
  return text;
}

// Collects the distinct owners under the number first, then clears each one's set exactly once
// with an empty list.
void firewall::delete_rules(std::uint16_t number) {
  std::set<std::uint32_t> owners;
  for (const divert_rule& r : list_rules())
    if (r.number == number) owners.insert(r.uid);
  for (const std::uint32_t uid : owners) set_rules_of(number, uid, {});
}

std::vector<divert_rule> firewall::list_rules_of(std::uint16_t number, std::uint32_t uid) {
  std::vector<divert_rule> out;
  for (const divert_rule& r : list_rules())
    if (r.number == number && r.uid == uid) out.push_back(r);
  return out;
}

void firewall::set_rules_of_each(const rule_sets& sets) {
  for (const auto& [owner, rules] : sets) set_rules_of(owner.number, owner.uid, rules);
}

// out[o] creates an empty entry per asked owner, so each owner appears in the result even with no
// rules. Rules of owners not asked for are dropped, and each owner's rules keep listing order.
rule_sets firewall::list_rules_of_each(const std::set<rule_owner>& owners) {
  rule_sets out;
  for (const rule_owner& o : owners) out[o];
  for (const divert_rule& r : list_rules()) {
    const auto it = out.find(rule_owner{r.number, r.uid});
    if (it != out.end()) it->second.push_back(r);
  }
  return out;
}

// Replaces the refusal set of each uid in ports; an empty list clears that uid's refusals. Uids
// absent from ports are left as they stand.
void firewall::set_refusals(const refused_ports& ports) {
  rule_sets sets;
  for (const auto& [uid, list] : ports) sets[rule_owner{kRefusalNumber, uid}] = refusal_rules(kRefusalNumber, uid, list);
  set_rules_of_each(sets);
}

// Expands each refusal range back into single ports, then sorts and deduplicates them per uid.
// Each asked uid appears, even with no ports.
refused_ports firewall::list_refusals(const std::set<std::uint32_t>& users) {
  std::set<rule_owner> owners;
  for (const std::uint32_t uid : users) owners.insert(rule_owner{kRefusalNumber, uid});
  refused_ports out;
  for (const auto& [owner, rules] : list_rules_of_each(owners)) {
    std::vector<std::uint16_t>& ports = out[owner.uid];
    for (const divert_rule& r : rules) {
      if (r.kind != rule_kind::refusal) continue;
      // p is unsigned so it can reach 65536 after 65535 and end the loop. std::max keeps a range
      // whose last port is below its first to a single port.
      for (unsigned p = r.port; p <= std::max(r.port, r.port_last); ++p) ports.push_back(static_cast<std::uint16_t>(p));
    }
    std::sort(ports.begin(), ports.end());
    ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
  }
  return out;
}

namespace {

std::vector<divert_rule> rules_of(firewall& f, std::uint16_t number, std::uint32_t uid) {
  std::vector<divert_rule> out;
  for (const divert_rule& r : f.list_rules())
    if (r.number == number && r.uid == uid) out.push_back(r);
  return out;
}

}  // namespace

// Reads the owner's whole set, appends the rule at the end, even if an equal one exists, and
// writes the set back whole.
void firewall::add_rule(const divert_rule& rule) {
  std::vector<divert_rule> rules = rules_of(*this, rule.number, rule.uid);
  rules.push_back(rule);
  set_rules_of(rule.number, rule.uid, rules);
}

// Removes only the last rule equal to the given one, so one copy of a duplicate remains. When none
// matches, nothing is written.
void firewall::delete_rule(const divert_rule& rule) {
  std::vector<divert_rule> rules = rules_of(*this, rule.number, rule.uid);
  const auto last = std::find(rules.rbegin(), rules.rend(), rule);
  if (last == rules.rend()) return;
  // std::next(last).base() is the forward iterator to the same element the reverse iterator points
  // at.
  rules.erase(std::next(last).base());
  set_rules_of(rule.number, rule.uid, rules);
}

}  // namespace platformfirewall
