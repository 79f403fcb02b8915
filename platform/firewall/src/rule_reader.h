// What the rule set holds of ours, read no further than a change or a check
// needs: with the nf_tables front end, the chains of the owners asked for,
// chain by chain from the kernel (nft_reader.h), so that others' rules cost
// nothing; with the legacy one, whose kernel interface hands out whole
// tables, the tables we use through iptables-save. The last reading (or
// what the last change made of it) is kept for the next change.
#pragma once

#include "iptables_rules.h"

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace platformfirewall {

// One reading and how far it goes: every chain of ours, or the chains of
// some owners; `saved` when it is iptables-save's (the tables whole, the
// hooks' rules with them).
struct reading {
  xt::listing_t listing;
  bool whole = false;
  std::set<xt::owner_t> owners;
  bool saved = false;
  bool covers(const std::map<xt::owner_t, std::vector<divert_rule>>& wanted) const;
};

class rule_reader {
 public:
  // `save` gives iptables-save's output, `is_nf_tables` whether the front
  // end is the nf_tables one (asked once); both raise firewall_error.
  // `limit_ms` tells how long a reading may take.
  rule_reader(std::string base, std::function<int()> limit_ms, std::function<std::string()> save,
              std::function<bool()> is_nf_tables);

  bool nf_tables();
  // The whole rule set of the tables we use (also every chain of an older
  // layout of ours).
  reading whole();
  // The chains of `wanted`; the whole rule set where a chain is not
  // entered exactly once by the kernel's count (where from, or whether at
  // all, needs the hooks read).
  reading owners(const std::set<xt::owner_t>& wanted);
  // Every owner's chains.
  reading everyones();
  // Every owner's chain of the security table (whose connection rule names
  // the owner's queue) with that table's shared chains, the users' chain
  // counted, not read; as `owners` where a chain is not entered once. Not
  // kept as the last reading.
  reading queue_chains();
  // What a start's choice of queue reads (firewall::list_queue_rules):
  // with nf_tables the owners' connection rules, read without a listing
  // where that holds (nft::read_connection_rules), else the rules
  // queue_chains holds.
  std::vector<divert_rule> queue_rules();
  // Every chain of ours for a removal: with nf_tables found by name and
  // read chain by chain, the kernel's count of references taken for the
  // jumps from their hooks as it is (a removal built on a count that is off
  // fails whole and is made again); `strays` tells of a chain of ours that
  // is not of this layout (where it is entered from needs the whole rule
  // set read). The legacy front end: the whole rule set.
  reading chains_of_ours(bool& strays);
  // Whether any chain of ours is left, of any layout.
  bool any_chain_of_ours();

  // The last reading, until forgotten.
  const std::optional<reading>& last() const { return last_; }
  void remember(reading r) { last_ = std::move(r); }
  void forget() { last_.reset(); }

 private:
  // The chains every owner's are entered through (read with theirs).
  std::vector<xt::chain_ref> shared() const;

  std::string base_;
  std::function<int()> limit_ms_;
  std::function<std::string()> save_;
  std::function<bool()> is_nf_tables_;
  std::optional<bool> nf_tables_;
  std::optional<reading> last_;
};

}  // namespace platformfirewall
