// How an owner's divert rules become netfilter rules of the iptables front
// end in each family, how a listing of what is installed is read back into
// them, and the iptables-restore text of a change. Kept apart from running
// the front end so tests can check the text without root.
#pragma once

#include <platformfirewall/firewall.h>

#include "layout.h"

#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace platformfirewall::xt {

// Each owner's rules, as read or wanted.
using rules_by_owner = std::map<owner_t, std::vector<divert_rule>>;

// Raises firewall_error unless every rule of `rules` has this number and
// owner, and refusals stand beside no rule of another kind.
void check_set(std::uint16_t number, std::uint32_t uid, const std::vector<divert_rule>& rules);

// Ports one multiport match takes; a run of two or more ports takes two.
constexpr std::size_t MULTIPORT_SLOTS = 15;

// Every uid a socket can have: "! --uid-owner" with it matches only packets
// of no user's socket (none, an orphaned one, or the kernel's own).
extern const char* const kNoUsersSocket;

// One netfilter rule: its chain and the words after "-A <chain>" (matches,
// comment, target).
struct piece {
  chain_ref chain;
  std::vector<std::string> words;
};

// The netfilter rules of one owner's whole rule set in both families, in
// order: runs of ports of consecutive opening rules of one queue (or of
// consecutive refusals) share a multiport rule; with any opening rule, the
// two rules that keep the owner's mark. An opening rule is its queue's
// rule in security, the mark in filter that lets its SYN past the
// refusals, and a reset over IPv6; a refusal is a reset in both filter
// tables. Each carries a comment that gives its divert rules back:
// "quorlix n=<number> u=<uid> q=<queue> k=<o|c|e|m|x> p=<ports>
// a=<address>", where the ports of an opening rule or a refusal are its
// runs ("25,993-995"), those of a mark rule its index (0 or 1) and those of
// a connection rule its form (1: no SYN). An engine rule is two kernel
// rules with one comment: one for the owner's sockets, one for the packets
// of no user's socket (the kernel's own answers for the engine's closed
// connections).
std::vector<piece> pieces(const names& n, const owner_t& owner, const std::vector<divert_rule>& rules);

// Whether an owner's chains are entered after every other's in their
// users' chain: a set of refusals is, so that every opening rule's mark is
// made before any refusal looks for it; any other set is entered first.
bool entered_last(const std::vector<divert_rule>& rules);

// One of our comments read back: the divert rules it carries (none for a
// mark rule, whose index goes to mark_part); false when the text is not one
// of ours.
struct decoded {
  owner_t owner;
  char kind = 0;  // 'o', 'c', 'e', 'm', 'x'
  int mark_part = -1;
  std::vector<divert_rule> rules;
};
bool decode(const std::string& comment, decoded& out);

// The words of one listing line, with double-quoted words joined again.
std::vector<std::string> split_line(const std::string& line);
// The comment of a line's words, or "".
std::string comment_of(const std::vector<std::string>& words);
// One rule as a restore line: "<op> <chain> <words>", quoted as needed.
std::string rule_line(const std::string& op, const std::string& chain, const std::vector<std::string>& words);

// What a listing of one family holds of ours: from its -save program, or
// read chain by chain (nft_reader.h).
struct listing_t {
  // Each table's chains and their rules (words after "-A <chain>").
  std::map<std::string, std::map<std::string, std::vector<std::vector<std::string>>>> tables;
  // Each table's chains' policies ("-" for a chain that is not built in).
  std::map<std::string, std::map<std::string, std::string>> policies;
  // Chains whose name begins with "<base>-" (ours, also of an older
  // layout), by table.
  std::map<std::string, std::set<std::string>> ours;
  // Jumps from a built-in hook or a shared chain to a chain of ours:
  // (table, from, chain) -> how many.
  std::map<std::tuple<std::string, std::string, std::string>, int> jumps;
  // Each table's users' chain where it was counted rather than read: how
  // many rules it holds.
  std::map<std::string, int> entered;
  // Whether the -save program listed it: the jumps from every chain of the
  // tables, not the kernel's count of references.
  bool saved = false;
};
// The tables of family `f` in the output of its -save program.
listing_t read_listing(const names& n, family f, const std::string& save_output);

// How often `c` is entered from its hook (as the listing counts: from the
// rules read, or the kernel's count of references); whether it exists.
int jumps_to(const listing_t& listing, const chain_ref& c);
bool chain_exists(const listing_t& listing, const chain_ref& c);

// What is in place: the rules the listings hold (IPv4's, and IPv6's where
// the host has IPv6; a family not given is neither read nor asked for),
// owner by owner in the order they were set. A kernel
// rule counts only in an owner's chain that its users' chain enters
// exactly once, behind its table's shared chains in place with the guard it
// needs; a divert rule counts only where every kernel rule pieces() makes
// of it does (an opening rule with its mark rules and its refusal over
// IPv6, an engine rule with both halves).
std::vector<divert_rule> rules_in(const names& n, const listing_t* ipv4, const listing_t* ipv6);

// The restore text of family `f` that makes each owner's rules those given
// (an empty set: none, no chain, no jump), from what `listing` holds; ""
// when nothing is to be done.
std::string restore_text(const names& n, family f, const listing_t& listing, const rules_by_owner& wanted);
// What `listing` becomes once the restore_text of `wanted` was applied.
void apply(const names& n, family f, listing_t& listing, const rules_by_owner& wanted);
// The text that removes every chain of ours the listing holds (every name
// beginning with "<base>-") with every jump to it; "" when there is none.
std::string remove_all_text(const listing_t& listing);

// The restore text of one chain of ours: made or emptied and filled with
// `mine`, entered once (first, or after every other where `last`); or,
// with none, its jumps, its rules and itself removed where it exists.
// Without the table's lines. Nothing where the chain holds `mine` already.
std::string chain_text(const listing_t& listing, const chain_ref& chain, const std::vector<const piece*>& mine,
                       bool last);
// Whether `chain` holds `mine` already, as a listing tells: entered once
// from its hook, and its rules those of `mine` in order, told apart by
// their comments and whether they are for no user's socket (what a reading
// of nf_tables gives back).
bool chain_holds(const listing_t& listing, const chain_ref& chain, const std::vector<const piece*>& mine);

// The chains all owners share in one table, so that a packet that is none
// of ours leaves after a few tests whatever the number of owners: the guard
// "<base>-guard-<letter>", entered from the hook by TCP packets only, sends
// on to the users' chain only what may be ours (raw: from an engine's
// address to a local address outside 127.0.0.0/8; security: a connection
// carrying a mark of ours, or the SYN of a new connection to a port some
// owner diverts; mangle: a packet carrying a mark of ours; filter: the SYN
// of a new connection to a port some owner diverts or refuses, whose mark
// of ours, made there to let it past the refusals, the guard takes off
// again after the users' chain); the users' chain holds the dispatch rules
// of each block of owners' chains (dispatch_pieces), and a block one plain
// jump per owner's chain (in raw, the users' chain the owners' jumps
// itself). The guard's rules carry comments "quorlix guard
// connection", "quorlix guard mark", "quorlix guard clear" and, one per
// set of ports or engine address, "quorlix guard ports <ports>" or
// "quorlix guard engine <address>/32". Made with the first owner, left
// while the users' chain holds anything, removed with the last owner;
// each block likewise with its first and last owner.
struct shared_chains {
  chain_ref guard;  // entered from the built-in hook
  chain_ref users;  // entered from the guard (its `hook`)
  table_ref table;
  shared_chains(const names& n, const table_ref& table);
};

// The rules of a table's users' chain that enter block `block` of owners'
// chains (the table's dispatch of them): "quorlix block <block>" lets on
// the packets of the block's owners' sockets (security, filter) or those
// carrying their marks (mangle), "quorlix block <block> connection" in
// security those of their diverted connections.
std::vector<piece> dispatch_pieces(const names& n, const table_ref& table, std::uint32_t block);

// How often a chain of ours is entered from its hook (`entered_from`, from
// the hook's rules where the listing holds them, else as the listing
// counts) and from anywhere (`references`): in place, both are the chain's
// `entries`.
int entered_from(const listing_t& listing, const chain_ref& c);
int references(const listing_t& listing, const chain_ref& c);
bool entered_as_made(const listing_t& listing, const chain_ref& c);

// The guard rules of a table that the owners' pieces `mine` need: the
// table's own, and one per set of ports or engine address.
std::vector<piece> guard_pieces(const shared_chains& shared, const std::vector<const piece*>& mine);
// The comment of the guard a kernel rule of ours (as decoded from its
// comment) needs in `table`; "" where it needs only the table's own.
std::string needed_guard_comment(const table_ref& table, const decoded& d);
// The comment of the table's own guard ("" in a table that has none).
std::string own_guard_comment(const shared_chains& shared);

// Whether the shared chains of a table are in place as a listing holds
// them (made, entered once, the table's own guard there), and the guard
// comments they hold.
bool shared_in_place(const listing_t& listing, const shared_chains& shared, std::set<std::string>& guards);
// What the users' chain of a table holds, as the listing counts it.
int users_entered(const listing_t& listing, const shared_chains& shared);
// Where the users' chain of `shared` was counted by nft::read_chains (its
// count in the listing's `entered`), takes its guard's rules off the count;
// where so few are left that a change of `changing` owners may empty it,
// drops the count and adds the chain to `few`, to be read rule by rule (the
// count is only a hint).
void settle_counted(listing_t& listing, const shared_chains& shared, std::size_t changing, std::vector<chain_ref>& few);
// The shared chains of a table, given how many owners' chains the users'
// chain enters once the change is made (`left`) and the guard rules the
// changed owners need: the text that makes what is missing of them, to go
// before the owners' own lines (`before`), or with none left, the text
// that removes them, after (`after`).
void shared_text(const listing_t& listing, const shared_chains& shared, int left, const std::vector<piece>& needed,
                 std::string& before, std::string& after);
// Whether a change touches the shared chains of `shared`: it writes an
// owner's lines (`owners_text`), needs guard rules (made where missing), or
// leaves no owner behind them (`left`) where they exist.
bool shared_touched(const listing_t& listing, const shared_chains& shared, const std::string& owners_text, int left,
                    const std::vector<piece>& needed);
// The same as shared_text, made in `listing`.
void apply_shared(listing_t& listing, const shared_chains& shared, int left, const std::vector<piece>& needed);

}  // namespace platformfirewall::xt
