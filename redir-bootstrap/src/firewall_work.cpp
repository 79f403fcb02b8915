// The firewall calls: the refusal of the users' mail connections, many
// users in one change, and the removal of what a user has in the
// firewall, each run apart, its end collected without waiting.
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

std::string ports_text(const std::vector<std::uint16_t>& ports) {
  std::string out;
  for (const std::uint16_t p : ports) out += (out.empty() ? "" : ",") + std::to_string(p);
  return out;
}

// `work` run apart; where no child can be made, a call that failed.
std::unique_ptr<pending_call> apart(const context& c, const call& work) {
  try {
    return c.s.run_apart(work);
  } catch (const std::exception& e) {
    return call_here([message = std::string(e.what())]() -> std::string { throw std::runtime_error(message); });
  }
}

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
// that does not answer, that we may not change, or that changes under us
// would do the same to every half: those fail the whole part at once.
template <class Part>
void make_in_halves(const std::map<uid_t, Part>& parts, const std::function<void(const std::map<uid_t, Part>&)>& change,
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
  } catch (const std::exception& e) {
    if (parts.size() == 1) {
      fail_all(e.what());
      return;
    }
  }
  std::map<uid_t, Part> first, second;
  for (const auto& [uid, part] : parts) (first.size() < parts.size() / 2 ? first : second)[uid] = part;
  make_in_halves(first, change, out);
  make_in_halves(second, change, out);
}

// The users whose uid the firewall cannot match are not asked: each fails
// on its own, said.
template <class Part>
std::map<uid_t, Part> matchable(const std::map<uid_t, Part>& parts, change_outcome& out) {
  std::map<uid_t, Part> asked;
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

change_outcome make_refusals(platformfirewall::firewall& fw, const refusal_ports& ports) {
  change_outcome out;
  refusal_ports wanted = matchable(ports, out);
  for (auto& [uid, list] : wanted) {
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
  }
  // The firewall reads every change back: what it does not raise for
  // stands as asked.
  make_in_halves<std::vector<std::uint16_t>>(wanted, [&](const refusal_ports& part) { fw.set_refusals(part); },
                                             out);
  return out;
}

change_outcome make_diversions(platformfirewall::firewall& fw, platformsocketowners::SocketOwners& owners,
                               int rule_number, const diversion_plan& plan) {
  namespace pf = platformfirewall;
  const auto number = static_cast<std::uint16_t>(rule_number);
  // The engines' ports as the redirectors will find them at their start.
  const std::vector<platformsocketowners::Listener> listening = owners.listeners();
  std::map<uid_t, pf::rule_sets::mapped_type> rules;
  for (const auto& [uid, d] : plan) {
    pf::engine_ports engines;
    if (d.engine_address != 0)
      for (const std::uint16_t port : platformsocketowners::ports_listened(listening, uid, d.engine_address))
        engines.insert({d.engine_address, port});
    rules[uid] = pf::diversion_rules(number, uid, d.queue, d.ports, engines);
  }
  change_outcome out;
  make_in_halves<diversion>(
      matchable(plan, out),
      [&](const diversion_plan& part) {
        pf::rule_sets wanted;
        for (const auto& [uid, d] : part) wanted[pf::rule_owner{number, uid}] = rules[uid];
        fw.set_rules_of_each(wanted);
      },
      out);
  return out;
}

change_outcome set_firewall_diversions(int rule_number, const diversion_plan& plan) {
  return make_diversions(*platformfirewall::make_netfilter_firewall(), *platformsocketowners::make_linux_socket_owners(),
                         rule_number, plan);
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

bool refusal_pending(const user_record& r) {
  const firewall_state& f = r.firewall;
  // Ports the redirector would refuse too: the refusal stays as it was,
  // as the running redirector's rules do.
  return f.refusal_asked || (!r.ports.empty() && f.refused != r.ports);
}

namespace {

bool refusal_due(const user_record& r, clock::time_point now) {
  const firewall_state& f = r.firewall;
  return r.stand == standing::served && !f.refusal_asked && !f.under_way && !r.ports.empty() && f.refused != r.ports &&
         (!f.refuse_again_at || *f.refuse_again_at <= now);
}

// The end of a change for many users, taken once it has come: whether its
// call ran, what it answered, and what came of each user's part.
struct change_end {
  bool succeeded = false;
  std::string answer;
  change_outcome outcome;
  // Why the user's part does not stand.
  std::string why(uid_t uid) const {
    if (!succeeded) return answer;
    const auto found = outcome.failed.find(uid);
    return found != outcome.failed.end() ? found->second : "it was not asked for";
  }
};
std::optional<change_end> take_end(std::unique_ptr<pending_call>& call) {
  if (!call || !call->ended()) return std::nullopt;
  change_end out{call->succeeded(), call->answer(), {}};
  call.reset();
  if (out.succeeded) out.outcome = outcome_from(out.answer);
  return out;
}

}  // namespace

void refusal_batch::start(const context& c, user_map& users) {
  // One change at a time: the users whose refusal falls due meanwhile (a
  // scan reads them as this one runs) join the next.
  if (call_) return;
  const auto now = clock::now();
  refusal_ports asked;
  for (auto& [uid, r] : users)
    if (refusal_due(r, now)) asked[uid] = *(r.firewall.refusal_asked = r.ports);
  if (asked.empty()) return;
  const auto set_refusals = c.s.firewall.set_refusals;
  call_ = apart(c, [set_refusals, asked] { return outcome_text(set_refusals(asked)); });
  collect(c, users);
}

void refusal_batch::collect(const context& c, user_map& users) {
  const std::optional<change_end> ended = take_end(call_);
  if (!ended) return;
  const auto now = clock::now();
  for (auto& [uid, r] : users) {
    firewall_state& f = r.firewall;
    if (!f.refusal_asked) continue;
    const std::vector<std::uint16_t> ports = *std::exchange(f.refusal_asked, std::nullopt);
    f.changed_at = now;
    if (ended->outcome.standing.count(uid) != 0) {
      f.refused = ports;
      f.refuse_again_at.reset();
      f.failure_said.clear();
      c.log.write("the new mail connections of " + r.name + " to ports " + ports_text(f.refused) +
                  " are refused whenever no redirector of theirs diverts them");
      continue;
    }
    f.refuse_again_at = now + c.s.restart_pause;
    const std::string why = ended->why(uid);
    if (why == f.failure_said) continue;
    f.failure_said = why;
    c.log.write("the mail connections of " + r.name + " cannot be refused: " + why +
                "; its redirector waits for the refusal, which is made again shortly (can root change the "
                "firewall, iptables and ip6tables alike?)");
  }
}

std::optional<clock::time_point> refusal_batch::next_due(const user_map& users) const {
  std::optional<clock::time_point> out;
  for (const auto& [uid, r] : users) {
    const firewall_state& f = r.firewall;
    if (r.stand == standing::served && f.refuse_again_at && !f.refusal_asked && (!out || *f.refuse_again_at < *out))
      out = f.refuse_again_at;
  }
  return out;
}

bool diversion_batch::wait_for(user_record& r) {
  firewall_state& f = r.firewall;
  if (f.in_diversion()) return true;
  if (r.queue == 0) return false;
  const std::optional<diversion> wanted = redirector_start(r);
  if (!wanted || f.diverted == wanted) return false;
  f.diversion_waiting = wanted;
  return true;
}

void diversion_batch::start(const context& c, user_map& users) {
  // One change at a time: those due to start meanwhile join the next.
  if (call_) return;
  diversion_plan asked;
  for (auto& [uid, r] : users) {
    firewall_state& f = r.firewall;
    if (!f.diversion_waiting) continue;
    asked[uid] = *f.diversion_waiting;
    f.diversion_asked = std::exchange(f.diversion_waiting, std::nullopt);
    f.rules_may_exist = true;
  }
  if (asked.empty()) return;
  const auto set_diversions = c.s.firewall.set_diversions;
  const int number = c.s.rule_number;
  call_ = apart(c, [set_diversions, number, asked] { return outcome_text(set_diversions(number, asked)); });
  collect(c, users);
}

void diversion_batch::collect(const context& c, user_map& users) {
  const std::optional<change_end> ended = take_end(call_);
  if (!ended) return;
  std::size_t asked = 0, left = 0;
  std::string why;
  for (auto& [uid, r] : users) {
    firewall_state& f = r.firewall;
    if (!f.diversion_asked) continue;
    ++asked;
    f.changed_at = clock::now();
    // Asked once: the redirector makes whatever it does not find.
    f.diverted = std::exchange(f.diversion_asked, std::nullopt);
    if (ended->outcome.standing.count(uid) == 0) {
      ++left;
      why = ended->why(uid);
    }
    released_.push_back(uid);
  }
  if (left != 0)
    c.log.write("the rules of " + std::to_string(left) + " of " + std::to_string(asked) +
                " redirectors starting were not made for them at once (" + why +
                "): each of those redirectors makes its own");
}

std::vector<uid_t> diversion_batch::take_released() {
  std::vector<uid_t> out;
  out.swap(released_);
  return out;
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
