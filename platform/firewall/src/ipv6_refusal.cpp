// The refusals of IPv6 mail connections: read, written and removed through
// the ip6tables twin of the IPv4 front end, as the IPv4 rules are.
#include "ipv6_refusal.h"

#include "nft_reader.h"

#include <unistd.h>

#include <algorithm>

namespace platformfirewall {

namespace {

// The IPv6 filter table: every chain, listing and restore in this file is of this one table.
const char* const kTable = xt::kIpv6Table;

// Keeps error messages to one line: the program's output up to its first newline, or "no message"
// where that is empty.
std::string first_line(const std::string& text) {
  std::string line = text.substr(0, text.find('\n'));
  return line.empty() ? "no message" : line;
}

// ".../iptables-nft" -> ".../ip6tables-nft", with its -save and -restore.
std::string ipv6_twin(const std::string& iptables) {
  // With no '/' in the path, rfind gives npos and the +1 wraps to 0, so a bare program name is
  // looked at from its start.
  const std::size_t name = iptables.rfind('/') + 1;
  if (iptables.empty() || iptables.compare(name, 8, "iptables") != 0) return std::string();
  std::string twin = iptables;
  // Example: "/usr/sbin/iptables-nft" has its name start at the 'i'; inserting "6" two characters
  // on gives "/usr/sbin/ip6tables-nft".
  twin.insert(name + 2, "6");
  // The twin counts only if it and its -save and -restore programs are all executable; any one
  // missing gives "", so front_end() raises on every use.
  for (const std::string& path : {twin, twin + "-save", twin + "-restore"})
    if (::access(path.c_str(), X_OK) != 0) return std::string();
  return twin;
}

// The owner of a chain of ours in the IPv6 table: the IPv4 chains' stem,
// ending in "6".
bool parse_ipv6_chain(const std::string& base, const std::string& name, xt::owner_t& owner) {
  // Example: "<base>-3-1000-6" becomes "<base>-3-1000-o", the owner's IPv4 chain name, which
  // parse_chain_name reads; its letter result is not used.
  if (name.size() < 2 || name.back() != '6' || name[name.size() - 2] != '-') return false;
  char which = 0;
  return xt::parse_chain_name(base, name.substr(0, name.size() - 1) + "o", owner, which);
}

std::vector<divert_rule> openings(const std::vector<divert_rule>& rules) {
  std::vector<divert_rule> out;
  for (const divert_rule& r : rules)
    if (r.kind == rule_kind::opening) out.push_back(r);
  // Sorted so it compares equal to known_, whose entries refused_in sorts too, whatever order the
  // rules were given in.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

void drop_unrefused(std::vector<divert_rule>& rules, const rules_by_owner& refused) {
  rules.erase(std::remove_if(rules.begin(), rules.end(),
                             [&](const divert_rule& r) {
                               // Rules of any other kind always stay; only opening rules depend on
                               // an IPv6 refusal.
                               if (r.kind != rule_kind::opening) return false;
                               const auto it = refused.find(xt::owner_t{r.number, r.uid});
                               // An opening rule goes when its owner has no refusals at all, or
                               // none equal to it.
                               return it == refused.end() ||
                                      std::find(it->second.begin(), it->second.end(), r) == it->second.end();
                             }),
              rules.end());
}

ipv6_refusal::ipv6_refusal(std::string base, std::function<int()> limit_ms, const std::string& iptables,
                           std::function<bool()> nf_tables, std::string nft, runner run)
    : base_(std::move(base)),
      limit_ms_(std::move(limit_ms)),
      program_(ipv6_twin(iptables)),
      nf_tables_(std::move(nf_tables)),
      nft_(std::move(nft)),
      run_(std::move(run)) {}

// The file exists only while the kernel has IPv6 in this network namespace.
bool ipv6_refusal::needed() const { return ::access("/proc/net/if_inet6", F_OK) == 0; }

xt::chain_ref ipv6_refusal::chain_of(const xt::owner_t& owner) const {
  // The owner's chain hangs from the table's users' chain, not from OUTPUT, so its `hook` is the
  // users' chain's name.
  return {kTable, base_ + "-" + std::to_string(owner.number) + "-" + std::to_string(owner.uid) + "-6",
          xt::shared_chains(base_, kTable).users.name};
}

const std::string& ipv6_refusal::front_end() const {
  if (program_.empty()) throw firewall_error("cannot run ip6tables: not installed");
  return program_;
}

xt::listing_t ipv6_refusal::whole() {
  // Only the one table is saved, not the whole family.
  const platformprocess::exit_status s = run_(front_end() + "-save", {"-t", kTable}, std::nullopt);
  if (!s.success()) throw firewall_error("cannot read the IPv6 rule set: " + first_line(s.output));
  return xt::read_listing(base_, s.output, {kTable});
}

xt::listing_t ipv6_refusal::read(const std::set<xt::owner_t>& owners) {
  // The legacy front end can only hand out the table whole.
  if (!nf_tables_()) return whole();
  const xt::shared_chains shared(base_, kTable);
  std::vector<xt::chain_ref> chains = {shared.guard, shared.users};
  for (const xt::owner_t& owner : owners) chains.push_back(chain_of(owner));
  xt::listing_t listing;
  // The users' chain holds a jump per owner: counted, not read, as the
  // IPv4 ones.
  nft::read_chains(chains, listing, limit_ms_(), nft::family::ipv6, {shared.users.name});
  std::vector<xt::chain_ref> few;
  // If the counted users' chain has so few rules that this many owners' changes could empty it,
  // its count is dropped and it lands in `few`, to be read rule by rule below.
  xt::settle_counted(listing, shared, owners.size(), few);
  nft::read_chains(few, listing, limit_ms_(), nft::family::ipv6);
  // Where from, or whether at all, it is entered needs the hook read.
  for (const auto& [where, count] : listing.jumps)
    if (count != 1 && !xt::is_shared_chain(base_, std::get<1>(where))) return whole();
  return listing;
}

rules_by_owner ipv6_refusal::refused_in(const xt::listing_t& listing, const std::set<xt::owner_t>& owners) {
  rules_by_owner out;
  const auto table = listing.tables.find(kTable);
  // A refusal counts only behind the shared chains, in place.
  std::set<std::string> guards;
  // When the guard, users' chain or table's own guard is not in place, nothing is counted refused,
  // so every owner's refusals are made again.
  const bool guarded = xt::shared_in_place(listing, xt::shared_chains(base_, kTable), guards);
  for (const xt::owner_t& owner : owners) {
    const xt::chain_ref c = chain_of(owner);
    const auto jumps = listing.jumps.find({c.table, c.hook, c.name});
    std::vector<divert_rule> found;
    // The owner's chain must exist and be entered exactly once from the users' chain.
    if (guarded && table != listing.tables.end() && table->second.count(c.name) != 0 && jumps != listing.jumps.end() &&
        jumps->second == 1) {
      for (const std::vector<std::string>& words : table->second.at(c.name)) {
        xt::decoded d;
        // A refusal only with the guard of its ports.
        if (xt::decode(xt::comment_of(words), d) && d.owner == owner && d.kind == 'o' &&
            guards.count(xt::opening_guard_comment(d.rules)) != 0)
          found.insert(found.end(), d.rules.begin(), d.rules.end());
      }
    }
    std::sort(found.begin(), found.end());
    // Recorded even when empty, so set_once can later skip an owner known to have no refusals.
    known_[owner] = found;
    if (!found.empty()) out[owner] = std::move(found);
  }
  return out;
}

rules_by_owner ipv6_refusal::refused(const std::set<xt::owner_t>& owners) {
  return refused_in(read(owners), owners);
}

std::set<xt::owner_t> ipv6_refusal::chains_by_name(bool& strays) {
  strays = false;
  std::set<xt::owner_t> out;
  const std::string prefix = base_ + "-";
  for (const std::string& name : nft::summarize_table(kTable, false, limit_ms_(), nft::family::ipv6).chains) {
    // Shared chains are skipped; any other name with our prefix that does not parse as an owner's
    // chain is a stray.
    if (name.compare(0, prefix.size(), prefix) != 0 || xt::is_shared_chain(base_, name)) continue;
    xt::owner_t owner;
    if (parse_ipv6_chain(base_, name, owner))
      out.insert(owner);
    else
      strays = true;
  }
  return out;
}

std::set<xt::owner_t> ipv6_refusal::owners() {
  bool strays = false;
  // Strays are ignored here: only the parsed owners are wanted.
  if (nf_tables_()) return chains_by_name(strays);
  std::set<xt::owner_t> out;
  const xt::listing_t all = whole();
  const auto table = all.tables.find(kTable);
  if (table != all.tables.end())
    for (const auto& [name, rules] : table->second) {
      xt::owner_t owner;
      if (parse_ipv6_chain(base_, name, owner)) out.insert(owner);
    }
  return out;
}

rules_by_owner ipv6_refusal::refused_everyones() { return refused(owners()); }

void ipv6_refusal::set(const rules_by_owner& wanted) {
  // A change built on a reading that no longer holds (another user's
  // redirector made the shared chains meanwhile) fails whole: made again
  // from a fresh reading, as the IPv4 change is.
  for (int attempt = 1;; ++attempt) {
    try {
      // A failure other than a timeout is tried again from a fresh reading, up to kChangeTries
      // attempts in all; a timeout is raised at once.
      set_once(wanted);
      return;
    } catch (const firewall_timeout&) {
      throw;
    } catch (const firewall_error&) {
      if (attempt == xt::kChangeTries) throw;
    }
  }
}

void ipv6_refusal::set_once(const rules_by_owner& wanted) {
  std::set<xt::owner_t> changing;
  for (const auto& [owner, rules] : wanted) {
    const auto known = known_.find(owner);
    // An owner whose refusals are known to equal its wanted opening rules needs no reading or
    // writing.
    if (known == known_.end() || known->second != openings(rules)) changing.insert(owner);
  }
  if (changing.empty()) return;
  // Only the changing owners' chains are read, with the shared ones.
  const xt::listing_t now = read(changing);
  const xt::shared_chains shared(base_, kTable);
  std::string text;
  bool any = false;
  // How many owners' chains the users' chain enters once this is made.
  int left = xt::users_entered(now, shared);
  std::vector<xt::piece> needed;
  for (const xt::owner_t& owner : changing) {
    const xt::chain_ref c = chain_of(owner);
    const std::vector<xt::piece> mine = xt::refusal_pieces(c, owner, wanted.at(owner));
    std::vector<const xt::piece*> pointers;
    for (const xt::piece& p : mine) pointers.push_back(&p);
    text += xt::chain_text(now, c, pointers);
    any = any || !mine.empty();
    // Example: the users' chain enters 3 chains; an owner whose chain is entered once now wants
    // none: 3 + 0 - 1 = 2 left. max(0, …) keeps a negative count from adding chains.
    left += (mine.empty() ? 0 : 1) - (xt::chain_exists(now, c) ? std::max(0, xt::jumps_to(now, c)) : 0);
    for (xt::piece& g : xt::guard_pieces(shared, pointers)) needed.push_back(std::move(g));
  }
  // With `left` at 0 the shared chains are removed after the owners' lines; otherwise what is
  // missing of them is made before.
  if (xt::shared_touched(now, shared, text, left, needed)) {
    std::string before, after;
    xt::shared_text(now, shared, left, needed, before, after);
    text = before + text + after;
  }
  // Forgotten before the restore, so that if it fails these owners are read again next time rather
  // than trusted.
  for (const xt::owner_t& owner : changing) known_.erase(owner);
  if (!text.empty()) {
    // One restore commits the whole table at once.
    const platformprocess::exit_status s = run_(front_end() + "-restore", {"-w", "--noflush"},
                                                std::string("*") + kTable + "\n" + text + "COMMIT\n");
    if (!s.success()) throw firewall_error("cannot change the IPv6 refusals: " + first_line(s.output));
  }
  for (const xt::owner_t& owner : changing) known_[owner] = openings(wanted.at(owner));
  // When no changed owner keeps any refusal, the table may now be empty.
  if (!any) drop_empty_table();
}

std::string ipv6_refusal::removal_text(bool first_try) {
  bool strays = false;
  // Later tries, and the legacy front end, read the whole table so every chain of ours is found.
  if (!first_try || !nf_tables_()) return xt::remove_all_text(whole());
  const std::set<xt::owner_t> owners = chains_by_name(strays);
  // A chain named as ours but not of this layout needs the whole table to find its jumps.
  if (strays) return xt::remove_all_text(whole());
  // Our chains alone, the jumps into them taken from the kernel's count of
  // references as it is: a removal built on a count that is off fails
  // whole, and the next try reads the table.
  const xt::shared_chains shared(base_, kTable);
  std::vector<xt::chain_ref> chains = {shared.guard, shared.users};
  for (const xt::owner_t& owner : owners) chains.push_back(chain_of(owner));
  xt::listing_t listing;
  nft::read_chains(chains, listing, limit_ms_(), nft::family::ipv6);
  std::string text;
  // Index 2 on are the owners' chains; each is removed with its jump and rules, while the guard
  // and users' chain are removed by shared_text below.
  for (std::size_t i = 2; i < chains.size(); ++i) text += xt::chain_text(listing, chains[i], {});
  std::string before, after;
  if (xt::chain_exists(listing, shared.guard) || xt::chain_exists(listing, shared.users))
    xt::shared_text(listing, shared, 0, {}, before, after);
  text += after;
  // "" tells remove_all there is nothing to do.
  return text.empty() ? text : std::string("*") + kTable + "\n" + text + "COMMIT\n";
}

bool ipv6_refusal::any_chain_of_ours() {
  if (!nf_tables_()) return !whole().ours.empty();
  const std::string prefix = base_ + "-";
  // The shared chains count as well: any name with our prefix.
  for (const std::string& name : nft::summarize_table(kTable, false, limit_ms_(), nft::family::ipv6).chains)
    if (name.compare(0, prefix.size(), prefix) == 0) return true;
  return false;
}

void ipv6_refusal::remove_all() {
  known_.clear();
  for (int attempt = 0;; ++attempt) {
    // The first attempt reads only our chains; the second reads the whole table, and its failure
    // is raised.
    const std::string text = removal_text(attempt == 0);
    if (text.empty()) break;
    const platformprocess::exit_status s = run_(front_end() + "-restore", {"-w", "--noflush"}, text);
    if (s.success()) break;
    if (attempt == 1) throw firewall_error("cannot remove the IPv6 refusals: " + first_line(s.output));
  }
  // Checked once more after the restore, since a restore that succeeds may still leave chains
  // another process made meanwhile.
  if (any_chain_of_ours()) throw firewall_error("cannot remove the IPv6 refusals: chains of ours are left");
  drop_empty_table();
}

void ipv6_refusal::drop_empty_table() {
  if (nft_.empty() || !nf_tables_()) return;
  const nft::table_summary t = nft::summarize_table(kTable, true, limit_ms_(), nft::family::ipv6);
  // The table is deleted only when it exists and holds nothing but empty built-in chains; the
  // result of nft is not checked.
  if (t.exists && t.only_empty_base_chains) (void)run_(nft_, {"delete", "table", "ip6", kTable}, std::nullopt);
}

}  // namespace platformfirewall
