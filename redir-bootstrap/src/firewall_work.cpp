// A user's firewall calls: the refusal of the user's mail connections and
// the removal of what the user has in the firewall, each run apart, one at
// a time per user, its end collected without waiting.
#include "user_record.h"

#include <platformfirewall/firewall.h>
#include <platformprocess/children.h>
#include <platformprocess/process.h>

#include <algorithm>
#include <sstream>
#include <stdexcept>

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

// Starts `work` for the user and takes its end when it has ended at once.
void run_call(const context& c, user_record& r, const call& work) {
  try {
    r.firewall.under_way = c.s.run_apart(work);
  } catch (const std::exception& e) {
    // No child could be made: as a call that failed.
    r.firewall.under_way = call_here([message = std::string(e.what())]() -> std::string {
      throw std::runtime_error(message);
    });
  }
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

void set_firewall_refusal(uid_t uid, const std::vector<std::uint16_t>& ports) {
  namespace pf = platformfirewall;
  const std::unique_ptr<pf::firewall> fw = pf::make_netfilter_firewall();
  if (ports.empty()) {
    pf::remove_rules_of_until_gone(*fw, pf::kRefusalNumber, uid);
    return;
  }
  std::vector<pf::divert_rule> wanted = pf::refusal_rules(pf::kRefusalNumber, uid, ports);
  std::sort(wanted.begin(), wanted.end());
  // A change built on a reading that another user's change crossed may
  // leave the set incomplete: it is read back, and made once more.
  for (int attempt = 0; attempt < 2; ++attempt) {
    fw->set_rules_of(pf::kRefusalNumber, uid, wanted);
    std::vector<pf::divert_rule> in_place = fw->list_rules_of(pf::kRefusalNumber, uid);
    std::sort(in_place.begin(), in_place.end());
    if (in_place == wanted) return;
  }
  throw std::runtime_error("the refusal was not in place when read back after it was made twice");
}

void collect_call(const context& c, user_record& r) {
  firewall_state& f = r.firewall;
  if (!f.under_way || !f.under_way->ended()) return;
  const bool succeeded = f.under_way->succeeded();
  const std::string answer = f.under_way->answer();
  f.under_way.reset();
  f.changed_at = clock::now();
  if (f.removing) {
    if (succeeded) {
      f.rules_may_exist = false;
      f.refused.clear();
      f.tried.clear();
      f.failure_said.clear();
      c.log.write("the firewall rules of " + r.name + " are removed: their mail goes to the servers directly");
    } else {
      f.failed_in_scan = c.scan;
      c.log.write("the firewall rules of " + r.name + " cannot be removed yet: " + answer +
                  " (tried again at the next scan)");
    }
    return;
  }
  if (succeeded) {
    f.refused = f.asked;
    f.failure_said.clear();
    c.log.write("the new mail connections of " + r.name + " to ports " + ports_text(f.refused) +
                " are refused whenever no redirector of theirs diverts them");
    return;
  }
  f.failed_in_scan = c.scan;
  if (answer == f.failure_said) return;
  f.failure_said = answer;
  c.log.write("the mail connections of " + r.name + " cannot be refused: " + answer +
              "; until its redirector has made its rules they may go to the servers unprotected; tried again at "
              "the next scan (can root change the firewall, iptables and ip6tables alike?)");
}

bool refusal_pending(const context& c, uid_t uid, user_record& r) {
  firewall_state& f = r.firewall;
  if (f.under_way) return true;
  // Ports the redirector would refuse too: the refusal stays as it was,
  // as the running redirector's rules do.
  if (r.ports.empty() || f.refused == r.ports) return false;
  if (f.tried == r.ports && f.failed_in_scan != 0 && (f.failed_in_scan == c.scan || c.in_scan)) return false;
  f.removing = false;
  f.asked = f.tried = r.ports;
  const auto set_refusal = c.s.firewall.set_refusal;
  const std::vector<std::uint16_t> ports = r.ports;
  run_call(c, r, [set_refusal, uid, ports] {
    set_refusal(uid, ports);
    return std::string();
  });
  return static_cast<bool>(f.under_way);
}

bool removal_pending(const context& c, uid_t uid, user_record& r) {
  firewall_state& f = r.firewall;
  if (r.redirector.pid > 0 || f.under_way) return true;
  if (!f.rules_may_exist && f.refused.empty()) return false;
  if (f.failed_in_scan != 0 && (f.failed_in_scan == c.scan || c.in_scan)) return true;
  f.removing = true;
  const auto remove_rules = c.s.firewall.remove_rules;
  const auto set_refusal = c.s.firewall.set_refusal;
  const int number = c.s.rule_number;
  const bool divert_rules = f.rules_may_exist, refusal = !f.refused.empty();
  // The refusal goes last: until then the user's mail is refused or waits,
  // never sent out half diverted.
  run_call(c, r, [=] {
    if (divert_rules) remove_rules(number, uid);
    if (refusal) set_refusal(uid, {});
    return std::string();
  });
  return f.under_way || f.rules_may_exist || !f.refused.empty();
}

}  // namespace redirbootstrap
