// A listing of what is installed, as a -save program gives it, and the one
// reading of what is in place from the listings of both families.
#include "iptables_rules.h"

#include <algorithm>
#include <sstream>

namespace platformfirewall::xt {

std::vector<std::string> split_line(const std::string& line) {
  std::vector<std::string> words;
  std::string word;
  bool quoted = false, any = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quoted) {
      if (c == '\\' && i + 1 < line.size()) {
        word.push_back(line[++i]);
      } else if (c == '"') {
        quoted = false;
      } else {
        word.push_back(c);
      }
    } else if (c == '"') {
      quoted = true;
      any = true;
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      if (any) words.push_back(word);
      word.clear();
      any = false;
    } else {
      word.push_back(c);
      any = true;
    }
  }
  if (any) words.push_back(word);
  return words;
}

std::string comment_of(const std::vector<std::string>& words) {
  for (std::size_t i = 0; i + 1 < words.size(); ++i)
    if (words[i] == "--comment") return words[i + 1];
  return std::string();
}

std::string rule_line(const std::string& op, const std::string& chain, const std::vector<std::string>& words) {
  std::string text = op + " " + chain;
  for (const std::string& w : words) {
    const bool quote = w.find_first_of(" \t\"") != std::string::npos || w.empty();
    text += quote ? " \"" + w + "\"" : " " + w;
  }
  return text + "\n";
}

listing_t read_listing(const names& n, family f, const std::string& save_output) {
  listing_t out;
  out.saved = true;
  const table_ref* table = nullptr;
  std::istringstream lines(save_output);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '*') {
      // Only the tables we use; others may be large and are none of ours.
      table = find_table(f, line.substr(1));
      if (table != nullptr) out.tables[table->name];
      continue;
    }
    if (table == nullptr) continue;
    const std::vector<std::string> words = split_line(line);
    if (words.empty()) continue;
    if (words[0][0] == ':') {
      const std::string chain = words[0].substr(1);
      out.tables[table->name][chain];
      out.policies[table->name][chain] = words.size() > 1 ? words[1] : "-";
      if (n.ours(chain)) out.ours[table->name].insert(chain);
      continue;
    }
    if (words[0] != "-A" || words.size() < 2) continue;
    out.tables[table->name][words[1]].emplace_back(words.begin() + 2, words.end());
    // From a hook, a plain jump or the TCP-only one into a guard; from a
    // chain all owners share, any jump (a guard's or a block's dispatch has
    // its matches).
    const bool jump = words.size() >= 4 && words[words.size() - 2] == "-j" && n.ours(words.back());
    const bool plain = words.size() == 4 || (words.size() == 6 && words[2] == "-p" && words[3] == "tcp");
    if (jump && ((plain && words[1] == table->hook) || n.shared(words[1])))
      ++out.jumps[{table->name, words[1], words.back()}];
  }
  return out;
}

int jumps_to(const listing_t& l, const chain_ref& c) {
  const auto it = l.jumps.find({c.table, c.hook, c.name});
  return it == l.jumps.end() ? 0 : it->second;
}

bool chain_exists(const listing_t& l, const chain_ref& c) {
  const auto t = l.tables.find(c.table);
  return t != l.tables.end() && t->second.count(c.name) != 0;
}

namespace {

// Where a kernel rule of a divert rule was found: its table's letter, its
// comment's kind and, for the halves of an engine rule and the two mark
// rules, which one.
using place = std::tuple<char, char, int>;

place place_of(char letter, const decoded& d, const std::vector<std::string>& words) {
  if (d.kind == 'm') return {letter, 'm', d.mark_part};
  if (d.kind == 'e')
    return {letter, 'e', std::find(words.begin(), words.end(), kNoUsersSocket) != words.end() ? 1 : 0};
  return {letter, d.kind, 0};
}

// What one owner's chains hold: each divert rule with the places it was
// found in, and the places of the rules that serve all of the owner's
// (the mark rules).
struct found_t {
  std::vector<divert_rule> order;
  std::map<divert_rule, std::set<place>> places;
  std::set<place> owner_wide;
};

void read_family(const names& n, family f, const listing_t& listing, std::map<owner_t, found_t>& found) {
  for (const table_ref& table : tables_of(f)) {
    // An owner's chain counts only behind the shared chains, in place; a
    // kernel rule only with the guard it needs.
    const shared_chains shared(n, table);
    std::set<std::string> guards;
    if (!shared_in_place(listing, shared, guards)) continue;
    const auto chains = listing.tables.find(table.name);
    for (const auto& [name, rules] : chains->second) {
      owner_t owner;
      const table_ref* home = nullptr;
      // A name parses only in its one written form: it is the owner's chain,
      // entered once from its block, itself entered from the users' chain.
      if (!n.parse(f, name, owner, home) || home->letter != table.letter) continue;
      const chain_ref chain = n.owner_chain(owner, table);
      const chain_ref block = n.block(table, block_of(owner.uid));
      if (!entered_as_made(listing, chain) ||
          (chain.in_block && (!chain_exists(listing, block) || !entered_as_made(listing, block))))
        continue;
      for (const std::vector<std::string>& words : rules) {
        decoded d;
        if (!decode(comment_of(words), d) || !(d.owner == owner)) continue;
        const std::string guard = needed_guard_comment(table, d);
        if (!guard.empty() && guards.count(guard) == 0) continue;
        found_t& o = found[owner];
        const place where = place_of(table.letter, d, words);
        if (d.kind == 'm') o.owner_wide.insert(where);
        for (const divert_rule& r : d.rules) {
          auto& at = o.places[r];
          if (at.empty()) o.order.push_back(r);
          at.insert(where);
        }
      }
    }
  }
}

}  // namespace

std::vector<divert_rule> rules_in(const names& n, const listing_t* ipv4, const listing_t* ipv6) {
  std::map<owner_t, found_t> found;
  if (ipv4 != nullptr) read_family(n, family::ipv4, *ipv4, found);
  if (ipv6 != nullptr) read_family(n, family::ipv6, *ipv6, found);
  std::vector<divert_rule> all;
  for (const auto& [owner, o] : found) {
    // In the order they were set: the security table's rules, then the
    // engine's, then the refusals.
    std::vector<divert_rule> order = o.order;
    std::stable_sort(order.begin(), order.end(), [](const divert_rule& a, const divert_rule& b) {
      const auto rank = [](rule_kind k) { return k == rule_kind::engine ? 1 : k == rule_kind::refusal ? 2 : 0; };
      return rank(a.kind) < rank(b.kind);
    });
    for (const divert_rule& r : order) {
      // Every kernel rule it makes, in the families read.
      const std::set<place>& at = o.places.at(r);
      bool whole = true;
      for (const piece& p : pieces(n, owner, {r})) {
        if ((p.chain.fam == family::ipv6 ? ipv6 : ipv4) == nullptr) continue;
        decoded d;
        decode(comment_of(p.words), d);
        const place want = place_of(find_table(p.chain.fam, p.chain.table)->letter, d, p.words);
        whole = whole && (at.count(want) != 0 || o.owner_wide.count(want) != 0);
      }
      if (whole) all.push_back(r);
    }
  }
  return all;
}

}  // namespace platformfirewall::xt
