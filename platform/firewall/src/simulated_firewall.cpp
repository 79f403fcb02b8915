// An in-memory rule set standing in for the kernel firewall in tests.
#include <platformfirewall/firewall.h>

#include "iptables_rules.h"

#include <algorithm>

namespace platformfirewall {

// A call that hangs: always with `hang`, else while hang_calls lasts.
void simulated_firewall::hang_if() {
  // Each call records the time limit in force before it decides whether to hang, so a test can
  // read the limits of calls that timed out as well as those that answered.
  call_limits.push_back(time_limit_ms());
  // hang_calls goes down only while it is above zero, and `left` keeps the value from before this
  // call took one. For example, hang_calls of 2 makes the next two calls throw and the third go
  // through.
  int left = hang_calls.load();
  while (left > 0 && !hang_calls.compare_exchange_weak(left, left - 1)) {
  }
  if (hang || left > 0) throw firewall_timeout("firewall did not answer");
}

std::vector<divert_rule> simulated_firewall::list_rules() {
  hang_if();
  if (fail_list) throw firewall_error("cannot read the rule set");
  // Only reads that got past the hang and the failure are counted.
  ++lists;
  std::vector<divert_rule> sorted = rules;
  // The sort is stable, so rules of one owner (same number and uid) keep the order in which they
  // were set.
  std::stable_sort(sorted.begin(), sorted.end(), [](const divert_rule& a, const divert_rule& b) {
    return a.number != b.number ? a.number < b.number : a.uid < b.uid;
  });
  return sorted;
}

void simulated_firewall::set_rules_of(std::uint16_t number, std::uint32_t uid,
                                      const std::vector<divert_rule>& wanted) {
  set_rules_of_each({{rule_owner{number, uid}, wanted}});
}

void simulated_firewall::set_rules_of_each(const rule_sets& sets) {
  hang_if();
  if (fail_change) throw firewall_error("cannot change the rule set");
  // Every set is checked before anything changes, so one bad set leaves all owners as they were. A
  // refused uid is only rejected when rules are wanted for it, so emptying its rules still works.
  for (const auto& [owner, wanted] : sets) {
    xt::check_set(owner.number, owner.uid, wanted);
    if (!wanted.empty() && refused_owners.count(owner.uid) != 0)
      throw firewall_error("iptables-restore: Bad value for --uid-owner " + std::to_string(owner.uid));
  }
  // This counts once per call, before any attempt, so a call that ends in firewall_not_in_place is
  // counted too.
  ++changes;
  // As the real firewall does: the change is read back, and made again
  // when it is not in place.
  for (int attempt = 0; attempt < kChangeTries; ++attempt) {
    // Each attempt uses up one of lose_changes, and drop_changes loses every attempt. For example,
    // lose_changes of 1 loses only the first attempt.
    int lose = lose_changes.load();
    while (lose > 0 && !lose_changes.compare_exchange_weak(lose, lose - 1)) {
    }
    if (lose > 0 || drop_changes) continue;
    for (const auto& set : sets) {
      const rule_owner& o = set.first;
      // The owner's rules are replaced as a whole: all with its number and uid go, then `wanted`
      // is appended, so an empty `wanted` removes the owner.
      rules.erase(std::remove_if(rules.begin(), rules.end(),
                                 [&](const divert_rule& r) { return r.number == o.number && r.uid == o.uid; }),
                  rules.end());
      rules.insert(rules.end(), set.second.begin(), set.second.end());
    }
    return;
  }
  // This is reached only when every attempt was lost.
  throw firewall_not_in_place("the rules were not in place when read back");
}

std::vector<divert_rule> simulated_firewall::list_queue_rules() {
  // This is counted before list_rules, so it counts even when that call hangs or fails.
  ++queue_lists;
  return list_rules();
}

std::vector<divert_rule> simulated_firewall::list_rules_of(std::uint16_t number, std::uint32_t uid) {
  std::vector<divert_rule> out;
  // The rules are read through list_rules, so hangs, failures and the count of lists apply here
  // too.
  for (const divert_rule& r : list_rules())
    if (r.number == number && r.uid == uid) out.push_back(r);
  return out;
}

bool simulated_firewall::forget_connection(std::uint32_t source, std::uint16_t source_port, std::uint32_t destination,
                                           std::uint16_t destination_port) {
  forgotten.push_back({source, source_port, destination, destination_port});
  // The connection is always reported as forgotten.
  return true;
}

void simulated_firewall::remove_all() {
  // This honours hang and fail_change but is not counted in `changes`.
  hang_if();
  if (fail_change) throw firewall_error("cannot change the rule set");
  rules.clear();
}

}  // namespace platformfirewall

namespace platformfirewall {

simulated_firewall::fate simulated_firewall::opening_fate(std::uint32_t uid, std::uint16_t port,
                                                          std::uint16_t* queue) const {
  fate out = fate::passes;
  for (const divert_rule& r : rules) {
    // Port ranges are inclusive at both ends.
    if (r.uid != uid || port < r.port || port > r.port_last) continue;
    // The first opening rule that covers the port wins, even after a refusal. For example, a
    // refusal of 25 followed by an opening of 1–100 diverts port 25.
    if (r.kind == rule_kind::opening) {
      if (queue != nullptr) *queue = r.divert_port;
      return fate::diverted;
    }
    if (r.kind == rule_kind::refusal) out = fate::refused;
  }
  return out;
}

}  // namespace platformfirewall
