// How an owner's divert rules become netfilter rules of the iptables front
// end, how an iptables-save listing is read back into them, and the
// iptables-restore text of a change. Kept apart from running the front end
// so tests can check the text without root.
#pragma once

#include <platformfirewall/firewall.h>

#include <map>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace platformfirewall::xt {

// How many times in all a change is made from a fresh reading when it
// fails: one built on a reading that no longer holds fails whole, and
// redirectors started at the same moment (a bootstrap's start) cross each
// other's changes, a few of them one after another.
constexpr int kChangeTries = 4;

// Ports one multiport match takes; a run of two or more ports takes two.
constexpr std::size_t MULTIPORT_SLOTS = 15;

// One chain: its table, its name and the built-in chain that enters it.
struct chain_ref {
  std::string table;
  std::string name;
  std::string hook;
};

// Whose rules a chain holds: rule number and owner.
struct owner_t {
  std::uint16_t number = 0;
  std::uint32_t uid = 0;
  bool operator<(const owner_t& o) const { return std::tie(number, uid) < std::tie(o.number, o.uid); }
  bool operator==(const owner_t& o) const { return number == o.number && uid == o.uid; }
};

// Every uid a socket can have: "! --uid-owner" with it matches only packets
// of no user's socket (none, an orphaned one, or the kernel's own).
extern const char* const kNoUsersSocket;

// The tables we use, in the order a change writes them.
extern const std::vector<std::string> kTables;
// The IPv6 table of the refusals (ipv6_refusal.h).
extern const char* const kIpv6Table;

// The two chains all owners share in one table, so that a packet that is
// none of ours leaves after a few tests whatever the number of owners: the
// guard "<base>-guard-<r|o|p>", entered from the hook by TCP packets only,
// sends on to the users' chain "<base>-users-<r|o|p>" only what may be
// ours (raw: from an engine's address to a local address outside
// 127.0.0.0/8; security: a connection carrying a mark of ours, or the SYN
// of a new connection to a port some owner diverts; mangle: a packet
// carrying a mark of ours); the users' chain holds one plain jump per
// owner's chain. The guard's rules carry comments "quorlix guard
// connection", "quorlix guard mark" and, one per set of ports or engine
// address, "quorlix guard ports <ports>" or "quorlix guard engine
// <address>/32". The IPv6 filter table's refusals have the same pair,
// "<base>-guard-6" and "<base>-users-6", its guard letting on only an
// opening SYN to an owner's ports ("quorlix guard ports <ports>"). Made with the first owner, left while any
// owner's chain is entered from the users' chain, removed with the last.
struct shared_chains {
  chain_ref guard;  // entered from the built-in hook
  chain_ref users;  // entered from the guard (its `hook`)
  shared_chains(const std::string& base, const std::string& table);
};
// The users' chain's name alone.
std::string users_chain_name(const std::string& base, const std::string& table);
bool is_shared_chain(const std::string& base, const std::string& name);

// The three chains of one owner: "<base>-<number>-<uid>-r" in raw OUTPUT
// (engine rules), "-o" in security OUTPUT (opening and connection rules),
// "-p" in mangle POSTROUTING (the mark of a diverted SYN kept as its
// connection's), each entered from its table's users' chain.
struct owner_chains {
  chain_ref raw, out, post;
  owner_chains(const std::string& base, const owner_t& owner);
  std::vector<chain_ref> all() const { return {raw, out, post}; }
};

// The owner a chain name of ours stands for, and which of the three it is
// ('r', 'o', 'p'); false for any other name.
bool parse_chain_name(const std::string& base, const std::string& name, owner_t& owner, char& which);

// One netfilter rule: its chain and the words after "-A <chain>" (matches,
// comment, target).
struct piece {
  chain_ref chain;
  std::vector<std::string> words;
};

// The netfilter rules of one owner's whole rule set, in order: runs of
// ports of consecutive opening rules of one queue share a multiport rule;
// with any opening rule, the two rules that keep the owner's mark. Each
// carries a comment that gives its divert rules back: "quorlix n=<number>
// u=<uid> q=<queue> k=<o|c|e|m> p=<ports> a=<address>", where the ports of
// an opening rule are its runs ("25,993-995"), those of a mark rule its
// index (0 or 1) and those of a connection rule its form (1: no SYN). An engine rule is two kernel rules with one comment: one
// for the owner's sockets, one for the packets of no user's socket (the
// kernel's own answers for the engine's closed connections).
std::vector<piece> pieces(const std::string& base, const owner_t& owner, const std::vector<divert_rule>& rules);

// The IPv6 refusals of the owner's opening rules in `chain`: the same
// matches with the same comments, answered with a reset instead of going
// to a queue.
std::vector<piece> refusal_pieces(const chain_ref& chain, const owner_t& owner, const std::vector<divert_rule>& rules);

// One of our comments read back: the divert rules it carries (none for a
// mark rule, whose index goes to mark_part); false when the text is not one
// of ours.
struct decoded {
  owner_t owner;
  char kind = 0;  // 'o', 'c', 'e', 'm'
  int mark_part = -1;
  std::vector<divert_rule> rules;
};
bool decode(const std::string& comment, decoded& out);

// The words of one listing line, with double-quoted words joined again.
std::vector<std::string> split_line(const std::string& line);

// The comment of a line's words, or "".
std::string comment_of(const std::vector<std::string>& words);

// What an iptables-save listing holds of ours.
struct listing_t {
  // Each table's chains and their rules (words after "-A <chain>").
  std::map<std::string, std::map<std::string, std::vector<std::vector<std::string>>>> tables;
  // Each table's chains' policies ("-" for a chain that is not built in).
  std::map<std::string, std::map<std::string, std::string>> policies;
  // Chains whose name begins with "<base>-" (ours, also of an older
  // layout), by table.
  std::map<std::string, std::set<std::string>> ours;
  // Jumps from a built-in hook to a chain of ours: (table, hook, chain) ->
  // how many.
  std::map<std::tuple<std::string, std::string, std::string>, int> jumps;
  // Each table's users' chain where it was counted rather than read: how
  // many owners' chains it enters.
  std::map<std::string, int> entered;
};
listing_t read_listing(const std::string& base, const std::string& save_output);
// The same of `tables` (by default raw, security and mangle).
listing_t read_listing(const std::string& base, const std::string& save_output, const std::vector<std::string>& tables);

// The rules the listing holds, owner by owner: a kernel rule counts only in
// an owner's chain that its hook enters exactly once, and opening rules
// only with both mark rules in place.
std::vector<divert_rule> rules_in(const std::string& base, const listing_t& listing);

// The iptables-restore --noflush text that makes each owner's rules those
// given (an empty set: none, no chain, no jump), from what `listing` holds;
// "" when nothing is to be done.
std::string restore_text(const std::string& base, const listing_t& listing,
                         const std::map<owner_t, std::vector<divert_rule>>& wanted);

// The restore text of one chain of ours: made or emptied and filled with
// `mine`, entered once, first, from its hook; or, with none, its jumps,
// its rules and itself removed where it exists. Without the table's lines.
std::string chain_text(const listing_t& listing, const chain_ref& chain, const std::vector<const piece*>& mine);

// Whether `chain` holds `mine` already, as a listing tells: entered once
// from its hook, and its rules those of `mine` in order, told apart by
// their comments and whether they are for no user's socket (what a reading
// of nf_tables gives back).
bool chain_holds(const listing_t& listing, const chain_ref& chain, const std::vector<const piece*>& mine);
// One rule as a restore line: "<op> <chain> <words>", quoted as needed.
std::string rule_line(const std::string& op, const std::string& chain, const std::vector<std::string>& words);

// How often `c` is entered from its hook (as the listing counts: from the
// rules read, or the kernel's count of references); whether it exists.
int jumps_to(const listing_t& listing, const chain_ref& c);
bool chain_exists(const listing_t& listing, const chain_ref& c);

// The guard rules of `table` that the owners' pieces `mine` need: the
// table's own, and with opening rules one per set of ports.
std::vector<piece> guard_pieces(const shared_chains& shared, const std::vector<const piece*>& mine);
// The comment of the guard every owner's chain of the table needs ("" in
// a table that has none).
std::string own_guard_comment(const shared_chains& shared);
// The comment of the guard for an opening rule's ports (as its multiport
// match writes them), and of the guard for an engine's address.
std::string port_guard_comment(const std::string& dports);
std::string engine_guard_comment(std::uint32_t address);
// The comment of the guard an opening rule's port runs need.
std::string opening_guard_comment(const std::vector<divert_rule>& runs);

// An address as a dotted quad.
std::string quad(std::uint32_t address);

// The shared chains of a table, given how many owners' chains the users'
// chain enters once the change is made (`left`) and the guard rules the
// changed owners need: the text that makes what is missing of them, to go
// before the owners' own lines (`before`), or with none left, the text
// that removes them, after (`after`).
void shared_text(const listing_t& listing, const shared_chains& shared, int left, const std::vector<piece>& needed,
                 std::string& before, std::string& after);
// Where the users' chain of `shared` was counted by nft::read_chains (its
// count in the listing's `entered`), takes its guard's rules off the count;
// where so few are left that a change of `changing` owners may empty it,
// drops the count and adds the chain to `few`, to be read rule by rule (the
// count is only a hint).
void settle_counted(listing_t& listing, const shared_chains& shared, std::size_t changing, std::vector<chain_ref>& few);
// Whether a change touches the shared chains of `shared`: it writes an
// owner's lines (`owners_text`), needs guard rules (made where missing), or
// leaves no owner behind them (`left`) where they exist.
bool shared_touched(const listing_t& listing, const shared_chains& shared, const std::string& owners_text, int left,
                    const std::vector<piece>& needed);
// What the users' chain of a table holds, as the listing counts it.
int users_entered(const listing_t& listing, const shared_chains& shared);
// The same, made in `listing`.
void apply_shared(listing_t& listing, const shared_chains& shared, int left, const std::vector<piece>& needed);

// Whether the shared chains of `table` are in place as a listing holds
// them (made, entered once, the table's own guard there), and the guard
// comments they hold.
bool shared_in_place(const listing_t& listing, const shared_chains& shared, std::set<std::string>& guards);

// What `listing` becomes once the restore_text of `wanted` was applied.
void apply(const std::string& base, listing_t& listing, const std::map<owner_t, std::vector<divert_rule>>& wanted);

// The text that removes every chain of ours (every name beginning with
// "<base>-") with every jump to it; "" when there is none.
std::string remove_all_text(const listing_t& listing);

}  // namespace platformfirewall::xt
