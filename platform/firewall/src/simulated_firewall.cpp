// An in-memory rule set standing in for the kernel firewall in tests.
#include <platformfirewall/firewall.h>

#include <algorithm>

namespace platformfirewall {

std::vector<divert_rule> simulated_firewall::list_rules() {
  if (hang) throw firewall_timeout("firewall did not answer");
  if (fail_list) throw firewall_error("cannot read the rule set");
  ++lists;
  std::vector<divert_rule> sorted = rules;
  std::stable_sort(sorted.begin(), sorted.end(), [](const divert_rule& a, const divert_rule& b) {
    return a.number != b.number ? a.number < b.number : a.uid < b.uid;
  });
  return sorted;
}

void simulated_firewall::set_rules_of(std::uint16_t number, std::uint32_t uid,
                                      const std::vector<divert_rule>& wanted) {
  if (hang) throw firewall_timeout("firewall did not answer");
  if (fail_change) throw firewall_error("cannot change the rule set");
  for (const divert_rule& r : wanted)
    if (r.number != number || r.uid != uid) throw firewall_error("a rule of another number or owner");
  ++changes;
  if (drop_changes) return;
  rules.erase(std::remove_if(rules.begin(), rules.end(),
                             [&](const divert_rule& r) { return r.number == number && r.uid == uid; }),
              rules.end());
  rules.insert(rules.end(), wanted.begin(), wanted.end());
}

bool simulated_firewall::forget_connection(std::uint32_t source, std::uint16_t source_port, std::uint32_t destination,
                                           std::uint16_t destination_port) {
  forgotten.push_back({source, source_port, destination, destination_port});
  return true;
}

void simulated_firewall::remove_all() {
  if (hang) throw firewall_timeout("firewall did not answer");
  if (fail_change) throw firewall_error("cannot change the rule set");
  rules.clear();
}

}  // namespace platformfirewall
