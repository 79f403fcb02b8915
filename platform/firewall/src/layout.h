// Where our rules live: the families and tables we use, the hook each is
// entered from, and the names of our chains. The only place that knows the
// names' format.
#pragma once

#include <platformfirewall/firewall.h>

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

namespace platformfirewall::xt {

// The kernel's families of tables: IPv4 ("ip") and IPv6 ("ip6").
enum class family : std::uint8_t { ipv4, ipv6 };
constexpr family kFamilies[] = {family::ipv4, family::ipv6};
const char* family_name(family f);  // "IPv4", "IPv6"

// One table we use: its family, its name, the letter its chains' names
// end in, the built-in chain (hook) they are entered from, and how many
// rules of its users' chain enter one block of owners' chains (0: the
// owners' chains are entered from the users' chain itself).
struct table_ref {
  family fam;
  const char* name;
  char letter;
  const char* hook;
  int dispatch;
};

// Owners' chains are grouped by uid in blocks of 2^kBlockBits (aligned),
// each block a chain of its own entered from the users' chain by a rule
// that lets on only what may be its owners': a packet, however many users
// are served, walks the few blocks' rules and one block's owners' chains
// instead of every owner's. Not in raw, whose packets of no user's socket
// no uid tells apart.
constexpr unsigned kBlockBits = 5;
constexpr std::uint32_t block_of(std::uint32_t uid) { return uid >> kBlockBits; }
// The last block a range can match ends below 4294967295 (see MAX_RULE_UID).
static_assert(((MAX_RULE_UID >> kBlockBits) << kBlockBits) + (1u << kBlockBits) - 1 == MAX_RULE_UID);

// The tables of a family, in the order a change writes them: IPv4 raw
// OUTPUT ('r': engine rules), security OUTPUT ('o': opening and connection
// rules; after the host's filter rules), mangle POSTROUTING ('p': a
// diverted SYN's mark kept as its connection's) and filter OUTPUT ('f':
// the refusals, since a reset is allowed only there, and the marks that let
// a diverted SYN past them); IPv6 filter OUTPUT ('6': the refusals only).
const std::vector<table_ref>& tables_of(family f);
// The table of `f` named `name`, or nullptr.
const table_ref* find_table(family f, const std::string& name);

// Whose rules a chain holds: rule number and owner.
struct owner_t {
  std::uint16_t number = 0;
  std::uint32_t uid = 0;
  bool operator<(const owner_t& o) const { return std::tie(number, uid) < std::tie(o.number, o.uid); }
  bool operator==(const owner_t& o) const { return number == o.number && uid == o.uid; }
};

// One chain: its family, table, name, the chain that enters it and how
// many of that chain's rules do.
struct chain_ref {
  std::string table;
  std::string name;
  std::string hook;
  family fam = family::ipv4;
  int entries = 1;
  bool in_block = false;  // an owner's chain entered from its block
};

// The names of our chains, for one base ("quorlix"):
//  - "<base>-<number>-<uid>-<letter>": an owner's chain of the table with
//    that letter, entered from its block (or the table's users' chain);
//  - "<base>-guard-<letter>": the table's guard, entered from its hook;
//  - "<base>-users-<letter>": the table's users' chain, entered from the
//    guard;
//  - "<base>-users-<letter>-<block>": a block of owners' chains, entered
//    from the users' chain.
// Any other chain whose name begins with "<base>-" is ours too (an older
// layout): a removal takes it along.
class names {
 public:
  explicit names(std::string base) : base_(std::move(base)) {}
  const std::string& base() const { return base_; }

  chain_ref owner_chain(const owner_t& owner, const table_ref& table) const;
  chain_ref guard(const table_ref& table) const;
  chain_ref users(const table_ref& table) const;
  chain_ref block(const table_ref& table, std::uint32_t block) const;
  // The block of a block's chain of family `f`; false for any other name.
  bool parse_block(family f, const std::string& name, const table_ref*& table, std::uint32_t& block) const;
  // Whether the name begins with "<base>-".
  bool ours(const std::string& name) const;
  // Whether it is a guard, users' or block's chain of any table.
  bool shared(const std::string& name) const;
  // The owner and table of an owner's chain of family `f`, as written (one
  // form only); false for any other name.
  bool parse(family f, const std::string& name, owner_t& owner, const table_ref*& table) const;

 private:
  std::string base_;
};

// An address as a dotted quad; a number in hexadecimal ("0x1f").
std::string quad(std::uint32_t address);
std::string hex(std::uint32_t value);
// Plain decimal without a sign or leading zero (what we write), at most
// `max`; false for anything else.
bool read_decimal(const std::string& text, unsigned long long max, unsigned long long& out);

}  // namespace platformfirewall::xt
