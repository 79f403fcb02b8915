// Readings of the rule set as far as they need to go, and the restore, for
// either front end.
#include "front_end.h"

#include "nft_reader.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace platformfirewall {

namespace {

// The fixed environment of every front-end run.
const std::vector<std::string> kEnvironment = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C"};

bool executable(const std::string& path) { return access(path.c_str(), X_OK) == 0; }

std::string first_line(const std::string& text) {
  std::string line = text.substr(0, text.find('\n'));
  return line.empty() ? "no message" : line;
}

// The legacy kernel interface: every reading is the -save program's.
class saved_front_end : public front_end {
 public:
  using front_end::front_end;
  reading owners(const std::set<xt::owner_t>&, const deadline& by) override { return whole(by); }
  reading everyones(const deadline& by) override { return whole(by); }
  reading for_removal(bool, const deadline& by) override { return whole(by); }
  bool any_chain_of_ours(const deadline& by) override { return !whole(by).listing.ours.empty(); }
  void drop_empty_tables(const deadline&) override {}
  std::vector<divert_rule> queue_rules(const deadline& by) override {
    const reading all = whole(by);
    return xt::rules_in(names_, &all.listing, nullptr);
  }
};

// From so many owners on, their chains' existence and references come
// from one dump of the family's chains, and a table's rules from one dump
// of it where others' rules there are few: asking chain by chain costs a
// request or two per chain.
constexpr std::size_t kOwnersForDumps = 16;

// nf_tables, asked chain by chain.
class kernel_front_end : public front_end {
 public:
  kernel_front_end(const xt::names& n, xt::family f, std::string program, std::string nft, program_runner run)
      : front_end(n, f, std::move(program), std::move(run)), nft_(std::move(nft)) {}

  reading owners(const std::set<xt::owner_t>& wanted, const deadline& by) override {
    return unchanged(by, [&] { return owners_once(wanted, by); }, [&] { return whole(by); });
  }

  reading everyones(const deadline& by) override {
    return unchanged(
        by,
        [&] {
          std::set<xt::owner_t> found;
          for (const nft::table_summary& t : summaries(false, by))
            for (const std::string& name : t.chains) {
              xt::owner_t owner;
              const xt::table_ref* home = nullptr;
              if (names_.parse(family_, name, owner, home) && t.name == home->name) found.insert(owner);
            }
          reading r = owners_once(found, by);
          r.whole = true;
          return r;
        },
        [&] { return whole(by); });
  }

  reading for_removal(bool first_try, const deadline& by) override {
    if (!first_try) return whole(by);
    return unchanged(by, [&] { return removal_once(by); }, [&] { return whole(by); });
  }

  bool any_chain_of_ours(const deadline& by) override {
    for (const nft::table_summary& t : summaries(false, by))
      for (const std::string& name : t.chains)
        if (names_.ours(name)) return true;
    return false;
  }

  void drop_empty_tables(const deadline& by) override {
    if (nft_.empty()) return;
    for (const nft::table_summary& t : summaries(true, by))
      if (t.exists && t.only_empty_base_chains)
        (void)run_(nft_, {"delete", "table", family_ == xt::family::ipv4 ? "ip" : "ip6", t.name}, std::nullopt,
                   by.left_ms());
  }

  // Only the security table's chains: each owner's connection rule names
  // its queue, and reading the other tables' would make a start cost in
  // proportion to the number of users.
  std::vector<divert_rule> queue_rules(const deadline& by) override {
    return unchanged(
        by,
        [&] {
          std::vector<divert_rule> rules;
          if (nft::read_connection_rules(names_, by.left_ms(), rules)) return rules;
          const reading chains = queue_chains(by);
          return xt::rules_in(names_, &chains.listing, nullptr);
        },
        [&] {
          const reading all = whole(by);
          return xt::rules_in(names_, &all.listing, nullptr);
        });
  }

 private:
  // What `read` makes of answers that no change committed meanwhile
  // crossed (the rule set's generation is the same before and after
  // them) and whose counts of references agree with the rules read: one
  // that crossed a change may tell a chain of ours with the references of
  // one moment and the rules of another, or miss a chain another owner's
  // change made or removed in between. Such a reading is made again: each
  // is short, and so is likely to fall between two changes where a whole
  // reading would not. Where changes keep crossing it, `at_once` reads
  // everything in one run.
  template <typename Read, typename AtOnce>
  auto unchanged(const deadline& by, Read read, AtOnce at_once) -> decltype(read()) {
    for (int i = 0; i < kReadingTries; ++i) {
      doubt_ = false;
      const std::uint32_t before = nft::generation(by.left_ms());
      auto out = read();
      if (nft::generation(by.left_ms()) == before && !doubt_) return out;
    }
    return at_once();
  }

  // The chains of `wanted` with the shared ones, as owners() tells them.
  reading owners_once(const std::set<xt::owner_t>& wanted, const deadline& by) {
    std::vector<xt::chain_ref> chains = shared();
    std::set<std::string> blocks;
    for (const xt::owner_t& owner : wanted)
      for (const xt::table_ref& t : xt::tables_of(family_)) {
        const xt::chain_ref c = names_.owner_chain(owner, t);
        if (c.in_block && blocks.insert(c.hook).second) chains.push_back(names_.block(t, xt::block_of(owner.uid)));
        chains.push_back(c);
      }
    reading r{{}, false, wanted};
    // The users' chains hold a jump per owner: their rules are counted, not
    // read, but where the count leaves so few that the change may empty one,
    // it is read (the count is only a hint).
    std::set<std::string> counted;
    for (const xt::table_ref& t : xt::tables_of(family_)) counted.insert(names_.users(t).name);
    if (wanted.size() >= kOwnersForDumps)
      read_by_table(chains, r.listing, counted, by);
    else
      nft::read_chains(chains, r.listing, by.left_ms(), family_, counted);
    std::vector<xt::chain_ref> few;
    for (const xt::table_ref& t : xt::tables_of(family_))
      xt::settle_counted(r.listing, xt::shared_chains(names_, t), wanted.size(), few);
    nft::read_chains(few, r.listing, by.left_ms(), family_);
    return settled(std::move(r), chains, by);
  }

  // `chains` read table by table (a bootstrap's change for hundreds of
  // users): which exist, and their references, from one dump of the
  // family's chains; each table's rules from one dump of it where the
  // chains not asked for hold few beside those asked for, else chain by
  // chain. What it costs then grows with the chains asked for, not with
  // every user's rules in place.
  void read_by_table(const std::vector<xt::chain_ref>& chains, xt::listing_t& listing,
                     const std::set<std::string>& counted, const deadline& by) {
    for (const nft::table_summary& t : summaries(false, by)) {
      std::vector<xt::chain_ref> here;
      std::set<std::string> asked;
      for (const xt::chain_ref& c : chains)
        if (c.table == t.name) {
          here.push_back(c);
          asked.insert(c.name);
        }
      if (here.empty()) continue;
      long others = 0;
      for (const auto& [name, use] : t.uses)
        if (asked.count(name) == 0) others += use;
      if (nft::one_dump_pays(others, here.size()))
        nft::read_chains_at_once(t.name, here, listing, by.left_ms(), counted, t.uses, family_);
      else
        nft::read_chains(here, listing, by.left_ms(), family_, counted, &t.uses);
    }
  }

  // Every chain of ours found by name, read chain by chain.
  reading removal_once(const deadline& by) {
    reading r;
    std::vector<xt::chain_ref> chains;
    for (const nft::table_summary& t : summaries(false, by))
      for (const std::string& name : t.chains) {
        xt::owner_t owner;
        const xt::table_ref* home = nullptr;
        std::uint32_t block = 0;
        if (names_.parse_block(family_, name, home, block) && t.name == home->name)
          chains.push_back(names_.block(*home, block));
        if (!names_.ours(name) || names_.shared(name)) continue;
        if (!names_.parse(family_, name, owner, home) || t.name != home->name) return whole(by);
        chains.push_back(names_.owner_chain(owner, *home));
        r.owners.insert(owner);
      }
    for (const xt::chain_ref& c : shared()) chains.push_back(c);
    nft::read_chains(chains, r.listing, by.left_ms(), family_);
    r.whole = true;
    return r;
  }

  // The chains every owner's are entered through (read with theirs).
  std::vector<xt::chain_ref> shared() const {
    std::vector<xt::chain_ref> chains;
    for (const xt::table_ref& t : xt::tables_of(family_)) {
      chains.push_back(names_.guard(t));
      chains.push_back(names_.users(t));
    }
    return chains;
  }

  // The tables we use, as one dump of the family's chains tells them.
  std::vector<nft::table_summary> summaries(bool look_for_rules, const deadline& by) {
    std::vector<nft::table_summary> ours;
    for (nft::table_summary& t : nft::summarize_tables(look_for_rules, by.left_ms(), family_))
      if (xt::find_table(family_, t.name) != nullptr) ours.push_back(std::move(t));
    return ours;
  }

  // Every owner's chain of the security table with that table's shared
  // chains, the users' chain counted, not read; as `owners` where a chain is
  // not entered once.
  reading queue_chains(const deadline& by) {
    const xt::table_ref& security = *xt::find_table(family_, "security");
    const xt::shared_chains s(names_, security);
    std::vector<xt::chain_ref> chains = {s.guard, s.users};
    reading r;
    // One dump tells the chains and their references: each chain's rules
    // are asked for alone.
    const nft::table_summary table = nft::summarize_table(security.name, false, by.left_ms());
    for (const std::string& name : table.chains) {
      xt::owner_t owner;
      const xt::table_ref* home = nullptr;
      std::uint32_t block = 0;
      if (names_.parse_block(family_, name, home, block) && home == &security)
        chains.push_back(names_.block(security, block));
      if (!names_.parse(family_, name, owner, home) || home != &security) continue;
      // A name parses only in its one written form: it is the owner's chain.
      chains.push_back(names_.owner_chain(owner, security));
      r.owners.insert(owner);
    }
    // Others' rules (those of chains not of ours, whose references are
    // counted in the dump too) are read with the table only where they are
    // few beside our chains: a start among many users then asks once, and
    // one among many rules of others no more than for its chains.
    long others = 0;
    for (const auto& [name, use] : table.uses)
      if (!names_.ours(name)) others += use;
    if (nft::one_dump_pays(others, chains.size()))
      nft::read_chains_at_once(security.name, chains, r.listing, by.left_ms(), {s.users.name}, table.uses, family_);
    else
      nft::read_chains(chains, r.listing, by.left_ms(), family_, {s.users.name}, &table.uses);
    std::vector<xt::chain_ref> few;
    xt::settle_counted(r.listing, s, 0, few);
    nft::read_chains(few, r.listing, by.left_ms());
    for (const xt::chain_ref& c : chains)
      if (!names_.shared(c.name) && xt::chain_exists(r.listing, c) && !xt::entered_as_made(r.listing, c))
        return owners_once(r.owners, by);
    return r;
  }

  // A reading whose counts of references leave doubt read further: a
  // block not entered as made has the users' chain read rule by rule (a
  // dispatch rule may be missing); one whose counts still differ from its
  // rules (an owner's chain referenced from elsewhere than its block, of an
  // older layout, or a change under way) is made again, and at last read
  // whole, which tells from where.
  reading settled(reading r, const std::vector<xt::chain_ref>& chains, const deadline& by) {
    std::vector<xt::chain_ref> users;
    for (const xt::chain_ref& c : chains) {
      const xt::table_ref* table = nullptr;
      std::uint32_t block = 0;
      if (names_.parse_block(family_, c.name, table, block) && xt::chain_exists(r.listing, c) &&
          !xt::entered_as_made(r.listing, c) && r.listing.entered.erase(c.table) != 0) {
        r.listing.tables[c.table].erase(c.hook);
        users.push_back(names_.users(*table));
      }
    }
    nft::read_chains(users, r.listing, by.left_ms(), family_);
    // The kernel counts the rules and jumps of a change before it commits
    // it, and lists them only after: a count that is not that of the rules
    // listed may be a change's still under way, and the reading is made
    // again. A guard not entered once from its hook,
    for (const xt::table_ref& t : xt::tables_of(family_)) {
      const xt::chain_ref guard = names_.guard(t);
      if (xt::chain_exists(r.listing, guard) && xt::jumps_to(r.listing, guard) != 1) return doubted(std::move(r));
    }
    // and a block whose count is not that of its dispatch rules in the
    // users' chain.
    for (const xt::chain_ref& c : chains) {
      const xt::table_ref* table = nullptr;
      std::uint32_t block = 0;
      if (!names_.parse_block(family_, c.name, table, block) || !xt::chain_exists(r.listing, c) ||
          xt::entered_as_made(r.listing, c))
        continue;
      const auto chains_of = r.listing.tables.find(c.table);
      const auto dispatch = chains_of->second.find(c.hook);
      if (dispatch == chains_of->second.end()) continue;
      int dispatched = 0;
      for (const std::vector<std::string>& words : dispatch->second)
        dispatched += words.size() >= 2 && words.back() == c.name && words[words.size() - 2] == "-j";
      if (dispatched != xt::jumps_to(r.listing, c)) return doubted(std::move(r));
    }
    for (const xt::chain_ref& c : chains)
      if (!names_.shared(c.name) && xt::chain_exists(r.listing, c) &&
          xt::references(r.listing, c) != xt::entered_from(r.listing, c))
        return doubted(std::move(r));
    return r;
  }

  // A reading whose counts do not tell what stands: made again (see
  // unchanged).
  reading doubted(reading r) {
    doubt_ = true;
    return r;
  }

  std::string nft_;
  bool doubt_ = false;
};

}  // namespace

platformprocess::exit_status run_front_end(const std::string& program, const std::vector<std::string>& args,
                                           const std::optional<std::string>& input, int limit_ms) {
  platformprocess::spawn_options options;
  options.capture_output = true;
  options.no_input = true;
  options.input = input;
  options.environment = kEnvironment;
  options.clean = platformprocess::clean_state::always;
  options.timeout = std::chrono::milliseconds(limit_ms);
  platformprocess::exit_status status;
  try {
    status = platformprocess::run(program, args, options);
  } catch (const platformprocess::process_error& e) {
    throw firewall_error(e.what());
  }
  if (status.timed_out) throw firewall_timeout(program + " did not answer within " + std::to_string(limit_ms) + " ms");
  return status;
}

std::string find_iptables() {
  for (const char* path : {"/usr/sbin/iptables", "/sbin/iptables", "/usr/sbin/iptables-nft", "/sbin/iptables-nft",
                           "/usr/sbin/iptables-legacy", "/sbin/iptables-legacy"})
    if (executable(path) && executable(std::string(path) + "-save") && executable(std::string(path) + "-restore"))
      return path;
  return std::string();
}

std::string find_nft() {
  for (const char* path : {"/usr/sbin/nft", "/sbin/nft"})
    if (executable(path)) return path;
  return std::string();
}

bool is_nf_tables(const std::string& iptables, const program_runner& run, const deadline& by) {
  // Debian's front ends are one program each, named for its kernel
  // interface: known by being that very file (through links), with no run,
  // which would cost every redirector's start milliseconds. Where both
  // names are that file (one mounted over the other) or neither is, the
  // program is asked.
  struct stat program {};
  if (::stat(iptables.c_str(), &program) == 0) {
    const std::string folder = iptables.substr(0, iptables.rfind('/') + 1);
    const auto is = [&](const char* name) {
      struct stat multi {};
      return ::stat((folder + name).c_str(), &multi) == 0 && multi.st_dev == program.st_dev &&
             multi.st_ino == program.st_ino;
    };
    const bool nft = is("xtables-nft-multi"), legacy = is("xtables-legacy-multi");
    if (nft != legacy) return nft;
  }
  return run(iptables, {"--version"}, std::nullopt, by.left_ms()).output.find("nf_tables") != std::string::npos;
}

void deadline::check_given_up() const {
  if (abandoned_ != nullptr && *abandoned_) throw firewall_timeout("the firewall call was given up: the program ends");
}

int deadline::left_ms() const {
  check_given_up();
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(end_ - std::chrono::steady_clock::now()).count();
  if (left <= 0)
    throw firewall_timeout("the firewall did not answer within " +
                           std::to_string(static_cast<long long>(limit_ms_) * kCallRuns) + " ms");
  return static_cast<int>(std::min<long long>(left, limit_ms_));
}

bool reading::covers(const std::set<xt::owner_t>& wanted) const {
  if (whole) return true;
  return std::all_of(wanted.begin(), wanted.end(), [&](const xt::owner_t& o) { return owners.count(o) != 0; });
}

const std::string& front_end::program() const {
  if (program_.empty())
    throw firewall_error(std::string("cannot run ") + (family_ == xt::family::ipv4 ? "iptables" : "ip6tables") +
                         ": not installed");
  return program_;
}

reading front_end::whole(const deadline& by) {
  // IPv6's one table alone: the others may be large and are none of ours.
  const std::vector<std::string> args =
      family_ == xt::family::ipv6 ? std::vector<std::string>{"-t", xt::tables_of(family_).front().name}
                                  : std::vector<std::string>{};
  const platformprocess::exit_status s = run_(program() + "-save", args, std::nullopt, by.left_ms());
  if (!s.success()) {
    const std::string why = std::string("cannot read the ") + xt::family_name(family_) + " rule set: " +
                            first_line(s.output);
    // What the kernel answers a caller without CAP_NET_ADMIN, as the
    // front ends print it.
    if (s.output.find("Permission denied") != std::string::npos ||
        s.output.find("Operation not permitted") != std::string::npos)
      throw firewall_no_rights(why);
    throw firewall_error(why);
  }
  return reading{xt::read_listing(names_, family_, s.output), true, {}, true};
}

platformprocess::exit_status front_end::restore(const std::string& text, const deadline& by) {
  return run_(program() + "-restore", {"-w", "--noflush"}, text, by.left_ms());
}

std::unique_ptr<front_end> make_front_end(const xt::names& n, xt::family f, std::string program, bool nf_tables,
                                          std::string nft, program_runner run) {
  if (nf_tables) return std::make_unique<kernel_front_end>(n, f, std::move(program), std::move(nft), std::move(run));
  return std::make_unique<saved_front_end>(n, f, std::move(program), std::move(run));
}

}  // namespace platformfirewall
