// Reading chains of ours straight from nf_tables through netlink, chain by
// chain, for the nf_tables front end: what a chain holds is asked of the
// kernel by its table and name, so what it costs does not grow with other
// rules (the iptables programs read a table's base chains whole for any
// listing). Only what our rules carry is read back: each rule's comment,
// and whether it matches packets of no user's socket.
#pragma once

#include "iptables_rules.h"

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace platformfirewall::nft {

using xt::family;

// Adds what `chains` (each in its own table, of family `of`) hold to `listing`: a
// chain that exists, its rules (as words: the comment, and
// "! --uid-owner 0-4294967294" for a rule of no user's socket), and as its
// jumps from its hook, the references the kernel counts to it (from any
// rule). Raises firewall_error, firewall_timeout after `timeout_ms`.
// A chain in `counted` is not read rule by rule: its references go to
// the listing's `entered` of its table (what a users' chain holds, with
// the references to it), jumps to it not told. With `uses` (a dump's
// chains and their references, as table_summary holds them), a chain's
// existence and references are taken from it instead of asked one by one.
void read_chains(const std::vector<xt::chain_ref>& chains, xt::listing_t& listing, int timeout_ms,
                 family of = family::ipv4, const std::set<std::string>& counted = {},
                 const std::map<std::string, std::uint32_t>* uses = nullptr);

// The same of `chains` in `table` (of family `of`), from one dump of the
// table's rules, the chains' existence and references taken from `uses`
// (as table_summary holds them): cheaper than asking chain by chain only
// where the table holds few rules beside theirs.
void read_chains_at_once(const std::string& table, const std::vector<xt::chain_ref>& chains, xt::listing_t& listing,
                         int timeout_ms, const std::set<std::string>& counted,
                         const std::map<std::string, std::uint32_t>& uses, family of);

// Whether one dump of a table's rules costs less than asking for `ours`
// chains one by one, given the references the table's other chains hold
// (`others`, as table_summary counts them): only where others' rules are
// few beside ours.
bool one_dump_pays(long others, std::size_t ours);

// The connection rules of every owner's chain of the security table, which
// name the owners' queues (a start's choice of queue), as rules_in counts
// them: behind the shared chains in place, each in an owner's chain
// entered exactly once. Read in one dump of the table's chains and one of
// its rules, with no listing built: a start among many users reads them
// all. False, with nothing in `out`, where the table holds many rules of
// others (asking chain by chain costs less then) or a chain's references
// are not those of a settled rule set: the caller reads the usual way.
bool read_connection_rules(const xt::names& n, int timeout_ms, std::vector<divert_rule>& out);

// The generation of the rule set of the caller's network namespace: it
// changes with every change committed, so a reading made of several
// answers holds where it is the same before and after them. Raises as
// read_chains.
std::uint32_t generation(int timeout_ms);

// Called after each answer of the kernel (none unless set): a test makes
// a change there, between two answers of one reading.
void set_after_answer(std::function<void()> hook);

// What one table holds, in short.
struct table_summary {
  std::string name;
  bool exists = false;
  std::vector<std::string> chains;  // every chain's name
  std::map<std::string, std::uint32_t> uses;  // each chain's references (its rules among them)
  bool only_empty_base_chains = true;  // no rule, no chain of its own, every policy accept
};

// The chains of `table` (of family `of`); `look_for_rules` also tells whether it
// holds any rule (from the first part of a dump of its rules). Raises as
// read_chains.
table_summary summarize_table(const std::string& table, bool look_for_rules, int timeout_ms,
                              family of = family::ipv4);
// The same of every table of family `of` in one dump of its chains (only
// the tables that hold a chain are there); `look_for_rules` as above, for
// each table that may hold none.
std::vector<table_summary> summarize_tables(bool look_for_rules, int timeout_ms, family of);

}  // namespace platformfirewall::nft
