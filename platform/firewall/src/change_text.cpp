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
// with before them the blocks made (and the dispatch rules a block lacks)
// and after them the blocks emptied; how many rules the users' chain holds
// afterwards; and the guard rules the changed owners need.
struct table_change {
  std::string before, text, after;
  int left = 0;
  std::vector<piece> needed;
  // Each touched block's owners' chains once the change is made.
  std::map<std::uint32_t, int> blocks;
};

// How many owners' chains a block enters, as a listing holds it.
int block_holds(const listing_t& listing, const chain_ref& block) {
  const auto table = listing.tables.find(block.table);
  if (table == listing.tables.end()) return 0;
  const auto rules = table->second.find(block.name);
  return rules == table->second.end() ? 0 : static_cast<int>(rules->second.size());
}

// The lines that make or empty the blocks `t` touched.
void block_text(const names& n, const table_ref& table, const listing_t& listing, table_change& t) {
  const chain_ref users = n.users(table);
  const auto* users_rules = listing.entered.count(table.name) != 0 ? nullptr : [&] {
    const auto it = listing.tables.find(table.name);
    const auto chain = it == listing.tables.end() ? nullptr : &it->second;
    return chain == nullptr || chain->count(users.name) == 0 ? nullptr : &chain->at(users.name);
  }();
  for (const auto& [number, left] : t.blocks) {
    const chain_ref block = n.block(table, number);
    const bool made = chain_exists(listing, block);
    // The dispatch rules in place, where the users' chain was read; else
    // the kernel's count of references vouches for all of them.
    std::set<std::string> have;
    if (made && users_rules != nullptr) {
      for (const std::vector<std::string>& words : *users_rules)
        if (words.size() >= 2 && words.back() == block.name) have.insert(comment_of(words));
    } else if (made) {
      for (const piece& d : dispatch_pieces(n, table, number)) have.insert(comment_of(d.words));
    }
    if (left > 0) {
      if (!made) t.before += "-N " + block.name + "\n";
      for (const piece& d : dispatch_pieces(n, table, number))
        if (have.count(comment_of(d.words)) == 0) {
          t.before += rule_line("-A", users.name, d.words);
          ++t.left;
        }
    } else if (made) {
      for (const piece& d : dispatch_pieces(n, table, number))
        if (have.count(comment_of(d.words)) != 0) {
          t.after += rule_line("-D", users.name, d.words);
          --t.left;
        }
      // Not flushed: an owner's jump made since the reading keeps it, and
      // the change fails whole.
      t.after += "-X " + block.name + "\n";
    }
  }
}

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
      const int change = (mine.empty() ? 0 : 1) - (chain_exists(listing, c) ? std::max(0, entered_from(listing, c)) : 0);
      if (c.in_block) {
        const auto [at, first] = t.blocks.try_emplace(block_of(owner.uid), 0);
        if (first) at->second = block_holds(listing, n.block(table, at->first));
        at->second += change;
        // The users' chain's jump of an older layout goes (chain_text).
        const auto old = listing.jumps.find({c.table, n.users(table).name, c.name});
        if (listing.saved && old != listing.jumps.end()) t.left -= old->second;
      } else {
        t.left += change;
      }
      for (piece& g : guard_pieces(shared_chains(n, table), mine)) t.needed.push_back(std::move(g));
    }
  }
  for (const table_ref& table : tables_of(f)) block_text(n, table, listing, by_table[table.name]);
  return by_table;
}

}  // namespace

bool chain_holds(const listing_t& listing, const chain_ref& c, const std::vector<const piece*>& mine) {
  const auto table = listing.tables.find(c.table);
  if (table == listing.tables.end()) return false;
  const auto rules = table->second.find(c.name);
  if (rules == table->second.end() || rules->second.size() != mine.size() || !entered_as_made(listing, c))
    return false;
  for (std::size_t i = 0; i < mine.size(); ++i)
    if (rule_key(rules->second[i]) != rule_key(mine[i]->words)) return false;
  return true;
}

std::string chain_text(const listing_t& listing, const chain_ref& c, const std::vector<const piece*>& mine,
                       bool last) {
  std::string text;
  // Already so: a start or a check that finds the rules in place writes
  // nothing (on a loaded machine a write can take seconds).
  if (!mine.empty() && chain_holds(listing, c, mine)) return text;
  const int jumps = entered_from(listing, c);
  // Jumps from elsewhere (an older layout entered it from the users'
  // chain) go, where the listing tells them.
  for (auto it = listing.jumps.lower_bound({c.table, "", ""});
       listing.saved && it != listing.jumps.end() && std::get<0>(it->first) == c.table; ++it)
    if (std::get<2>(it->first) == c.name && std::get<1>(it->first) != c.hook)
      for (int j = 0; j < it->second; ++j) text += "-D " + std::get<1>(it->first) + " -j " + c.name + "\n";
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

namespace {

// The restore text of the tables of `f` in `order` (letters) alone.
std::string tables_text(const names& n, family f, const listing_t& listing, const rules_by_owner& wanted,
                        const std::string& order) {
  const std::map<std::string, table_change> by_table = changes(n, f, listing, wanted);
  std::string out;
  for (const char letter : order) {
    const table_ref& table = *std::find_if(tables_of(f).begin(), tables_of(f).end(),
                                           [&](const table_ref& t) { return t.letter == letter; });
    const table_change& t = by_table.at(table.name);
    const shared_chains shared(n, table);
    std::string before, after;
    // Shared chains nobody enters any more go too; a guard rule that went
    // missing is made again even where the owners' chains are in place.
    if (shared_touched(listing, shared, t.before + t.text + t.after, t.left, t.needed))
      shared_text(listing, shared, t.left, t.needed, before, after);
    const std::string text = before + t.before + t.text + t.after + after;
    if (!text.empty()) out += std::string("*") + table.name + "\n" + text + "COMMIT\n";
  }
  return out;
}

// `to` takes the one table `table` of `from`.
void adopt_table(listing_t& to, const listing_t& from, const std::string& table) {
  to.tables.erase(table);
  to.policies.erase(table);
  to.ours.erase(table);
  to.entered.erase(table);
  if (const auto it = from.tables.find(table); it != from.tables.end()) to.tables[table] = it->second;
  if (const auto it = from.policies.find(table); it != from.policies.end()) to.policies[table] = it->second;
  if (const auto it = from.ours.find(table); it != from.ours.end()) to.ours[table] = it->second;
  if (const auto it = from.entered.find(table); it != from.entered.end()) to.entered[table] = it->second;
  for (auto it = to.jumps.begin(); it != to.jumps.end();)
    it = std::get<0>(it->first) == table ? to.jumps.erase(it) : std::next(it);
  for (const auto& [key, count] : from.jumps)
    if (std::get<0>(key) == table) to.jumps[key] = count;
}

}  // namespace

// The restore programs commit table by table, each table on its own: a
// change is seen half made between two tables. The opening rule of the
// filter table marks a diverted SYN past the refusals, and that of the
// security table, which runs after it, takes it to its queue; a SYN marked
// where no opening rule of security's takes it goes out to the server
// unprotected. So security first takes what the change adds and keeps
// what it takes away, then the other tables change, filter among them, and
// security last drops what it kept: at every step a SYN that filter lets
// past the refusals finds its queue.
std::string restore_text(const names& n, family f, const listing_t& listing, const rules_by_owner& wanted) {
  if (f != family::ipv4) return tables_text(n, f, listing, wanted, "6");
  std::set<owner_t> whose;
  for (const auto& [owner, rules] : wanted) whose.insert(owner);
  rules_by_owner both = wanted;
  for (const divert_rule& r : rules_in(n, &listing, nullptr)) {
    const auto it = both.find(owner_t{r.number, r.uid});
    if (it != both.end() && std::find(it->second.begin(), it->second.end(), r) == it->second.end())
      it->second.push_back(r);
  }
  std::string out = tables_text(n, f, listing, both, "o");
  listing_t between = listing;
  if (!out.empty()) {
    listing_t applied = listing;
    apply(n, f, applied, both);
    adopt_table(between, applied, find_table(family::ipv4, "security")->name);
  }
  return out + tables_text(n, f, between, wanted, "rpfo");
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
      for (auto it = listing.jumps.lower_bound({c.table, "", ""});
           it != listing.jumps.end() && std::get<0>(it->first) == c.table;)
        it = std::get<2>(it->first) == c.name ? listing.jumps.erase(it) : std::next(it);
      if (c.in_block) {
        std::vector<std::vector<std::string>>& jumps = chains[c.hook];
        jumps.erase(std::remove_if(jumps.begin(), jumps.end(),
                                   [&](const std::vector<std::string>& words) {
                                     return words.size() >= 2 && words.back() == c.name &&
                                            words[words.size() - 2] == "-j";
                                   }),
                    jumps.end());
        if (!mine.empty()) jumps.insert(entered_last(rules) ? jumps.end() : jumps.begin(), {"-j", c.name});
      }
      if (mine.empty()) {
        chains.erase(c.name);
        listing.policies[c.table].erase(c.name);
        listing.ours[c.table].erase(c.name);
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
    for (const auto& [number, left] : t.blocks) {
      const chain_ref block = n.block(table, number);
      auto& chains = listing.tables[block.table];
      if (left > 0) {
        chains[block.name];
        listing.policies[block.table][block.name] = "-";
        listing.ours[block.table].insert(block.name);
        listing.jumps[{block.table, block.hook, block.name}] = block.entries;
      } else {
        chains.erase(block.name);
        listing.policies[block.table].erase(block.name);
        listing.ours[block.table].erase(block.name);
        listing.jumps.erase({block.table, block.hook, block.name});
      }
    }
    const shared_chains shared(n, table);
    if (shared_touched(listing, shared, t.before + t.text + t.after, t.left, t.needed))
      apply_shared(listing, shared, t.left, t.needed);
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
