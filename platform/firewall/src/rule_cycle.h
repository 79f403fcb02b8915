// The one rule cycle of both families: read what is in place of some
// owners, compare it with what is wanted, change what differs, remove
// everything of ours. IPv4 holds the diversions and refusals, IPv6 (where
// the host has it) the refusals alone; a change orders its commits so that
// no IPv4 diversion is ever in place without its IPv6 refusal, and takes
// back what it committed when a later commit fails.
#pragma once

#include "front_end.h"
#include "writers_lock.h"

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace platformfirewall {

class rule_cycle {
 public:
  // The system's iptables (find_iptables), whose ip6tables twin serves
  // IPv6; whether it is the nf_tables front end is asked once, on first
  // use. `run` runs every program (run_front_end).
  rule_cycle(std::string base, program_runner run);

  // What is in place of `owners` (every owner where null), in the order
  // list_rules gives.
  std::vector<divert_rule> in_place(const std::set<xt::owner_t>* owners, const deadline& by);
  // Each owner's connection rules (a start's choice of queue).
  std::vector<divert_rule> queue_rules(const deadline& by);
  // The owners of rule number `number` with a chain of ours in either
  // family.
  std::set<xt::owner_t> owners_of(std::uint16_t number, const deadline& by);
  // Makes each owner's rules those wanted, in both families, one restore
  // per family, built on the last reading where it covers them and no
  // other change of ours came since (changes of ours are made one at a
  // time, each waiting for those ahead while they make progress), and
  // reads them back: a change that fails (the rule set changed since its
  // reading) is taken back, and one that does not read back as wanted is
  // left, and either is made again from a fresh reading, kChangeTries
  // times in all. Raises firewall_error (the last failure),
  // firewall_timeout; what a failed restore committed is taken back.
  void change(const xt::rules_by_owner& wanted, const deadline& by);
  // Removes every chain of ours with every jump to it, IPv4 first.
  void remove_all(const deadline& by);

 private:
  struct step;
  bool has(xt::family f) const;
  front_end& end(xt::family f, const deadline& by);
  // A reading of `f` kept, with the count of changes it was made after.
  reading& keep(xt::family f, const std::function<reading()>& read);
  reading& read_owners(xt::family f, const std::set<xt::owner_t>& owners, bool fresh, const deadline& by);
  void change_once(const xt::rules_by_owner& wanted, bool fresh, const deadline& by);
  bool as_wanted(const xt::rules_by_owner& wanted, const deadline& by);
  void commit(const std::vector<step>& steps, const deadline& by);
  void remove_family(xt::family f, const deadline& by);

  xt::names names_;
  std::string iptables_;
  std::optional<bool> nf_tables_;
  std::string nft_;
  program_runner run_;
  std::array<std::unique_ptr<front_end>, 2> ends_;
  // Each family's last reading, with what the changes made since did to it.
  std::array<std::optional<reading>, 2> last_;
  writers_lock lock_;
  std::array<std::optional<std::uint64_t>, 2> seen_;
};

}  // namespace platformfirewall
