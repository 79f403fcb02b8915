// An in-memory rule set standing in for the kernel firewall in tests.
#include <platformfirewall/firewall.h>

#include <algorithm>

namespace platformfirewall {

std::vector<divert_rule> simulated_firewall::list_rules() {
  if (hang) throw firewall_timeout("firewall did not answer");
  if (fail_list) throw firewall_error("cannot read the rule set");
  ++lists;
  std::vector<divert_rule> sorted = rules;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const divert_rule& a, const divert_rule& b) { return a.number < b.number; });
  return sorted;
}

void simulated_firewall::add_rule(const divert_rule& rule) {
  if (hang) throw firewall_timeout("firewall did not answer");
  if (fail_add) throw firewall_error("cannot add the rule");
  ++adds;
  if (!drop_adds) rules.push_back(rule);
}

void simulated_firewall::delete_rules(std::uint16_t number) {
  if (hang) throw firewall_timeout("firewall did not answer");
  rules.erase(std::remove_if(rules.begin(), rules.end(),
                             [number](const divert_rule& r) { return r.number == number; }),
              rules.end());
}

void simulated_firewall::delete_rule(const divert_rule& rule) {
  if (hang) throw firewall_timeout("firewall did not answer");
  for (auto r = rules.rbegin(); r != rules.rend(); ++r) {
    if (*r == rule) {
      rules.erase(std::next(r).base());
      return;
    }
  }
}

}  // namespace platformfirewall
