// The chains all owners share in a table: the guard in front of the
// owners' chains, so that what is none of ours costs every other packet a
// few tests however many owners there are. Each owner's chain is entered
// from the users' chain by a plain jump of its own, so an owner's change
// still names no other owner's chain; the shared chains are only made
// where missing (a change built on a reading that no longer holds then
// fails whole and is made again) and removed once no owner is left, where
// the kernel refuses to delete a users' chain someone has entered since.
#include "iptables_rules.h"

#include <algorithm>

namespace platformfirewall::xt {

namespace {

// Set on every connection the divert layer diverts, and on its SYN.
const char* const kAnyMarkOfOurs = "0x80000000/0x80000000";

const char* const kGuardPrefix = "quorlix guard ";

piece guard(const shared_chains& s, std::vector<std::string> matches, const std::string& kind,
            std::vector<std::string> target = {}) {
  if (target.empty()) target = {"-j", s.users.name};
  matches.insert(matches.begin(), {"-p", "tcp"});
  matches.insert(matches.end(), {"-m", "comment", "--comment", kGuardPrefix + kind});
  matches.insert(matches.end(), target.begin(), target.end());
  return piece{s.guard, std::move(matches)};
}

// The guard every owner's chain of the table needs: none in raw, where
// each engine address has its own, nor in IPv6's filter, where each set of
// ports has.
std::optional<piece> table_guard(const shared_chains& s) {
  switch (s.table.letter) {
    case 'o':
      // Connection rules: the packets of a diverted connection.
      return guard(s, {"-m", "connmark", "--mark", kAnyMarkOfOurs}, "connection");
    case 'p':
      // Mark rules: a diverted SYN.
      return guard(s, {"-m", "mark", "--mark", kAnyMarkOfOurs}, "mark");
    case 'f':
      // After the users' chain: the mark an opening rule made to let its
      // SYN past the refusals has done its work. The divert layer gives the
      // diverted SYN its own later, in security.
      return guard(s, {"-m", "mark", "--mark", kAnyMarkOfOurs}, "clear",
                   {"-j", "MARK", "--set-xmark", "0x0/0x80000000"});
    default:
      return std::nullopt;
  }
}

// Whether the table's own guard comes after the others (which are then
// put first as they are made).
bool own_guard_last(const shared_chains& s) { return s.table.letter == 'f'; }

const std::vector<std::vector<std::string>>* rules_of(const listing_t& l, const chain_ref& c) {
  const auto t = l.tables.find(c.table);
  if (t == l.tables.end()) return nullptr;
  const auto it = t->second.find(c.name);
  return it == t->second.end() ? nullptr : &it->second;
}

void made(listing_t& l, const chain_ref& c) {
  l.tables[c.table][c.name];
  l.policies[c.table][c.name] = "-";
  l.ours[c.table].insert(c.name);
}

void gone(listing_t& l, const chain_ref& c) {
  l.entered.erase(c.table);
  l.tables[c.table].erase(c.name);
  l.policies[c.table].erase(c.name);
  l.ours[c.table].erase(c.name);
  l.jumps.erase({c.table, c.hook, c.name});
}

}  // namespace

std::vector<piece> dispatch_pieces(const names& n, const table_ref& table, std::uint32_t block) {
  const chain_ref users = n.users(table), into = n.block(table, block);
  const std::uint32_t low = block << kBlockBits, high = low | ((1u << kBlockBits) - 1);
  const std::string marks = hex(connection_mark(low)) + "/" + hex(0xffffffffu << kBlockBits);
  const std::string text = "quorlix block " + std::to_string(block);
  const auto rule = [&](std::vector<std::string> matches, const std::string& comment) {
    matches.insert(matches.end(), {"-m", "comment", "--comment", comment, "-j", into.name});
    return piece{users, std::move(matches)};
  };
  std::vector<piece> out;
  if (table.letter == 'p') {
    out.push_back(rule({"-m", "mark", "--mark", marks}, text));
  } else {
    out.push_back(rule({"-m", "owner", "--uid-owner", std::to_string(low) + "-" + std::to_string(high)}, text));
    if (table.dispatch > 1) out.push_back(rule({"-m", "connmark", "--mark", marks}, text + " connection"));
  }
  return out;
}

int entered_from(const listing_t& listing, const chain_ref& c) {
  if (!c.in_block) return jumps_to(listing, c);
  // A block is always read whole: its own rules tell.
  const auto* rules = rules_of(listing, {c.table, c.hook, "", c.fam});
  int n = 0;
  if (rules != nullptr)
    for (const std::vector<std::string>& words : *rules)
      if (words.size() >= 2 && words.back() == c.name && words[words.size() - 2] == "-j") ++n;
  return n;
}

int references(const listing_t& listing, const chain_ref& c) {
  // The kernel's count of references where the chains were read one by
  // one; the jumps from each chain where the -save program listed them.
  if (!listing.saved) return jumps_to(listing, c);
  int n = 0;
  for (auto it = listing.jumps.lower_bound({c.table, "", ""});
       it != listing.jumps.end() && std::get<0>(it->first) == c.table; ++it)
    if (std::get<2>(it->first) == c.name) n += it->second;
  return n;
}

bool entered_as_made(const listing_t& listing, const chain_ref& c) {
  return entered_from(listing, c) == c.entries && references(listing, c) == c.entries;
}

shared_chains::shared_chains(const names& n, const table_ref& t)
    : guard(n.guard(t)), users(n.users(t)), table(t) {}

std::string own_guard_comment(const shared_chains& s) {
  const std::optional<piece> own = table_guard(s);
  return own ? comment_of(own->words) : std::string();
}

std::vector<piece> guard_pieces(const shared_chains& s, const std::vector<const piece*>& mine) {
  std::vector<piece> out;
  if (mine.empty()) return out;
  if (std::optional<piece> own = table_guard(s)) out.push_back(std::move(*own));
  for (const piece* p : mine) {
    decoded d;
    if (!decode(comment_of(p->words), d)) continue;
    const std::string comment = needed_guard_comment(s.table, d);
    if (comment.empty()) continue;
    const std::string what = comment.substr(std::string(kGuardPrefix).size());
    std::vector<std::string> matches;
    if (d.kind == 'e')
      // Engine rules: the engine's side of diverted connections, from its
      // address to a local address outside the loopback net.
      matches = {"-s", quad(d.rules.front().address) + "/32", "!", "-d", "127.0.0.0/8", "-m", "addrtype",
                 "--dst-type", "LOCAL"};
    else
      // The opening SYN of a connection to one of the owner's ports,
      // whatever its tracking says: on the addresses of another's lingering
      // connection it is no new one to conntrack, and must still reach its
      // own owner's rules.
      matches = {"-m", "tcp", "--syn", "-m", "multiport", "--dports", what.substr(std::string("ports ").size())};
    out.push_back(guard(s, std::move(matches), what));
  }
  return out;
}

void settle_counted(listing_t& listing, const shared_chains& s, std::size_t changing, std::vector<chain_ref>& few) {
  const std::string& table = s.users.table;
  // Every rule of the guard is a reference to the users' chain but the
  // filter table's last.
  const auto& rules = listing.tables[table];
  const auto guard = rules.find(s.guard.name);
  const auto users = listing.entered.find(table);
  if (users == listing.entered.end()) return;
  long guards = guard == rules.end() ? 0 : static_cast<long>(guard->second.size());
  if (guard != rules.end() && own_guard_last(s))
    guards -= static_cast<long>(std::count_if(guard->second.begin(), guard->second.end(), [&](const auto& words) {
      return comment_of(words) == own_guard_comment(s);
    }));
  const long entered = static_cast<long>(users->second) - guards;
  users->second = static_cast<int>(std::max(0L, entered));
  // A change empties as many of its rules as a block holds for each owner.
  if (entered <= static_cast<long>(changing) * std::max(1, s.table.dispatch) + 1) {
    listing.entered.erase(users);
    listing.tables[table].erase(s.users.name);
    few.push_back(s.users);
  }
}

bool shared_touched(const listing_t& listing, const shared_chains& s, const std::string& owners_text, int left,
                    const std::vector<piece>& needed) {
  return !owners_text.empty() || !needed.empty() || (left <= 0 && chain_exists(listing, s.guard));
}

int users_entered(const listing_t& listing, const shared_chains& s) {
  const auto counted = listing.entered.find(s.users.table);
  if (counted != listing.entered.end()) return counted->second;
  const auto* rules = rules_of(listing, s.users);
  return rules == nullptr ? 0 : static_cast<int>(rules->size());
}

void shared_text(const listing_t& listing, const shared_chains& s, int left, const std::vector<piece>& needed,
                 std::string& before, std::string& after) {
  const chain_ref& g = s.guard;
  const bool guard_made = chain_exists(listing, g);
  const int jumps = guard_made ? jumps_to(listing, g) : 0;
  if (left > 0 || !needed.empty()) {
    if (!chain_exists(listing, s.users)) before += "-N " + s.users.name + "\n";
    if (!guard_made) before += "-N " + g.name + "\n";
    std::set<std::string> have;
    if (const auto* rules = rules_of(listing, g))
      for (const std::vector<std::string>& words : *rules) have.insert(comment_of(words));
    const std::string own = own_guard_comment(s);
    for (const piece& p : needed) {
      const std::string comment = comment_of(p.words);
      if (!have.insert(comment).second) continue;
      const bool first = own_guard_last(s) && comment != own;
      before += first ? rule_line("-I", g.name + " 1", p.words) : rule_line("-A", g.name, p.words);
    }
    if (jumps <= 0) before += "-I " + g.hook + " 1 -p tcp -j " + g.name + "\n";
    for (int extra = 1; extra < jumps; ++extra) before += "-D " + g.hook + " -p tcp -j " + g.name + "\n";
    return;
  }
  if (guard_made) {
    for (int j = 0; j < jumps; ++j) after += "-D " + g.hook + " -p tcp -j " + g.name + "\n";
    after += "-F " + g.name + "\n-X " + g.name + "\n";
  }
  // Not flushed: an owner's jump made since the reading keeps it, and
  // the change fails whole.
  if (chain_exists(listing, s.users)) after += "-X " + s.users.name + "\n";
}

void apply_shared(listing_t& listing, const shared_chains& s, int left, const std::vector<piece>& needed) {
  if (left <= 0 && needed.empty()) {
    gone(listing, s.guard);
    gone(listing, s.users);
    return;
  }
  made(listing, s.users);
  made(listing, s.guard);
  auto& rules = listing.tables[s.guard.table][s.guard.name];
  std::set<std::string> have;
  for (const std::vector<std::string>& words : rules) have.insert(comment_of(words));
  for (const piece& p : needed)
    if (have.insert(comment_of(p.words)).second) rules.push_back(p.words);
  listing.jumps[{s.guard.table, s.guard.hook, s.guard.name}] = 1;
  listing.tables[s.users.table][s.users.name].clear();
  listing.entered[s.users.table] = left;
}

bool shared_in_place(const listing_t& listing, const shared_chains& s, std::set<std::string>& guards) {
  guards.clear();
  const auto* rules = rules_of(listing, s.guard);
  if (rules == nullptr || !chain_exists(listing, s.users) || jumps_to(listing, s.guard) != 1) return false;
  for (const std::vector<std::string>& words : *rules) guards.insert(comment_of(words));
  const std::string own = own_guard_comment(s);
  return own.empty() || guards.count(own) != 0;
}

}  // namespace platformfirewall::xt

namespace platformfirewall {

std::string netfilter_restore_text(const std::vector<std::vector<divert_rule>>& sets, const std::string& base) {
  xt::rules_by_owner wanted;
  for (const std::vector<divert_rule>& set : sets)
    if (!set.empty()) wanted[xt::owner_t{set.front().number, set.front().uid}] = set;
  return xt::restore_text(xt::names(base), xt::family::ipv4, xt::listing_t{}, wanted);
}

}  // namespace platformfirewall
