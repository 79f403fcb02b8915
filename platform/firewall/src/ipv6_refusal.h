// The IPv6 side of the divert rules. Only IPv4 connections are diverted
// (the connection table and the engine's hijack request carry IPv4
// addresses), so a served user's opening SYNs over IPv6 to the diverted
// ports are refused with a reset instead: the mail program gives up on the
// IPv6 address at once and tries the server's IPv4 address, which is
// diverted. Nothing of a user's mail leaves over IPv6 unprotected.
//
// Each owner's refusals live in a chain of their own in the IPv6 filter
// table (REJECT is allowed nowhere else), "<base>-<number>-<uid>-6",
// entered once from the table's users' chain, only while it holds rules;
// OUTPUT enters the shared guard for TCP, the guard the users' chain only
// for an opening SYN to an owner's ports (iptables_rules.h), so that other
// IPv6 traffic walks no owner's chain. Its rules are
// the owner's opening rules in IPv6 form (the same ports, to another host,
// of the owner's sockets), each with the comment of the opening rules it
// stands for. They are read, written, checked and removed with the IPv4
// rules (netfilter_firewall.cpp): an opening rule is in place only with its
// refusal.
#pragma once

#include "iptables_rules.h"

#include <platformprocess/process.h>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace platformfirewall {

// Each owner's rules, as read or wanted.
using rules_by_owner = std::map<xt::owner_t, std::vector<divert_rule>>;

// Takes out of `rules` the opening rules that `refused` (each owner's
// opening rules refused over IPv6) does not hold: without its refusal, an
// opening rule is not in place.
void drop_unrefused(std::vector<divert_rule>& rules, const rules_by_owner& refused);

class ipv6_refusal {
 public:
  // Runs a program (path, arguments, standard input); raises
  // firewall_error, firewall_timeout when it does not answer in time.
  using runner = std::function<platformprocess::exit_status(const std::string&, const std::vector<std::string>&,
                                                            const std::optional<std::string>&)>;
  // `limit_ms`: how long a reading may take; `iptables`: the IPv4 front
  // end's path ("" when there is none), whose ip6tables twin is used;
  // `nf_tables`: whether it is the nf_tables one (raises firewall_error);
  // `nft`: the nft program's path, or "".
  ipv6_refusal(std::string base, std::function<int()> limit_ms, const std::string& iptables,
               std::function<bool()> nf_tables, std::string nft, runner run);

  // Whether this host (its network namespace) has IPv6 at all: without it
  // nothing is refused, read or written.
  bool needed() const;
  // The opening rules each of `owners` has refused now (an owner with none
  // is left out). Raises firewall_error.
  rules_by_owner refused(const std::set<xt::owner_t>& owners);
  // The same of every owner with a chain of ours.
  rules_by_owner refused_everyones();
  // Makes each owner's refusals those of its opening rules in `wanted`
  // (none: no chain, no jump), in one ip6tables-restore; nothing is run
  // where they are known to be so already. Raises firewall_error.
  void set(const rules_by_owner& wanted);
  // The owners with a chain of ours. Raises firewall_error.
  std::set<xt::owner_t> owners();
  // Removes every chain of ours in the IPv6 filter table (any name
  // beginning with "<base>-") with every jump to it, reading no more than
  // where ours are (as the IPv4 removal), and returns only once none is
  // left. Raises firewall_error.
  void remove_all();

 private:
  xt::chain_ref chain_of(const xt::owner_t& owner) const;
  const std::string& front_end() const;
  // The chains of `owners` (with nf_tables chain by chain; the whole table
  // where a chain is not entered exactly once, and with the legacy one).
  xt::listing_t read(const std::set<xt::owner_t>& owners);
  xt::listing_t whole();
  // The owners whose chains the table holds, by name (nf_tables);
  // `strays` tells of a chain named as ours that is not of this layout.
  std::set<xt::owner_t> chains_by_name(bool& strays);
  // The restore text that removes every chain of ours, from only our
  // chains on the first try (nf_tables), else from the whole table.
  std::string removal_text(bool first_try);
  bool any_chain_of_ours();
  // What `listing` holds refused of `owners`; remembered as known.
  rules_by_owner refused_in(const xt::listing_t& listing, const std::set<xt::owner_t>& owners);
  void set_once(const rules_by_owner& wanted);
  // With nf_tables, an IPv6 filter table with nothing left in it goes too.
  void drop_empty_table();

  std::string base_;
  std::function<int()> limit_ms_;
  std::string program_;
  std::function<bool()> nf_tables_;
  std::string nft_;
  runner run_;
  // Each owner's refused opening rules as last read or written, sorted.
  rules_by_owner known_;
};

}  // namespace platformfirewall
