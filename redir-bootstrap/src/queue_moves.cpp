// A user's queue taken by another program while the user's redirector was
// away: the user's rules still lead there, and a redirector of theirs
// would take the held queue for another of its own and refuse to start.
// The user gets a queue of their own again (choose_queue), and their
// rules move with them: the rules to the held queue go first (the
// refusal stays, so the user's mail is refused meanwhile), then the
// redirector makes them again on the new queue. The log names what holds
// the queue.
#include "user_record.h"

#include <stdexcept>

namespace redirbootstrap {

namespace {

// The queue of `leading` that another program holds now (of `held`); 0:
// none. A redirector of ours left to end on its own holds its user's
// queue still: that is no other program (a new one says so and is not
// started; the rules stay with it).
std::uint16_t taken_queue(const context& c, const std::set<std::uint16_t>& leading,
                          const std::set<std::uint16_t>& held, std::string& who) {
  for (const std::uint16_t q : leading) {
    if (held.count(q) == 0) continue;
    const std::optional<platformsocketowners::queue_holder> holder = c.s.queue_holder_of(q);
    if (holder && holder->pid != 0 && holder->uid == 0 && holder->name == "quorlix-redir") continue;
    who = holder ? holder->describe() : "another program";
    return q;
  }
  return 0;
}

// Starts the removal of the user's divert rules, which lead to `taken`;
// true while it runs.
bool start_move(const context& c, uid_t uid, user_record& r, std::uint16_t taken) {
  queue_move& m = r.move;
  m.from = taken;
  const auto remove_rules = c.s.firewall.remove_rules;
  const int number = c.s.rule_number;
  try {
    m.under_way = c.s.run_apart([remove_rules, number, uid] {
      remove_rules(number, uid);
      return std::string();
    });
  } catch (const std::exception& e) {
    c.log.write("the rules of " + r.name + " cannot move from queue " + std::to_string(taken) + " yet: " + e.what());
    r.redirector.restart_at = clock::now() + c.s.restart_pause;
    return true;
  }
  collect_move(c, r);
  return static_cast<bool>(m.under_way);
}

std::string meanwhile(const user_record& r) {
  return r.firewall.refused.empty() ? "no refusal of their mail connections is in place meanwhile"
                                    : "their new mail connections are refused meanwhile";
}

}  // namespace

bool move_pending(const context& c, uid_t uid, user_record& r, std::uint16_t before) {
  queue_move& m = r.move;
  collect_move(c, r);
  if (m.under_way) return true;
  if (!r.firewall.rules_may_exist) return false;
  std::set<std::uint16_t> left = r.kept_queues;
  if (before != 0) left.insert(before);
  if (m.from != 0) left.insert(m.from);  // a move that failed
  left.erase(r.queue);
  std::string who;
  const std::uint16_t taken = taken_queue(c, left, left.empty() ? std::set<std::uint16_t>() : c.s.held_queues(), who);
  if (taken == 0) return false;
  c.log.write("queue " + std::to_string(taken) + ", to which the rules of " + r.name + " lead, is held by " + who +
              ": " + r.name + " gets queue " + std::to_string(r.queue) + " and the rules move with them; " +
              meanwhile(r));
  return start_move(c, uid, r, taken) || r.firewall.rules_may_exist;
}

bool rules_left_to_a_queue(const user_record& r) {
  // Only once the user's refusal stands: without it, the user's mail
  // would go out unprotected the moment the rules went.
  return r.stand == standing::served && r.redirector.pid == 0 && r.firewall.rules_may_exist && !r.move.under_way &&
         !r.firewall.in_diversion() && !refusal_pending(r) &&
         (r.queue != 0 || !r.kept_queues.empty() || r.move.from != 0);
}

void move_from_taken_queue(const context& c, uid_t uid, user_record& r, const std::set<std::uint16_t>& held) {
  std::set<std::uint16_t> leading = r.kept_queues;
  if (r.queue != 0) leading.insert(r.queue);
  if (r.move.from != 0) leading.insert(r.move.from);
  std::string who;
  const std::uint16_t taken = taken_queue(c, leading, held, who);
  if (taken == 0) return;
  c.log.write("queue " + std::to_string(taken) + ", to which the rules of " + r.name + " lead, was taken by " + who +
              " while no redirector of theirs ran: those rules are removed now, and " + r.name +
              " gets a queue of their own again at its redirector's next start; " + meanwhile(r));
  (void)start_move(c, uid, r, taken);
}

void collect_move(const context& c, user_record& r) {
  queue_move& m = r.move;
  if (!m.under_way || !m.under_way->ended()) return;
  const bool succeeded = m.under_way->succeeded();
  const std::string answer = m.under_way->answer();
  m.under_way.reset();
  if (!succeeded) {
    c.log.write("the rules of " + r.name + " cannot move from queue " + std::to_string(m.from) + " yet: " + answer +
                " (tried again shortly)");
    r.redirector.restart_at = clock::now() + c.s.restart_pause;
    return;
  }
  // Nothing of the user's leads anywhere now but the refusal: the next
  // redirector makes the rules on the user's new queue.
  r.firewall.rules_may_exist = false;
  r.firewall.diverted.reset();
  r.kept_queues.clear();
  m.from = 0;
}

}  // namespace redirbootstrap
