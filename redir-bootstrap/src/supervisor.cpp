// The bootstrap's loop over its users: what each scan finds, and what each
// user's record needs next. Every step for one user either ends at once
// or runs apart and is collected later, so no user waits for another.
#include "user_record.h"

#include <platformprocess/children.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace redirbootstrap {

namespace {

using std::chrono::milliseconds;

// How often the queues of users whose redirector is away are looked at.
constexpr milliseconds kQueueLook{250};

// Said once, not at every scan.
void say(const context& c, user_record& r, const std::string& text) {
  if (r.said == text) return;
  r.said = text;
  c.log.write(text);
}

// The user's redirector keys as the user's configuration has them now.
void take_lines(const context& c, user_record& r, const std::string& lines) {
  if (r.stand == standing::served && r.lines == lines) return;
  r.stand = standing::served;
  r.lines = lines;
  const bool usable = take_ports(c, r);
  if (r.redirector.pid == 0) {
    // A changed configuration gets its chance at once, unless the
    // redirector would refuse it (a running one keeps what it has).
    r.redirector.config_refused = !usable;
    r.redirector.quick_ends = 0;
    r.redirector.restart_at.reset();
  }
}

}  // namespace

// Every user's record and the steps they take.
class user_table {
 public:
  user_table(settings s, platformlog::Log& log) : s_(std::move(s)), c_{s_, log}, served_(s_, log) {}

  void scan();
  void reap();
  void act();
  void stop_all() { stop_every_redirector(c_, users_); }
  std::map<uid_t, pid_t> running() const;
  milliseconds next_wakeup() const;

 private:
  void read_everyone();
  bool reader_gone(const account& a);
  void take_reading(const account& a, const user_config& got);
  void act_on(uid_t uid, user_record& r, clock::time_point now);
  void start(uid_t uid, user_record& r, clock::time_point now);
  void take_kept(const kept_rules& kept);
  void check_refusals(const kept_rules& now, clock::time_point asked_at);
  void watch_queues_left(clock::time_point now);

  settings s_;
  context c_;
  user_map users_;
  kept_listing kept_;
  change_batch changes_;
  served_keeping served_;
  // When the queues of users whose redirector is away are looked at next.
  clock::time_point next_queue_look_{};
  // The redirectors to start at the end of this turn of the loop.
  std::vector<uid_t> starting_;
};

void user_table::scan() {
  prepare_runtime_folder(s_);
  ++c_.scan;
  c_.in_scan = true;
  kept_.ask(c_);
  reap();
  read_everyone();
  c_.in_scan = false;
  if (s_.ending()) return;
  ++c_.scans_ended;
  // Users gone from the password database, and those whose configuration
  // went: their protection ends.
  for (auto& [uid, r] : users_)
    if (r.seen_in_scan != c_.scan) {
      if (r.name.empty()) r.name = "uid " + std::to_string(uid) + " (no such user)";
      r.stand = standing::unserved;
      r.said.clear();
    }
  // A copy that cannot be written (the scan ends there) leaves the user as
  // before: the next scan sees the difference and tries again.
  for (auto& [uid, r] : users_)
    if (r.stand == standing::served && r.redirector.pid > 0 && !r.redirector.kill_at &&
        copy_text(r) != r.copy) {
      write_copy(c_, uid, r, copy_text(r));
      r.redirector.reload_due = true;
    }
  act();
}

// The users' configurations, read side by side (at most readings_at_once
// at a time, more while a change runs), each taken as soon as it has been
// read: its user is refused by the next change, not once everybody has
// been read. Between and during the readings the loop's other work goes
// on, as between scans.
void user_table::read_everyone() {
  const std::vector<account> everyone = s_.accounts();
  struct under_way {
    const account* who;
    std::unique_ptr<pending_reading> reading;
  };
  std::vector<under_way> reading;
  std::size_t next = 0, read = 0;
  const auto began = clock::now();
  auto say_progress_at = began + s_.progress_every;
  for (;;) {
    reap();
    for (auto it = reading.begin(); it != reading.end();) {
      if (!it->reading->ended()) {
        ++it;
        continue;
      }
      take_reading(*it->who, it->reading->result());
      ++read;
      it = reading.erase(it);
    }
    // The users just read go into the next change before more readers are
    // started.
    act();
    // Told to end: the loop stops the redirectors as soon as this returns
    // (a reader still running is ended with it).
    if (s_.ending()) return;
    const std::size_t at_once =
        std::max<std::size_t>(1, changes_.under_way() && changes_.ended() != 0
                                     ? std::max(s_.readings_at_once, s_.readings_while_changing)
                                     : s_.readings_at_once);
    while (next < everyone.size() && reading.size() < at_once) {
      const account& a = everyone[next++];
      if (!reader_gone(a)) {
        ++read;
        continue;
      }
      std::unique_ptr<pending_reading> started = s_.start_reading(a, everyone);
      // Most accounts have no configuration: known at once.
      if (started->ended()) {
        take_reading(a, started->result());
        ++read;
        continue;
      }
      reading.push_back({&a, std::move(started)});
    }
    if (reading.empty() && next == everyone.size()) break;
    if (clock::now() >= say_progress_at) {
      say_progress_at = clock::now() + s_.progress_every;
      std::size_t served = 0;
      for (const auto& [uid, r] : users_) served += r.stand == standing::served && r.seen_in_scan == c_.scan;
      c_.log.write("reading the users' configurations: " + std::to_string(read) + " of " +
                   std::to_string(everyone.size()) + " accounts read in " +
                   std::to_string(std::chrono::duration_cast<std::chrono::seconds>(clock::now() - began).count()) +
                   " s, " + std::to_string(served) + " users with a configuration so far (each refused as it is read)");
    }
    std::vector<pending_reading*> waiting;
    for (const under_way& u : reading) waiting.push_back(u.reading.get());
    // The loop's other work is looked at again at least this often.
    (void)wait_for_readings(waiting, std::min(next_wakeup(), milliseconds(50)));
  }
}

// Whether the user's reader from before has ended (it is collected then):
// while one its user stopped still runs, another would only be held up
// beside it, and the user is not read.
bool user_table::reader_gone(const account& a) {
  const auto found = users_.find(a.uid);
  if (found == users_.end() || found->second.left_reader == 0) return true;
  user_record& r = found->second;
  if (platformprocess::collect_if_ended(r.left_reader)) {
    r.left_reader = 0;
    return true;
  }
  r.seen_in_scan = c_.scan;
  say(c_, r, "the configuration of " + a.name + " is not read: its reader from before (pid " +
             std::to_string(r.left_reader) + ") was stopped and has not ended; what the user had stays");
  return false;
}

void user_table::take_reading(const account& a, const user_config& got) {
  const auto found = users_.find(a.uid);
  if (!got.found) {
    if (found != users_.end()) {
      found->second.seen_in_scan = c_.scan;
      found->second.stand = standing::unserved;
      found->second.said.clear();
    }
    return;
  }
  user_record& r = users_[a.uid];
  r.name = a.name;
  r.seen_in_scan = c_.scan;
  if (got.unsettled) {
    // Nothing is known of the file: a running redirector goes on with
    // what it has, kept rules stay.
    if (got.left_reader != 0) r.left_reader = got.left_reader;
    say(c_, r, "the configuration of " + a.name + " could not be read this time (" + got.refusal +
               "): what it had stays");
    return;
  }
  if (!got.refusal.empty()) {
    say(c_, r, "the configuration of " + a.name + " is not used: " + got.refusal);
    r.stand = standing::unserved;
    return;
  }
  r.said.clear();
  // Before this run read the user's ports, those they were refused on
  // before it count as the last read.
  if (r.read_ports.empty())
    if (const std::vector<std::uint16_t>* before = served_.at_start(a.uid)) r.read_ports = *before;
  take_lines(c_, r, redirector_lines(got.text));
}

void user_table::act() {
  const auto now = clock::now();
  for (auto& [uid, r] : users_) act_on(uid, r, now);
  // Every user whose refusal is due and every redirector due to start, in
  // one change: none waits behind another's. The users of a change that
  // has ended (at once, where it ran here) go on at once: a reload or a
  // start their refusal held, a start their rules held, and what that
  // asks of the next change.
  for (int round = 0; round < 3 && !s_.ending(); ++round) {
    changes_.start(c_, users_);
    const std::vector<uid_t> done = changes_.take_released();
    if (done.empty()) break;
    for (const uid_t uid : done) {
      const auto found = users_.find(uid);
      if (found != users_.end()) act_on(uid, found->second, now);
    }
  }
  // The redirectors due to start, once the next change is under way: each
  // start takes a while, and the users waiting for that change do not.
  for (const uid_t uid : std::exchange(starting_, {})) {
    const auto found = users_.find(uid);
    if (found == users_.end()) continue;
    found->second.redirector.start_due = false;
    if (!s_.ending()) start_redirector(c_, uid, found->second);
  }
  if (!s_.ending()) watch_queues_left(now);
  for (auto it = users_.begin(); it != users_.end();) {
    const user_record& r = it->second;
    const bool done = r.stand == standing::unserved && r.redirector.pid == 0 && !r.firewall.under_way &&
                      !r.firewall.refusal_asked && !r.firewall.in_diversion() && !r.move.under_way &&
                      !r.firewall.rules_may_exist && r.firewall.refused.empty() && r.left_reader == 0 &&
                      r.said.empty();
    it = done ? users_.erase(it) : std::next(it);
  }
  served_.keep(c_, users_, kept_.known() && c_.scans_ended > 0);
}

void user_table::act_on(uid_t uid, user_record& r, clock::time_point now) {
  kill_late(c_, r, now);
  if (s_.ending()) return;
  switch (r.stand) {
    case standing::unknown:
      return;
    case standing::unserved:
      if (r.redirector.pid > 0 && !r.redirector.kill_at) {
        c_.log.write("no usable configuration for " + r.name + " any more");
        stop_redirector(c_, r);
      }
      // Only once nobody diverts for the user: a rule removed while the
      // redirector still ran would be put back by its check.
      (void)removal_pending(c_, uid, r);
      return;
    case standing::served:
      break;
  }
  redirector_state& it = r.redirector;
  // Back while being stopped: its end comes first. Or starting already.
  if (it.kill_at || it.start_due) return;
  if (it.pid > 0) {
    // New ports are refused before the redirector takes them.
    if (!refusal_pending(r) && it.reload_due) {
      it.reload_due = false;
      c_.log.write("configuration of " + r.name + " changed: quorlix-redir reloads it");
      ::kill(it.pid, SIGHUP);
    }
    return;
  }
  // The refusal comes before the first start (in the change that makes
  // the start's rules, at the latest), and stays: whatever keeps the
  // redirector from running, the user's mail is refused meanwhile.
  if (refusal_holds_start(r) || r.firewall.in_diversion() || !restart_is_due(r, now)) return;
  start(uid, r, now);
}

void user_table::start(uid_t uid, user_record& r, clock::time_point now) {
  if (r.own_queues.empty() && !kept_.known()) return;  // the queue waits for the kept rules
  const std::uint16_t before = r.queue;
  if (!choose_queue(c_, users_, kept_.other_queues(), uid, r)) {
    r.redirector.restart_at = now + s_.longest_pause;
    c_.log.write("no queue is free for " + r.name + " (" + std::to_string(s_.queues.first) + " to " +
                 std::to_string(s_.queues.last) + " are taken or held by other programs): its redirector waits; " +
                 (r.firewall.refused.empty() ? "no refusal of its mail connections is in place"
                                             : "its new mail connections are refused meanwhile") +
                 "; a queue freed (another program's, or a user's whose protection ended) is taken at the next try");
    return;
  }
  // Rules kept from before go from a queue another program holds only
  // once the user's refusal stands: their mail must not go out meanwhile.
  if (r.firewall.rules_may_exist && refusal_pending(r)) return;
  if (move_pending(c_, uid, r, before)) return;
  try {
    write_copy(c_, uid, r, copy_text(r));
  } catch (const std::exception& e) {
    r.redirector.restart_at = now + s_.restart_pause;
    c_.log.write("quorlix-redir for " + r.name + " waits: " + e.what());
    return;
  }
  if (changes_.wait_for(r)) return;
  // Never before the user's refusal stands (the next change makes it).
  if (refusal_pending(r)) return;
  r.redirector.start_due = true;
  starting_.push_back(uid);
}

void user_table::reap() {
  for (auto& [uid, r] : users_) {
    collect_redirector(c_, uid, r);
    collect_call(c_, r);
    collect_move(c_, r);
    if (r.left_reader != 0 && platformprocess::collect_if_ended(r.left_reader)) r.left_reader = 0;
  }
  changes_.collect(c_, users_);
  if (const std::optional<kept_rules> kept = kept_.collect(c_)) {
    if (kept_.first())
      take_kept(*kept);
    else
      check_refusals(*kept, kept_.asked_at());
  }
}

// The rules a stopped bootstrap's redirectors kept wait for their users'
// next redirectors; a user who will not get one would wait for good, with
// nothing left to take them away. Their queues stay theirs meanwhile.
void user_table::take_kept(const kept_rules& kept) {
  std::vector<account> everyone;
  const auto record = [&](uid_t uid) -> user_record& {
    const bool known = users_.count(uid) != 0;
    user_record& r = users_[uid];
    if (!known) {
      if (everyone.empty()) everyone = s_.accounts();
      r.name = "uid " + std::to_string(uid) + " (no such user)";
      for (const account& a : everyone)
        if (a.uid == uid) r.name = a.name;
      // Not read by a scan that is over: not served.
      if (!c_.in_scan && c_.scan > 0) r.stand = standing::unserved;
    }
    return r;
  };
  for (const auto& [uid, queues] : kept.queues) {
    user_record& r = record(uid);
    r.kept_queues = queues;
    r.firewall.rules_may_exist = true;
  }
  for (const auto& [uid, ports] : kept.refused) {
    user_record& r = record(uid);
    if (r.firewall.refused.empty()) r.firewall.refused = ports;
  }
}

// A refusal changed or removed from outside is made again, as a
// redirector makes its rules again; one nobody keeps is removed. A user
// whose call ended after the reading was asked is left to the next check:
// the reading may not show that call's change.
void user_table::check_refusals(const kept_rules& now, clock::time_point asked_at) {
  for (auto& [uid, r] : users_) {
    firewall_state& f = r.firewall;
    if (f.under_way || f.refusal_asked || f.changed_at > asked_at) continue;
    const auto listed = now.refused.find(uid);
    const std::vector<std::uint16_t> in_place =
        listed == now.refused.end() ? std::vector<std::uint16_t>() : listed->second;
    if (in_place == f.refused) continue;
    if (r.stand == standing::served && !f.refused.empty()) {
      c_.log.write("the refusal of the mail connections of " + r.name +
                   " is not as it was made (changed from outside): it is made again");
      f.refused.clear();
    } else if (r.stand != standing::served && !in_place.empty()) {
      f.refused = in_place;
    }
  }
}

// A queue another program takes while its user's redirector is away would
// take the user's mail, which their rules still lead there: one look at
// the queues held, kQueueLook after the last, finds it, whatever the
// redirector's pause before its next start.
void user_table::watch_queues_left(clock::time_point now) {
  if (now < next_queue_look_ || !kept_.known()) return;
  bool any = false;
  for (const auto& [uid, r] : users_) any = any || rules_left_to_a_queue(r);
  if (!any) return;
  next_queue_look_ = now + kQueueLook;
  const std::set<std::uint16_t> held = s_.held_queues();
  if (held.empty()) return;
  for (auto& [uid, r] : users_)
    if (rules_left_to_a_queue(r)) move_from_taken_queue(c_, uid, r, held);
}

std::map<uid_t, pid_t> user_table::running() const {
  std::map<uid_t, pid_t> out;
  for (const auto& [uid, r] : users_)
    if (r.redirector.pid > 0) out[uid] = r.redirector.pid;
  return out;
}

milliseconds user_table::next_wakeup() const {
  milliseconds out = s_.longest_pause;
  const auto now = clock::now();
  const auto until = [&](clock::time_point t) {
    out = std::min(out, std::max(milliseconds(0), std::chrono::duration_cast<milliseconds>(t - now)));
  };
  for (const auto& [uid, r] : users_) {
    const redirector_state& it = r.redirector;
    if (it.pid > 0 && it.kill_at && *it.kill_at != clock::time_point::max()) until(*it.kill_at);
    if (it.pid == 0 && r.stand == standing::served && !it.config_refused && it.restart_at) until(*it.restart_at);
  }
  if (const std::optional<clock::time_point> due = changes_.next_due(users_)) until(*due);
  for (const auto& [uid, r] : users_)
    if (rules_left_to_a_queue(r)) {
      until(next_queue_look_);
      break;
    }
  return out;
}

supervisor::supervisor(settings s, platformlog::Log& log)
    : runtime_folder_(s.runtime_folder), users_(std::make_unique<user_table>(std::move(s), log)) {}

supervisor::~supervisor() { stop_all(); }

void supervisor::scan() { users_->scan(); }
void supervisor::reap() { users_->reap(); }
void supervisor::restart_due() { users_->act(); }
void supervisor::stop_all() { users_->stop_all(); }
std::map<uid_t, pid_t> supervisor::running() const { return users_->running(); }
std::string supervisor::config_path(uid_t uid) const { return copy_path(runtime_folder_, uid); }
milliseconds supervisor::next_wakeup() const { return users_->next_wakeup(); }

}  // namespace redirbootstrap
