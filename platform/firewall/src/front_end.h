// The iptables front end of one family as our rules need it: what the rule
// set holds of ours, read no further than a change or a check needs, and
// the restore that changes it. The two front ends differ only here: with
// nf_tables, the chains asked for are read from the kernel chain by chain
// (nft_reader.h), so that others' rules cost nothing; the legacy kernel
// interface hands out and takes whole tables, read with the -save program.
#pragma once

#include "iptables_rules.h"

#include <platformprocess/process.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace platformfirewall {

// The time of one call of the firewall: each run of a program and each
// reading it makes is given the limit, and the whole call kCallRuns times
// the limit.
class deadline {
 public:
  // `abandoned` (when given) is the firewall's: once set, the call gives up.
  explicit deadline(int limit_ms, const std::atomic<bool>* abandoned = nullptr)
      : limit_ms_(limit_ms),
        end_(std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms) * kCallRuns),
        abandoned_(abandoned) {}
  // What the next run or reading is given: the limit, or what is left of
  // the call where that is less; raises firewall_timeout when nothing is,
  // or when the call was given up.
  int left_ms() const;
  int limit_ms() const { return limit_ms_; }
  // Raises firewall_timeout when the call was given up.
  void check_given_up() const;

 private:
  int limit_ms_;
  std::chrono::steady_clock::time_point end_;
  const std::atomic<bool>* abandoned_;
};

// One reading of a family and how far it goes: every chain of ours, or the
// chains of some owners; `saved` when it is the -save program's (the
// tables whole, the hooks' rules with them).
struct reading {
  xt::listing_t listing;
  bool whole = false;
  std::set<xt::owner_t> owners;
  bool saved = false;
  bool covers(const std::set<xt::owner_t>& wanted) const;
};

// Runs a program (path, arguments, standard input) within `limit_ms`;
// raises firewall_error, firewall_timeout when it does not answer in time.
using program_runner = std::function<platformprocess::exit_status(
    const std::string&, const std::vector<std::string>&, const std::optional<std::string>&, int limit_ms)>;

// How every front-end program runs: through the process layer by absolute
// path with an argument vector, no shell, a fixed environment and a clean
// process state, its output captured.
platformprocess::exit_status run_front_end(const std::string& program, const std::vector<std::string>& args,
                                           const std::optional<std::string>& input, int limit_ms);
// The system's iptables (its own choice of front end) first, then either
// front end by name, with its -save and -restore programs; "" where there
// is none. The same of nft.
std::string find_iptables();
std::string find_nft();
// Whether `iptables` is the nf_tables front end, by its version.
bool is_nf_tables(const std::string& iptables, const program_runner& run, const deadline& by);

class front_end {
 public:
  front_end(const xt::names& n, xt::family f, std::string program, program_runner run)
      : names_(n), family_(f), program_(std::move(program)), run_(std::move(run)) {}
  virtual ~front_end() = default;
  front_end(const front_end&) = delete;
  front_end& operator=(const front_end&) = delete;

  xt::family fam() const { return family_; }
  // The chains of `wanted` with the shared ones; the whole rule set where a
  // chain is not entered exactly once by the kernel's count (where from,
  // or whether at all, needs the hooks read).
  virtual reading owners(const std::set<xt::owner_t>& wanted, const deadline& by) = 0;
  // Every owner's chains.
  virtual reading everyones(const deadline& by) = 0;
  // Every chain of ours for a removal: with nf_tables found by name and
  // read chain by chain, the kernel's count of references taken for the
  // jumps from their hooks as it is (a removal built on a count that is off
  // fails whole, and the next try reads the whole rule set); the whole rule
  // set where a chain of ours is not of this layout.
  virtual reading for_removal(bool first_try, const deadline& by) = 0;
  // Whether any chain of ours is left, of any layout.
  virtual bool any_chain_of_ours(const deadline& by) = 0;
  // With nf_tables, the tables we use that nothing is left in go, so
  // nothing of ours stays.
  virtual void drop_empty_tables(const deadline& by) = 0;
  // What a start's choice of queue reads (IPv4): the security table's
  // connection rules of every owner.
  virtual std::vector<divert_rule> queue_rules(const deadline& by) = 0;

  // The whole rule set of the family's tables (also every chain of an
  // older layout of ours), from the -save program.
  reading whole(const deadline& by);
  // One -restore --noflush of `text`: one commit per table, with either
  // front end (restore_text orders the tables so that each step between
  // two is safe).
  platformprocess::exit_status restore(const std::string& text, const deadline& by);

 protected:
  const std::string& program() const;

  const xt::names& names_;
  xt::family family_;
  std::string program_;
  program_runner run_;
};

// The front end of family `f` whose iptables (or ip6tables) program is
// `program` ("" where there is none: every use raises firewall_error);
// with nf_tables, `nft` is the nft program's path (or "") for dropping
// empty tables.
std::unique_ptr<front_end> make_front_end(const xt::names& n, xt::family f, std::string program, bool nf_tables,
                                          std::string nft, program_runner run);

}  // namespace platformfirewall
