// The firewall calls: the changes for many users at once (made here, and
// made again in halves where the firewall refuses one), and the removal of
// what a user has in the firewall, each run apart, its end collected
// without waiting.
#include "user_record.h"

#include <platformfirewall/firewall.h>
#include <platformsocketowners/socket_owners.h>
#include <platformprocess/children.h>
#include <platformprocess/process.h>

#include <algorithm>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace redirbootstrap {

namespace {

class call_in_a_child : public pending_call {
 public:
  explicit call_in_a_child(const call& c) : work_(c) {}
  bool ended() override { return work_.ended(); }
  bool succeeded() const override { return work_.succeeded(); }
  const std::string& answer() const override { return work_.output(); }

 private:
  platformprocess::child_work work_;
};

class call_made_here : public pending_call {
 public:
  explicit call_made_here(const call& c) {
    try {
      answer_ = c();
      succeeded_ = true;
    } catch (const std::exception& e) {
      answer_ = e.what();
    }
  }
  bool ended() override { return true; }
  bool succeeded() const override { return succeeded_; }
  const std::string& answer() const override { return answer_; }

 private:
  bool succeeded_ = false;
  std::string answer_;
};


}  // namespace

std::unique_ptr<pending_call> apart(const context& c, const call& work) {
  try {
    return c.s.run_apart(work);
  } catch (const std::exception& e) {
    return call_here([message = std::string(e.what())]() -> std::string { throw std::runtime_error(message); });
  }
}

namespace {

// Starts `work` for the user and takes its end when it has ended at once.
void run_call(const context& c, user_record& r, const call& work) {
  r.firewall.under_way = apart(c, work);
  collect_call(c, r);
}

}  // namespace

std::unique_ptr<pending_call> call_in_child(const call& c) { return std::make_unique<call_in_a_child>(c); }

std::unique_ptr<pending_call> call_here(const call& c) { return std::make_unique<call_made_here>(c); }

void remove_firewall_rules(int rule_number, uid_t uid) {
  platformfirewall::remove_rules_of_until_gone(*platformfirewall::make_netfilter_firewall(),
                                               static_cast<std::uint16_t>(rule_number), uid);
}

kept_rules firewall_kept_rules(int rule_number) {
  namespace pf = platformfirewall;
  kept_rules kept;
  for (const pf::divert_rule& r : pf::make_netfilter_firewall()->list_rules()) {
    if (r.kind == pf::rule_kind::refusal) {
      if (r.number != pf::kRefusalNumber) continue;
      std::vector<std::uint16_t>& ports = kept.refused[r.uid];
      for (unsigned p = r.port; p <= std::max(r.port, r.port_last); ++p) ports.push_back(static_cast<std::uint16_t>(p));
    } else if (r.number == rule_number) {
      kept.queues[r.uid].insert(r.divert_port);
    } else {
      kept.other_queues.insert(r.divert_port);
    }
  }
  for (auto& [uid, ports] : kept.refused) {
    std::sort(ports.begin(), ports.end());
    ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
  }
  return kept;
}

std::string outcome_text(const change_outcome& outcome) {
  std::string out;
  for (const uid_t uid : outcome.standing) out += "+ " + std::to_string(uid) + "\n";
  for (const auto& [uid, why] : outcome.failed) {
    std::string one_line = why;
    std::replace(one_line.begin(), one_line.end(), '\n', ' ');
    out += "- " + std::to_string(uid) + " " + one_line + "\n";
  }
  return out;
}

change_outcome outcome_from(const std::string& text) {
  change_outcome out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    char sign = 0;
    unsigned long uid = 0;
    if (!(words >> sign >> uid)) continue;
    if (sign == '+') out.standing.insert(static_cast<uid_t>(uid));
    if (sign != '-') continue;
    std::string why;
    std::getline(words >> std::ws, why);
    out.failed[static_cast<uid_t>(uid)] = why;
  }
  return out;
}

namespace {

// Makes the change of `parts` (each user's part of it) through `change`,
// and where the firewall refuses it for what it holds, makes each half
// again on its own, down to one user: a bad entry fails alone. A firewall
// that does not answer, that we may not change, that changes under us or
// that cannot be changed now at all would do the same to every half:
// those fail the whole part at once.
void make_in_halves(const change_plan& parts, const std::function<void(const change_plan&)>& change,
                    change_outcome& out) {
  namespace pf = platformfirewall;
  if (parts.empty()) return;
  const auto fail_all = [&](const std::string& why) {
    for (const auto& [uid, part] : parts) out.failed[uid] = why;
  };
  try {
    change(parts);
    for (const auto& [uid, part] : parts) out.standing.insert(uid);
    return;
  } catch (const pf::firewall_timeout& e) {
    fail_all(e.what());
    return;
  } catch (const pf::firewall_no_rights& e) {
    fail_all(e.what());
    return;
  } catch (const pf::firewall_not_in_place& e) {
    fail_all(e.what());
    return;
  } catch (const pf::firewall_unavailable& e) {
    fail_all(e.what());
    return;
  } catch (const std::exception& e) {
    if (parts.size() == 1) {
      fail_all(e.what());
      return;
    }
  }
  change_plan first, second;
  for (const auto& [uid, part] : parts) (first.size() < parts.size() / 2 ? first : second)[uid] = part;
  make_in_halves(first, change, out);
  make_in_halves(second, change, out);
}

// The users whose uid the firewall cannot match are not asked: each fails
// on its own, said.
change_plan matchable(const change_plan& parts, change_outcome& out) {
  change_plan asked;
  for (const auto& [uid, part] : parts) {
    if (uid <= platformfirewall::MAX_RULE_UID) {
      asked[uid] = part;
      continue;
    }
    out.failed[uid] = "uid " + std::to_string(uid) + " is above " + std::to_string(platformfirewall::MAX_RULE_UID) +
                      ", the highest the firewall's rules can match";
  }
  return asked;
}

}  // namespace

change_outcome make_changes(platformfirewall::firewall& fw, platformsocketowners::SocketOwners* owners,
                            int rule_number, const change_plan& plan) {
  namespace pf = platformfirewall;
  const auto number = static_cast<std::uint16_t>(rule_number);
  // The engines' ports as the redirectors will find them at their start.
  std::vector<platformsocketowners::Listener> listening;
  if (owners != nullptr &&
      std::any_of(plan.begin(), plan.end(), [](const auto& p) { return p.second.start_rules.has_value(); }))
    listening = owners->listeners();
  // Each user's rules in the change, by owner.
  std::map<uid_t, pf::rule_sets> rules;
  for (const auto& [uid, part] : plan) {
    if (part.refusal) {
      std::vector<std::uint16_t> ports = *part.refusal;
      std::sort(ports.begin(), ports.end());
      ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
      rules[uid][pf::rule_owner{pf::kRefusalNumber, uid}] = pf::refusal_rules(pf::kRefusalNumber, uid, ports);
    }
    if (const std::optional<diversion>& d = part.start_rules) {
      pf::engine_ports engines;
      if (d->engine_address != 0)
        for (const std::uint16_t port : platformsocketowners::ports_listened(listening, uid, d->engine_address))
          engines.insert({d->engine_address, port});
      rules[uid][pf::rule_owner{number, uid}] = pf::diversion_rules(number, uid, d->queue, d->ports, engines);
    }
  }
  change_outcome out;
  // The firewall reads every change back: what it does not raise for
  // stands as asked.
  make_in_halves(
      matchable(plan, out),
      [&](const change_plan& part) {
        pf::rule_sets wanted;
        for (const auto& [uid, asked] : part) wanted.insert(rules[uid].begin(), rules[uid].end());
        fw.set_rules_of_each(wanted);
      },
      out);
  return out;
}

change_outcome make_refusals(platformfirewall::firewall& fw, const refusal_ports& ports) {
  change_plan plan;
  for (const auto& [uid, list] : ports) plan[uid].refusal = list;
  return make_changes(fw, nullptr, 0, plan);
}

change_outcome set_firewall_changes(int rule_number, const change_plan& plan) {
  const auto owners = platformsocketowners::make_linux_socket_owners();
  return make_changes(*platformfirewall::make_netfilter_firewall(), owners.get(), rule_number, plan);
}

change_outcome set_firewall_refusals(const refusal_ports& ports) {
  return make_refusals(*platformfirewall::make_netfilter_firewall(), ports);
}

void remove_firewall_refusal(uid_t uid) {
  namespace pf = platformfirewall;
  pf::remove_rules_of_until_gone(*pf::make_netfilter_firewall(), pf::kRefusalNumber, uid);
}

void collect_call(const context& c, user_record& r) {
  firewall_state& f = r.firewall;
  if (!f.under_way || !f.under_way->ended()) return;
  const bool succeeded = f.under_way->succeeded();
  const std::string answer = f.under_way->answer();
  f.under_way.reset();
  f.changed_at = clock::now();
  if (succeeded) {
    f.rules_may_exist = false;
    f.diverted.reset();
    f.refused.clear();
    f.failure_said.clear();
    c.log.write("the firewall rules of " + r.name + " are removed: their mail goes to the servers directly");
  } else {
    f.failed_in_scan = c.scan;
    c.log.write("the firewall rules of " + r.name + " cannot be removed yet: " + answer +
                " (tried again at the next scan)");
  }
}

bool removal_pending(const context& c, uid_t uid, user_record& r) {
  firewall_state& f = r.firewall;
  if (r.redirector.pid > 0 || f.under_way || f.refusal_asked || f.in_diversion()) return true;
  if (!f.rules_may_exist && f.refused.empty()) return false;
  if (f.failed_in_scan != 0 && (f.failed_in_scan == c.scan || c.in_scan)) return true;
  const auto remove_rules = c.s.firewall.remove_rules;
  const auto remove_refusal = c.s.firewall.remove_refusal;
  const int number = c.s.rule_number;
  const bool divert_rules = f.rules_may_exist, refusal = !f.refused.empty();
  // The refusal goes last: until then the user's mail is refused or waits,
  // never sent out half diverted.
  run_call(c, r, [=] {
    if (divert_rules) remove_rules(number, uid);
    if (refusal) remove_refusal(uid);
    return std::string();
  });
  return f.under_way || f.rules_may_exist || !f.refused.empty();
}

}  // namespace redirbootstrap
