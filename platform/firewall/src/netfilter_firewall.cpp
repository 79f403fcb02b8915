// Divert rules in netfilter, through the iptables front end with the
// NFQUEUE target. The front end is started through the process layer by
// absolute path with an argument vector: no shell, no PATH look-up, a fixed
// environment and a clean process state, in a process that runs as root.
//
// Every change is one iptables-restore --noflush per family (see
// rule_cycle.h), which commits table by table with either front end: the
// text orders the tables so that no step between two lets a SYN past the
// refusals without its queue (restore_text). An owner's
// chains are written whole (a chain declared in the text is emptied
// first), so a change never needs to know the owner's old rules, and no
// other owner's chain or jump is named.
#include <platformfirewall/firewall.h>
#include <platformfirewall/tracking_request.h>

#include "rule_cycle.h"

namespace platformfirewall {

namespace {

class netfilter_firewall : public firewall {
 public:
  explicit netfilter_firewall(const std::string& base) : cycle_(base, run_front_end) {}

  std::vector<divert_rule> list_rules() override { return cycle_.in_place(nullptr, call()); }

  std::vector<divert_rule> list_queue_rules() override { return cycle_.queue_rules(call()); }

  std::vector<divert_rule> list_rules_of(std::uint16_t number, std::uint32_t uid) override {
    const std::set<xt::owner_t> owner = {{number, uid}};
    return cycle_.in_place(&owner, call());
  }

  void set_rules_of(std::uint16_t number, std::uint32_t uid, const std::vector<divert_rule>& rules) override {
    set_rules_of_each({{rule_owner{number, uid}, rules}});
  }

  void set_rules_of_each(const rule_sets& sets) override {
    xt::rules_by_owner wanted;
    for (const auto& [owner, rules] : sets) {
      xt::check_set(owner.number, owner.uid, rules);
      wanted[xt::owner_t{owner.number, owner.uid}] = rules;
    }
    if (!wanted.empty()) cycle_.change(wanted, call());
  }

  rule_sets list_rules_of_each(const std::set<rule_owner>& owners) override {
    std::set<xt::owner_t> whose;
    rule_sets out;
    for (const rule_owner& o : owners) {
      whose.insert(xt::owner_t{o.number, o.uid});
      out[o];
    }
    if (whose.empty()) return out;
    for (const divert_rule& r : cycle_.in_place(&whose, call())) out[rule_owner{r.number, r.uid}].push_back(r);
    return out;
  }

  void delete_rules(std::uint16_t number) override {
    const deadline by = call();
    xt::rules_by_owner none;
    for (const xt::owner_t& owner : cycle_.owners_of(number, by)) none[owner];
    if (!none.empty()) cycle_.change(none, by);
  }

  void remove_all() override { cycle_.remove_all(call()); }

  bool forget_connection(std::uint32_t source, std::uint16_t source_port, std::uint32_t destination,
                         std::uint16_t destination_port) override {
    return forget_tracked_tcp(source, source_port, destination, destination_port);
  }

 private:
  deadline call() const { return deadline(time_limit_ms(), abandoned_flag()); }

  rule_cycle cycle_;
};

}  // namespace

std::unique_ptr<firewall> make_netfilter_firewall(const std::string& base) {
  return std::make_unique<netfilter_firewall>(base);
}

}  // namespace platformfirewall
