// The rule constructors, their canonical text, and the firewall's default
// removals built on its three basic calls.
#include <platformfirewall/firewall.h>

#include <iterator>
#include <string>

namespace platformfirewall {

namespace {

std::string quad(std::uint32_t a) {
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xff) + "." +
         std::to_string((a >> 8) & 0xff) + "." + std::to_string(a & 0xff);
}

divert_rule base(rule_kind kind, std::uint16_t number, std::uint32_t uid, std::uint16_t queue) {
  divert_rule r;
  r.kind = kind;
  r.number = number;
  r.uid = uid;
  r.divert_port = queue;
  return r;
}

}  // namespace

divert_rule opening_rule(std::uint16_t number, std::uint32_t uid, std::uint16_t queue, std::uint16_t mail_port) {
  divert_rule r = base(rule_kind::opening, number, uid, queue);
  r.port = mail_port;
  return r;
}

divert_rule connection_rule(std::uint16_t number, std::uint32_t uid, std::uint16_t queue,
                            std::uint16_t marked_queue) {
  divert_rule r = base(rule_kind::connection, number, uid, queue);
  r.marked_queue = marked_queue;
  return r;
}

divert_rule engine_rule(std::uint16_t number, std::uint32_t uid, std::uint16_t queue, std::uint32_t address,
                        std::uint16_t engine_port) {
  divert_rule r = base(rule_kind::engine, number, uid, queue);
  r.address = address;
  r.port = engine_port;
  return r;
}

std::string describe(const divert_rule& r) {
  std::string text = std::to_string(r.number) + " divert " + std::to_string(r.divert_port) + " uid " +
                     std::to_string(r.uid) + " ";
  switch (r.kind) {
    case rule_kind::opening:
      return text + "opening to port " + std::to_string(r.port);
    case rule_kind::connection:
      return text + "connection marked by " + std::to_string(r.marked_queue);
    case rule_kind::engine:
      return text + "engine from " + quad(r.address) + " port " + std::to_string(r.port);
  }
  return text;
}

void firewall::delete_rule(const divert_rule& rule) {
  std::vector<divert_rule> same_number;
  for (const divert_rule& r : list_rules())
    if (r.number == rule.number) same_number.push_back(r);
  for (auto r = same_number.rbegin(); r != same_number.rend(); ++r) {
    if (*r == rule) {
      same_number.erase(std::next(r).base());
      delete_rules(rule.number);
      for (const divert_rule& keep : same_number) add_rule(keep);
      return;
    }
  }
}

void firewall::delete_rules_of(std::uint16_t number, std::uint32_t uid) {
  const std::vector<divert_rule> rules = list_rules();
  for (auto r = rules.rbegin(); r != rules.rend(); ++r)
    if (r->number == number && r->uid == uid) delete_rule(*r);
}

}  // namespace platformfirewall
