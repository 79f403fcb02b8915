// The restore text of a change in one family: each owner's chains that
// differ from what is in place written whole and entered once from their
// table's users' chain, the shared chains made where missing before them
// and removed with the last owner after them; and what a reading becomes
// once the change is made, so the next change needs no reading first.
#include "iptables_rules.h"

#include <algorithm>

namespace platformfirewall::xt {

namespace {

std::string rule_key(const std::vector<std::string>& words) {
  const bool ownerless = std::find(words.begin(), words.end(), kNoUsersSocket) != words.end();
  return comment_of(words) + (ownerless ? "\n-" : "\n+");
}

// The owner's pieces in one chain.
std::vector<const piece*> in_chain(const std::vector<piece>& all, const chain_ref& c) {
  std::vector<const piece*> mine;
  for (const piece& p : all)
    if (p.chain.fam == c.fam && p.chain.name == c.name) mine.push_back(&p);
  return mine;
}

// What a change of `wanted` makes of each table: the owners' own lines,
// how many owners' chains the users' chain enters afterwards, and the
// guard rules the changed owners need.
struct table_change {
  std::string text;
  int left = 0;
  std::vector<piece> needed;
};

std::map<std::string, table_change> changes(const names& n, family f, const listing_t& listing,
                                            const rules_by_owner& wanted) {
  std::map<std::string, table_change> by_table;
  for (const table_ref& table : tables_of(f))
    by_table[table.name].left = users_entered(listing, shared_chains(n, table));
  for (const auto& [owner, rules] : wanted) {
    const std::vector<piece> all = pieces(n, owner, rules);
    for (const table_ref& table : tables_of(f)) {
      const chain_ref c = n.owner_chain(owner, table);
      const std::vector<const piece*> mine = in_chain(all, c);
      table_change& t = by_table[table.name];
      t.text += chain_text(listing, c, mine, entered_last(rules));
      const int before = chain_exists(listing, c) ? std::max(0, jumps_to(listing, c)) : 0;
      t.left += (mine.empty() ? 0 : 1) - before;
      for (piece& g : guard_pieces(shared_chains(n, table), mine)) t.needed.push_back(std::move(g));
    }
  }
  return by_table;
}

}  // namespace

bool chain_holds(const listing_t& listing, const chain_ref& c, const std::vector<const piece*>& mine) {
  const auto table = listing.tables.find(c.table);
  if (table == listing.tables.end()) return false;
  const auto rules = table->second.find(c.name);
  if (rules == table->second.end() || rules->second.size() != mine.size() || jumps_to(listing, c) != 1) return false;
  for (std::size_t i = 0; i < mine.size(); ++i)
    if (rule_key(rules->second[i]) != rule_key(mine[i]->words)) return false;
  return true;
}

std::string chain_text(const listing_t& listing, const chain_ref& c, const std::vector<const piece*>& mine,
                       bool last) {
  std::string text;
  const int jumps = jumps_to(listing, c);
  // Already so: a start or a check that finds the rules in place writes
  // nothing (on a loaded machine a write can take seconds).
  if (!mine.empty() && chain_holds(listing, c, mine)) return text;
  if (!mine.empty()) {
    // Declared, so made or emptied, then filled; entered once.
    text += ":" + c.name + " - [0:0]\n";
    for (const piece* p : mine) text += rule_line("-A", c.name, p->words);
    if (jumps == 0) text += (last ? "-A " + c.hook : "-I " + c.hook + " 1") + " -j " + c.name + "\n";
    for (int extra = 1; extra < jumps; ++extra) text += "-D " + c.hook + " -j " + c.name + "\n";
  } else if (chain_exists(listing, c)) {
    for (int j = 0; j < jumps; ++j) text += "-D " + c.hook + " -j " + c.name + "\n";
    text += "-F " + c.name + "\n-X " + c.name + "\n";
  }
  return text;
}

std::string restore_text(const names& n, family f, const listing_t& listing, const rules_by_owner& wanted) {
  const std::map<std::string, table_change> by_table = changes(n, f, listing, wanted);
  std::string out;
  for (const table_ref& table : tables_of(f)) {
    const table_change& t = by_table.at(table.name);
    const shared_chains shared(n, table);
    std::string before, after;
    // Shared chains nobody enters any more go too; a guard rule that went
    // missing is made again even where the owners' chains are in place.
    if (shared_touched(listing, shared, t.text, t.left, t.needed))
      shared_text(listing, shared, t.left, t.needed, before, after);
    const std::string text = before + t.text + after;
    if (!text.empty()) out += std::string("*") + table.name + "\n" + text + "COMMIT\n";
  }
  return out;
}

void apply(const names& n, family f, listing_t& listing, const rules_by_owner& wanted) {
  const std::map<std::string, table_change> by_table = changes(n, f, listing, wanted);
  for (const auto& [owner, rules] : wanted) {
    const std::vector<piece> all = pieces(n, owner, rules);
    for (const table_ref& table : tables_of(f)) {
      const chain_ref c = n.owner_chain(owner, table);
      std::vector<std::vector<std::string>> mine;
      for (const piece* p : in_chain(all, c)) mine.push_back(p->words);
      auto& chains = listing.tables[c.table];
      if (mine.empty()) {
        chains.erase(c.name);
        listing.policies[c.table].erase(c.name);
        listing.ours[c.table].erase(c.name);
        listing.jumps.erase({c.table, c.hook, c.name});
      } else {
        chains[c.name] = std::move(mine);
        listing.policies[c.table][c.name] = "-";
        listing.ours[c.table].insert(c.name);
        listing.jumps[{c.table, c.hook, c.name}] = 1;
      }
    }
  }
  for (const table_ref& table : tables_of(f)) {
    const table_change& t = by_table.at(table.name);
    const shared_chains shared(n, table);
    if (shared_touched(listing, shared, t.text, t.left, t.needed)) apply_shared(listing, shared, t.left, t.needed);
  }
  for (auto it = listing.ours.begin(); it != listing.ours.end();)
    it = it->second.empty() ? listing.ours.erase(it) : std::next(it);
}

std::string remove_all_text(const listing_t& listing) {
  std::string out;
  for (const auto& [table, names] : listing.ours) {
    if (names.empty()) continue;
    std::string text;
    // Every reference first: from the hooks and from any other chain
    // (ours are flushed).
    for (const auto& [chain, rules] : listing.tables.at(table))
      for (const std::vector<std::string>& words : rules)
        if (names.count(chain) == 0 && words.size() >= 2 && words[words.size() - 2] == "-j" &&
            names.count(words.back()) != 0)
          text += rule_line("-D", chain, words);
    for (const std::string& name : names) text += "-F " + name + "\n";
    for (const std::string& name : names) text += "-X " + name + "\n";
    out += "*" + table + "\n" + text + "COMMIT\n";
  }
  return out;
}

}  // namespace platformfirewall::xt
