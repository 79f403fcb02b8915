// The firewall changes for many users at once: every refusal that fell
// due and every redirector's start rules, in one change that runs apart,
// one change at a time; its end collected without waiting.
#include "user_record.h"

#include <redirsettings/settings.h>

#include <algorithm>
#include <utility>

namespace redirbootstrap {

namespace {

bool refusal_due(const user_record& r, clock::time_point now) {
  const firewall_state& f = r.firewall;
  return r.stand == standing::served && !f.refusal_asked && !f.under_way && !r.ports.empty() && f.refused != r.ports &&
         (!f.refuse_again_at || *f.refuse_again_at <= now);
}

// The end of a change, taken once it has come: whether its call ran, what
// it answered, and what came of each user's part.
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

bool refusal_pending(const user_record& r) {
  const firewall_state& f = r.firewall;
  // Ports the redirector would refuse too: the refusal stays as it was,
  // as the running redirector's rules do.
  return f.refusal_asked || (!r.ports.empty() && f.refused != r.ports);
}

bool refusal_holds_start(const user_record& r) {
  const firewall_state& f = r.firewall;
  // Due, it comes with the start rules in the next change; under way, or
  // waiting to be made again, the start waits for it.
  return f.refusal_asked || (refusal_pending(r) && f.refuse_again_at.has_value());
}

bool change_batch::wait_for(user_record& r) {
  firewall_state& f = r.firewall;
  if (f.in_diversion()) return true;
  if (r.queue == 0) return false;
  const std::optional<diversion> wanted = redirector_start(r);
  if (!wanted || f.diverted == wanted) return false;
  f.diversion_waiting = wanted;
  return true;
}

void change_batch::start(const context& c, user_map& users) {
  // One change at a time: what falls due meanwhile (users a scan reads as
  // this one runs, redirectors due to start) joins the next.
  if (call_) return;
  const auto now = clock::now();
  change_plan plan;
  for (auto& [uid, r] : users) {
    firewall_state& f = r.firewall;
    if (refusal_due(r, now)) plan[uid].refusal = f.refusal_asked = r.ports;
    if (f.diversion_waiting) {
      plan[uid].start_rules = f.diversion_waiting;
      f.diversion_asked = std::exchange(f.diversion_waiting, std::nullopt);
      f.rules_may_exist = true;
    }
  }
  if (plan.empty()) return;
  const auto set_changes = c.s.firewall.set_changes;
  const int number = c.s.rule_number;
  call_ = apart(c, [set_changes, number, plan] { return outcome_text(set_changes(number, plan)); });
  collect(c, users);
}

void change_batch::collect(const context& c, user_map& users) {
  const std::optional<change_end> ended = take_end(call_);
  if (!ended) return;
  ++ended_;
  const auto now = clock::now();
  std::size_t starting = 0, left = 0;
  std::string left_why;
  for (auto& [uid, r] : users) {
    firewall_state& f = r.firewall;
    const bool stands = ended->outcome.standing.count(uid) != 0;
    if (!f.refusal_asked && !f.diversion_asked) continue;
    f.changed_at = now;
    released_.push_back(uid);
    if (f.diversion_asked) {
      ++starting;
      // Asked once: the redirector makes whatever it does not find.
      f.diverted = std::exchange(f.diversion_asked, std::nullopt);
      if (!stands) {
        ++left;
        left_why = ended->why(uid);
      }
    }
    if (!f.refusal_asked) continue;
    const std::vector<std::uint16_t> ports = *std::exchange(f.refusal_asked, std::nullopt);
    if (stands) {
      f.refused = ports;
      f.refuse_again_at.reset();
      f.failure_said.clear();
      c.log.write("the new mail connections of " + r.name + " to ports " + redirsettings::port_list_text(f.refused) +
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
  if (left != 0)
    c.log.write("the rules of " + std::to_string(left) + " of " + std::to_string(starting) +
                " redirectors starting were not made for them at once (" + left_why +
                "): each of those redirectors makes its own");
}

std::optional<clock::time_point> change_batch::next_due(const user_map& users) const {
  std::optional<clock::time_point> out;
  for (const auto& [uid, r] : users) {
    const firewall_state& f = r.firewall;
    if (r.stand == standing::served && f.refuse_again_at && !f.refusal_asked && (!out || *f.refuse_again_at < *out))
      out = f.refuse_again_at;
  }
  return out;
}

std::vector<uid_t> change_batch::take_released() {
  std::vector<uid_t> out;
  out.swap(released_);
  return out;
}

}  // namespace redirbootstrap
