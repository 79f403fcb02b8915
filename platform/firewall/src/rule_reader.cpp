// Readings of the rule set, as far as they need to go.
#include "rule_reader.h"

#include "nft_reader.h"

#include <algorithm>

namespace platformfirewall {

namespace {

const char* const kTables[] = {"raw", "security", "mangle"};

}  // namespace

bool reading::covers(const std::map<xt::owner_t, std::vector<divert_rule>>& wanted) const {
  if (whole) return true;
  for (const auto& [owner, rules] : wanted)
    if (owners.count(owner) == 0) return false;
  return true;
}

rule_reader::rule_reader(std::string base, std::function<int()> limit_ms, std::function<std::string()> save,
                         std::function<bool()> is_nf_tables)
    : base_(std::move(base)),
      limit_ms_(std::move(limit_ms)),
      save_(std::move(save)),
      is_nf_tables_(std::move(is_nf_tables)) {}

bool rule_reader::nf_tables() {
  if (!nf_tables_) nf_tables_ = is_nf_tables_();
  return *nf_tables_;
}

reading rule_reader::whole() {
  reading r{xt::read_listing(base_, save_()), true, {}, true};
  last_ = r;
  return r;
}

reading rule_reader::owners(const std::set<xt::owner_t>& wanted) {
  if (!nf_tables()) return whole();
  std::vector<xt::chain_ref> chains = shared();
  for (const xt::owner_t& owner : wanted)
    for (const xt::chain_ref& c : xt::owner_chains(base_, owner).all()) chains.push_back(c);
  reading r{{}, false, wanted};
  // The users' chains hold a jump per owner: their rules are counted, not
  // read, but where the count leaves so few that the change may empty one,
  // it is read (the count is only a hint).
  std::set<std::string> counted;
  for (const char* table : kTables) counted.insert(xt::shared_chains(base_, table).users.name);
  nft::read_chains(chains, r.listing, limit_ms_(), nft::family::ipv4, counted);
  std::vector<xt::chain_ref> few;
  for (const char* table : kTables) xt::settle_counted(r.listing, xt::shared_chains(base_, table), wanted.size(), few);
  nft::read_chains(few, r.listing, limit_ms_());
  // A users' chain is entered by as many guard rules as there are.
  for (const auto& [where, count] : r.listing.jumps)
    if (count != 1 && !xt::is_shared_chain(base_, std::get<1>(where))) return whole();
  last_ = r;
  return r;
}

reading rule_reader::everyones() {
  if (!nf_tables()) return whole();
  std::set<xt::owner_t> found;
  for (const char* table : kTables)
    for (const std::string& name : nft::summarize_table(table, false, limit_ms_()).chains) {
      xt::owner_t owner;
      char which = 0;
      if (xt::parse_chain_name(base_, name, owner, which)) found.insert(owner);
    }
  reading r = owners(found);
  r.whole = true;
  last_ = r;
  return r;
}

reading rule_reader::queue_chains() {
  if (!nf_tables()) return whole();
  const xt::shared_chains s(base_, "security");
  std::vector<xt::chain_ref> chains = {s.guard, s.users};
  reading r;
  // One dump tells the chains and their references: each chain's rules are
  // asked for alone.
  const nft::table_summary table = nft::summarize_table(s.guard.table, false, limit_ms_());
  for (const std::string& name : table.chains) {
    xt::owner_t owner;
    char which = 0;
    if (!xt::parse_chain_name(base_, name, owner, which) || which != 'o') continue;
    // A name parses only in its one written form: it is the owner's chain.
    chains.push_back({s.guard.table, name, s.users.name});
    r.owners.insert(owner);
  }
  // Others' rules (those of chains not of ours, whose references are
  // counted in the dump too) are read with the table only where they are
  // few beside our chains: a start among many users then asks once, and
  // one among many rules of others no more than for its chains.
  long others = 0;
  for (const auto& [name, use] : table.uses)
    if (name.compare(0, base_.size() + 1, base_ + "-") != 0) others += use;
  if (nft::one_dump_pays(others, chains.size()))
    nft::read_chains_at_once(s.guard.table, chains, r.listing, limit_ms_(), {s.users.name}, table.uses);
  else
    nft::read_chains(chains, r.listing, limit_ms_(), nft::family::ipv4, {s.users.name}, &table.uses);
  std::vector<xt::chain_ref> few;
  xt::settle_counted(r.listing, s, 0, few);
  nft::read_chains(few, r.listing, limit_ms_());
  for (const auto& [where, count] : r.listing.jumps)
    if (count != 1 && !xt::is_shared_chain(base_, std::get<1>(where))) return owners(r.owners);
  return r;
}

std::vector<divert_rule> rule_reader::queue_rules() {
  std::vector<divert_rule> rules;
  if (nf_tables() && nft::read_connection_rules(base_, limit_ms_(), rules)) return rules;
  return xt::rules_in(base_, queue_chains().listing);
}

reading rule_reader::chains_of_ours(bool& strays) {
  strays = false;
  if (!nf_tables()) return whole();
  reading r;
  std::vector<xt::chain_ref> chains;
  for (const char* table : kTables)
    for (const std::string& name : nft::summarize_table(table, false, limit_ms_()).chains) {
      if (name.compare(0, base_.size() + 1, base_ + "-") != 0) continue;
      if (xt::is_shared_chain(base_, name)) continue;
      xt::owner_t owner;
      char which = 0;
      const bool ours = xt::parse_chain_name(base_, name, owner, which);
      const xt::owner_chains mine(base_, owner);
      const xt::chain_ref& ref = which == 'r' ? mine.raw : which == 'o' ? mine.out : mine.post;
      if (!ours || ref.table != table) {
        strays = true;
        continue;
      }
      chains.push_back(ref);
      r.owners.insert(owner);
    }
  for (const xt::chain_ref& c : shared()) chains.push_back(c);
  nft::read_chains(chains, r.listing, limit_ms_());
  r.whole = true;
  return r;
}

std::vector<xt::chain_ref> rule_reader::shared() const {
  std::vector<xt::chain_ref> chains;
  for (const char* table : kTables) {
    const xt::shared_chains s(base_, table);
    chains.push_back(s.guard);
    chains.push_back(s.users);
  }
  return chains;
}

bool rule_reader::any_chain_of_ours() {
  if (!nf_tables()) return !whole().listing.ours.empty();
  const std::string prefix = base_ + "-";
  for (const char* table : kTables)
    for (const std::string& name : nft::summarize_table(table, false, limit_ms_()).chains)
      if (name.compare(0, prefix.size(), prefix) == 0) return true;
  return false;
}

}  // namespace platformfirewall
