// Reading, changing and removing our rules in both families.
#include "rule_cycle.h"

#include <unistd.h>

#include <algorithm>

namespace platformfirewall {

namespace {

std::size_t at(xt::family f) { return f == xt::family::ipv4 ? 0 : 1; }

// ".../iptables-nft" -> ".../ip6tables-nft", with its -save and -restore.
std::string ipv6_twin(const std::string& iptables) {
  const std::size_t name = iptables.rfind('/') + 1;
  if (iptables.empty() || iptables.compare(name, 8, "iptables") != 0) return std::string();
  std::string twin = iptables;
  twin.insert(name + 2, "6");
  for (const std::string& path : {twin, twin + "-save", twin + "-restore"})
    if (::access(path.c_str(), X_OK) != 0) return std::string();
  return twin;
}

std::string first_line(const std::string& text) {
  std::string line = text.substr(0, text.find('\n'));
  return line.empty() ? "no message" : line;
}

// The rules of `owners` among `rules`, owner by owner (none: an empty set).
xt::rules_by_owner of_owners(const std::vector<divert_rule>& rules, const std::set<xt::owner_t>& owners) {
  xt::rules_by_owner out;
  for (const xt::owner_t& o : owners) out[o];
  for (const divert_rule& r : rules) {
    const auto it = out.find(xt::owner_t{r.number, r.uid});
    if (it != out.end()) it->second.push_back(r);
  }
  return out;
}

// A step that failed whole (some of its tables may be committed: each is
// committed on its own): made again from a fresh reading.
class step_failed : public firewall_error {
 public:
  using firewall_error::firewall_error;
};

}  // namespace

// One commit: a family's rules of some owners made `wanted`; `undo` what
// they were.
struct rule_cycle::step {
  xt::family fam;
  xt::rules_by_owner wanted;
  xt::rules_by_owner undo;
};

rule_cycle::rule_cycle(std::string base, program_runner run)
    : names_(base), iptables_(find_iptables()), nft_(find_nft()), run_(std::move(run)), lock_(base) {}

// IPv6 where this host (its network namespace) has it at all: without it
// nothing is refused, read or written there.
bool rule_cycle::has(xt::family f) const {
  return f == xt::family::ipv4 || ::access("/proc/thread-self/net/if_inet6", F_OK) == 0;
}

front_end& rule_cycle::end(xt::family f, const deadline& by) {
  std::unique_ptr<front_end>& e = ends_[at(f)];
  if (!e) {
    if (!nf_tables_) {
      if (iptables_.empty()) throw firewall_error("cannot run iptables: not installed");
      nf_tables_ = is_nf_tables(iptables_, run_, by);
    }
    e = make_front_end(names_, f, f == xt::family::ipv4 ? iptables_ : ipv6_twin(iptables_), *nf_tables_, nft_, run_);
  }
  return *e;
}

reading& rule_cycle::keep(xt::family f, const std::function<reading()>& read) {
  // Counted first: a change of ours made while it is read counts after.
  const std::optional<std::uint64_t> count = lock_.count();
  last_[at(f)] = read();
  seen_[at(f)] = count;
  return *last_[at(f)];
}

reading& rule_cycle::read_owners(xt::family f, const std::set<xt::owner_t>& owners, bool fresh, const deadline& by) {
  std::optional<reading>& last = last_[at(f)];
  if (fresh || !last || !last->covers(owners)) return keep(f, [&] { return end(f, by).owners(owners, by); });
  return *last;
}

std::vector<divert_rule> rule_cycle::in_place(const std::set<xt::owner_t>* owners, const deadline& by) {
  std::array<const xt::listing_t*, 2> listings = {nullptr, nullptr};
  for (const xt::family f : xt::kFamilies) {
    if (!has(f)) continue;
    listings[at(f)] = &keep(f, [&] {
                         return owners != nullptr ? end(f, by).owners(*owners, by) : end(f, by).everyones(by);
                       }).listing;
  }
  std::vector<divert_rule> rules = xt::rules_in(names_, listings[0], listings[1]);
  // A reading of whole tables (the legacy front end) holds everyone's.
  if (owners != nullptr)
    rules.erase(std::remove_if(rules.begin(), rules.end(),
                               [&](const divert_rule& r) { return owners->count(xt::owner_t{r.number, r.uid}) == 0; }),
                rules.end());
  std::stable_sort(rules.begin(), rules.end(), [](const divert_rule& a, const divert_rule& b) {
    return a.number != b.number ? a.number < b.number : a.uid < b.uid;
  });
  return rules;
}

std::vector<divert_rule> rule_cycle::queue_rules(const deadline& by) {
  return end(xt::family::ipv4, by).queue_rules(by);
}

std::set<xt::owner_t> rule_cycle::owners_of(std::uint16_t number, const deadline& by) {
  std::set<xt::owner_t> out;
  for (const xt::family f : xt::kFamilies) {
    if (!has(f)) continue;
    for (const auto& [table, chains] : keep(f, [&] { return end(f, by).everyones(by); }).listing.ours)
      for (const std::string& name : chains) {
        xt::owner_t owner;
        const xt::table_ref* home = nullptr;
        if (names_.parse(f, name, owner, home) && owner.number == number) out.insert(owner);
      }
  }
  return out;
}

void rule_cycle::change(const xt::rules_by_owner& wanted, const deadline& by) {
  const writers_lock::held hold = lock_.take(by);
  // The change's own time begins once the changes ahead of it are made.
  const deadline work(by.limit_ms());
  // A reading kept from before another change of ours no longer holds.
  for (const xt::family f : xt::kFamilies)
    if (!writers_lock::still_holds(seen_[at(f)], hold.count())) last_[at(f)].reset();
  for (int attempt = 0;; ++attempt) {
    try {
      change_once(wanted, attempt > 0, work);
      // Read back: a change built on a reading that a change made from
      // outside crossed may leave the set incomplete.
      if (as_wanted(wanted, work)) break;
      if (attempt + 1 == kChangeTries)
        throw firewall_not_in_place("the rules were not in place when read back after they were made " +
                             std::to_string(kChangeTries) + " times");
    } catch (const step_failed&) {
      if (attempt + 1 == kChangeTries) throw;
    }
  }
  // What is kept of the readings holds this change: it is counted once
  // the lock goes.
  seen_ = {hold.count_after(), hold.count_after()};
  // With nothing of ours left, nothing of ours stays: no table either.
  if (std::any_of(wanted.begin(), wanted.end(), [](const auto& w) { return !w.second.empty(); })) return;
  for (const xt::family f : xt::kFamilies)
    if (has(f) && !end(f, work).any_chain_of_ours(work)) end(f, work).drop_empty_tables(work);
}

bool rule_cycle::as_wanted(const xt::rules_by_owner& wanted, const deadline& by) {
  std::set<xt::owner_t> whose;
  for (const auto& [owner, rules] : wanted) whose.insert(owner);
  xt::rules_by_owner found = of_owners(in_place(&whose, by), whose);
  for (const auto& [owner, rules] : wanted) {
    std::vector<divert_rule> want = rules, got = found[owner];
    std::sort(want.begin(), want.end());
    std::sort(got.begin(), got.end());
    if (want != got) return false;
  }
  return true;
}

namespace {

// Each (owner, port) the rules refuse over IPv6: an opening rule's ports
// and a refusal's.
std::set<std::pair<std::uint32_t, unsigned>> refused_over_ipv6(const xt::rules_by_owner& sets) {
  std::set<std::pair<std::uint32_t, unsigned>> out;
  for (const auto& [owner, rules] : sets)
    for (const divert_rule& r : rules)
      if (r.kind == rule_kind::opening || r.kind == rule_kind::refusal)
        for (unsigned p = r.port; p <= std::max(r.port, r.port_last); ++p) out.insert({r.uid, p});
  return out;
}

}  // namespace

// One restore per family. Where the change refuses a port over IPv6 that
// is not refused there now, IPv6 goes first, then IPv4: no IPv4 diversion
// the change keeps or makes is ever in place without its IPv6 refusal.
// Otherwise IPv4 goes first: what it stops diverting keeps its IPv6
// refusal until then. (A change that does both lets the IPv6 refusals of
// the ports it stops diverting go a moment before their IPv4 diversion:
// connections the new rules would no longer divert.)
void rule_cycle::change_once(const xt::rules_by_owner& wanted, bool fresh, const deadline& by) {
  std::set<xt::owner_t> whose;
  for (const auto& [owner, rules] : wanted) whose.insert(owner);
  std::vector<step> steps;
  const reading& ipv4 = read_owners(xt::family::ipv4, whose, fresh, by);
  xt::rules_by_owner old4 = of_owners(xt::rules_in(names_, &ipv4.listing, nullptr), whose);
  if (has(xt::family::ipv6)) {
    const reading& ipv6 = read_owners(xt::family::ipv6, whose, fresh, by);
    xt::rules_by_owner old6 = of_owners(xt::rules_in(names_, nullptr, &ipv6.listing), whose);
    const auto now = refused_over_ipv6(old6), then = refused_over_ipv6(wanted);
    const bool refuses_more = !std::includes(now.begin(), now.end(), then.begin(), then.end());
    step four{xt::family::ipv4, wanted, std::move(old4)}, six{xt::family::ipv6, wanted, std::move(old6)};
    if (refuses_more) {
      steps.push_back(std::move(six));
      steps.push_back(std::move(four));
    } else {
      steps.push_back(std::move(four));
      steps.push_back(std::move(six));
    }
  } else {
    steps.push_back({xt::family::ipv4, wanted, std::move(old4)});
  }
  commit(steps, by);
}

void rule_cycle::commit(const std::vector<step>& steps, const deadline& by) {
  std::set<xt::owner_t> whose;
  for (const auto& [owner, rules] : steps.front().wanted) whose.insert(owner);
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const step& s = steps[i];
    reading& now = *last_[at(s.fam)];
    const std::string text = xt::restore_text(names_, s.fam, now.listing, s.wanted);
    if (text.empty()) continue;
    platformprocess::exit_status status;
    try {
      status = end(s.fam, by).restore(text, by);
    } catch (const firewall_timeout&) {
      // What the run did is unknown, and so what taking back would make:
      // the next reading tells.
      last_ = {};
      throw;
    }
    if (status.success()) {
      // What it wrote is known: the next change needs no reading first.
      xt::apply(names_, s.fam, now.listing, s.wanted);
      now.owners.insert(whose.begin(), whose.end());
      continue;
    }
    const std::string why = std::string("cannot change the ") +
                            (s.fam == xt::family::ipv4 ? "divert rules" : "IPv6 refusals") + ": " +
                            first_line(status.output);
    // Taken back in the reverse order, each from a fresh reading (a failed
    // run may have committed some of its tables), so that the order's
    // promise holds on the way back as well.
    std::string untaken;
    for (std::size_t j = i + 1; j-- > 0;) {
      try {
        reading& fresh = read_owners(steps[j].fam, whose, true, by);
        const std::string back = xt::restore_text(names_, steps[j].fam, fresh.listing, steps[j].undo);
        if (!back.empty() && !end(steps[j].fam, by).restore(back, by).success() && untaken.empty())
          untaken = "; what was changed could not be taken back";
      } catch (const firewall_error& e) {
        if (untaken.empty()) untaken = std::string("; what was changed could not be taken back: ") + e.what();
      }
    }
    last_ = {};
    throw step_failed(why + untaken);
  }
}

void rule_cycle::remove_all(const deadline& by) {
  const writers_lock::held hold = lock_.take(by);
  const deadline work(by.limit_ms());
  last_ = {};
  for (const xt::family f : xt::kFamilies)
    if (has(f)) remove_family(f, work);
}

// Only our chains are read on the first try, and the jumps into them from
// their hooks are taken from the kernel's count of references: others'
// rules, however many, are not read. Where that fails (a count still
// settling after a change, a jump from another chain, a chain of an older
// layout) or leaves something, the whole rule set is read to find every
// jump. Done only once no chain of ours is left.
void rule_cycle::remove_family(xt::family f, const deadline& by) {
  front_end& e = end(f, by);
  for (int attempt = 0;; ++attempt) {
    const reading now = e.for_removal(attempt == 0, by);
    std::string text;
    if (now.saved) {
      text = xt::remove_all_text(now.listing);
    } else {
      xt::rules_by_owner none;
      for (const xt::owner_t& owner : now.owners) none[owner];
      text = xt::restore_text(names_, f, now.listing, none);
    }
    platformprocess::exit_status s;
    s.exited = true;
    if (!text.empty()) s = e.restore(text, by);
    if (s.success() && !e.any_chain_of_ours(by)) break;
    if (attempt == 1) {
      const std::string what = f == xt::family::ipv4 ? "divert rules" : "IPv6 refusals";
      throw firewall_error("cannot remove the " + what + ": " +
                           (s.success() ? std::string("chains of ours are left") : first_line(s.output)));
    }
  }
  e.drop_empty_tables(by);
}

}  // namespace platformfirewall
