// What the bootstrap keeps of each user it serves, served, or found rules
// of: one record per user, and the pieces that act on one record.
#pragma once

#include <redirbootstrap/bootstrap.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace redirbootstrap {

using clock = std::chrono::steady_clock;

// The user's redirector process.
struct redirector_state {
  pid_t pid = 0;
  clock::time_point started{};
  int quick_ends = 0;
  std::optional<clock::time_point> restart_at;
  bool config_refused = false;  // ended with status 2 on the lines it has
  // Being stopped: SIGTERM was sent, SIGKILL follows at this time.
  std::optional<clock::time_point> kill_at;
  // Its copy changed: SIGHUP once the refusal follows the new ports.
  bool reload_due = false;
  // Started at the end of this turn of the loop, after the next change.
  bool start_due = false;
};

// What the firewall holds of the user's, as far as the bootstrap knows, and
// the call under way. One call at a time per user, so that they never
// cross: the user's removal runs apart, the user's refusal in the change
// of refusals under way (refusal_batch), the user's start rules in the
// change of diversions (diversion_batch); other users' calls run beside.
struct firewall_state {
  std::unique_ptr<pending_call> under_way;  // the removal
  // The ports of the user's refusal in the change under way.
  std::optional<std::vector<std::uint16_t>> refusal_asked;
  // The user's start rules, waiting for the next change of diversions or
  // in the one under way.
  std::optional<diversion> diversion_waiting;
  std::optional<diversion> diversion_asked;
  bool in_diversion() const { return diversion_waiting || diversion_asked; }
  // What the last change of diversions asked for the user: their
  // redirector starts on it with no change asked again.
  std::optional<diversion> diverted;
  // Divert rules may be in place (kept from before, or a redirector ran):
  // they are removed when the user's protection ends.
  bool rules_may_exist = false;
  std::vector<std::uint16_t> refused;  // the ports refused now; empty: none
  // The scan in which a removal failed (0: none did): it is tried again
  // once a later scan has read the users, so that a user who is back by
  // then is served instead.
  unsigned failed_in_scan = 0;
  // A refusal that did not stand is made again from this time on.
  std::optional<clock::time_point> refuse_again_at;
  std::string failure_said;            // the last failure logged, said once
  clock::time_point changed_at{};      // when the last call ended
};

// The removal of the user's rules that lead to a queue another program
// took, so that they move to the user's new queue.
struct queue_move {
  std::unique_ptr<pending_call> under_way;
  std::uint16_t from = 0;  // the queue they led to
};

enum class standing {
  unknown,   // not read yet (the first scan, a reading not settled)
  served,    // a usable configuration
  unserved,  // none (gone, refused), or the user is gone: the protection ends
};

struct user_record {
  std::string name;
  standing stand = standing::unknown;
  unsigned seen_in_scan = 0;  // the scan that last read the user
  std::string lines;          // served: the user's redirector keys
  std::vector<std::uint16_t> ports;       // what the refusal covers (take_ports)
  std::vector<std::uint16_t> read_ports;  // the LSP_PORTS last read from usable lines
  std::vector<std::uint16_t> own_queues;  // the LSP_OSX_PORTS_TO_LISTEN the lines give
  std::uint16_t queue = 0;                // the queue the copy gives; 0: none
  std::set<std::uint16_t> kept_queues;    // what the user's rules named at the start
  std::string copy;                       // the copy as last written; empty: none
  std::string said;                       // the last trouble with the reading said
  pid_t left_reader = 0;                  // a reader its user stopped, not collected yet
  redirector_state redirector;
  firewall_state firewall;
  queue_move move;
};

using user_map = std::map<uid_t, user_record>;

// What the pieces below share.
struct context {
  const settings& s;
  platformlog::Log& log;
  unsigned scan = 0;          // the scans begun so far
  unsigned scans_ended = 0;   // the scans that read every user
  bool in_scan = false;       // a scan is reading the users' configurations
};

// --- the redirector process (redirector_runs.cpp) ---
// Makes root's folder for the copies when needed; raises
// std::runtime_error when it cannot, or when someone else may change it.
void prepare_runtime_folder(const settings& s);
// Writes the copy when it differs from what was written; raises
// std::runtime_error when it cannot.
void write_copy(const context& c, uid_t uid, user_record& r, const std::string& text);
// Starts the user's redirector on the copy written.
void start_redirector(const context& c, uid_t uid, user_record& r);
// SIGTERM; the end is collected later (collect_redirector), SIGKILL follows
// at stop_timeout (kill_late).
void stop_redirector(const context& c, user_record& r);
void kill_late(const context& c, user_record& r, clock::time_point now);
// Collects an ended redirector (without waiting) and plans its restart.
void collect_redirector(const context& c, uid_t uid, user_record& r);
// Whether its restart is due now (or, while it waits, when it will be).
bool restart_is_due(const user_record& r, clock::time_point now);
// SIGTERM to every redirector, then a bounded wait, SIGKILL to all those
// left at once, a moment more.
void stop_every_redirector(const context& c, user_map& users);
// The copy's path.
std::string copy_path(const std::string& runtime_folder, uid_t uid);

// --- firewall calls (firewall_work.cpp) ---
// Collects the user's removal that ended.
void collect_call(const context& c, user_record& r);
// `work` run apart (settings::run_apart); where no child can be made, a
// call that failed.
std::unique_ptr<pending_call> apart(const context& c, const call& work);

// --- the changes for many users (changes.cpp) ---
// Whether the user's refusal is not in place as the user's ports need it
// (under way, to be made, or to be made again): a reload waits for it.
bool refusal_pending(const user_record& r);
// Whether the user's first start waits for the refusal: while it is under
// way or waits to be made again. One that is only due comes in the change
// with the start's rules.
bool refusal_holds_start(const user_record& r);

// Every refusal due and every redirector's start rules, made in one change
// that runs apart (see supervisor); its end collected without waiting.
class change_batch {
 public:
  // Whether the user's redirector, its copy written, waits for its rules:
  // it joins the next change unless its queue is its own choice (the lines
  // name queues), its rules were asked already as they are now, or its
  // lines would be refused. False: it starts now.
  bool wait_for(user_record& r);
  // Starts the change for every served user whose refusal is due and every
  // redirector waiting, unless one is under way (those due meanwhile join
  // the next).
  void start(const context& c, user_map& users);
  // Takes the change's end: each user's refusal stands, or is made again
  // after restart_pause; the redirectors whose rules it asked for may
  // start.
  void collect(const context& c, user_map& users);
  // When a refusal is due again (none: none is waiting).
  std::optional<clock::time_point> next_due(const user_map& users) const;
  // The users whose part of a change has ended since the last call.
  std::vector<uid_t> take_released();
  // Whether a change runs now, and how many have ended.
  bool under_way() const { return call_ != nullptr; }
  std::size_t ended() const { return ended_; }

 private:
  std::unique_ptr<pending_call> call_;
  std::vector<uid_t> released_;
  std::size_t ended_ = 0;
};
// Starts the removal of the user's rules and refusal once the user's
// protection ended and the redirector has ended; true while something
// of the user's is left in the firewall.
bool removal_pending(const context& c, uid_t uid, user_record& r);

// --- the copy and its queue (copies.cpp) ---
// Reads the user's lines with the redirector's rules: the queues they name
// (own_queues) and the ports the user's refusal covers (ports). False, and
// said in the log, when the redirector cannot run with them (a value that
// cannot be read whole, or no mail port): the refusal then covers the
// ports last read (read_ports), or else the ports diverted by default.
bool take_ports(const context& c, user_record& r);
// What the user's redirector diverts at its start with the lines it has
// and the queue given; none when it would refuse the lines.
std::optional<diversion> redirector_start(const user_record& r);
// The copy: the lines, and the queue given when the lines name none.
std::string copy_text(const user_record& r);
// Gives the user a queue when the lines name none: the one it has, or one
// its kept rules name, while no other user's rules or lines name it and no
// program holds it; else the lowest such of the range. False when none is
// free.
bool choose_queue(const context& c, const user_map& users, const std::set<std::uint16_t>& other_queues,
                  uid_t uid, user_record& r);

// --- the rules kept from before (kept_rules.cpp) ---
// What the firewall holds of ours: asked at the first scan, and at each
// scan after (unless still being asked). The first answer tells what was
// kept from before the start; the later ones check the refusals.
class kept_listing {
 public:
  // Asks, unless it is being asked.
  void ask(const context& c);
  // The answer, once, when it has come; a failure is logged.
  std::optional<kept_rules> collect(const context& c);
  bool known() const { return known_; }
  // Whether the answer collected last was the first.
  bool first() const { return first_; }
  // When the answer collected last was asked.
  clock::time_point asked_at() const { return asked_at_; }
  // What rules of other numbers name.
  const std::set<std::uint16_t>& other_queues() const { return other_queues_; }

 private:
  std::unique_ptr<pending_call> call_;
  bool known_ = false;
  bool first_ = false;
  clock::time_point asked_at_{};
  std::string check_failure_said_;
  std::set<std::uint16_t> other_queues_;
};

// --- a queue another program took (queue_moves.cpp) ---
// Before the user's redirector starts on the queue chosen (r.queue; the
// one it had: `before`): when rules of theirs lead to another queue that
// another program holds, says what holds it and starts removing the
// user's divert rules (the refusal stays); true while the start waits for
// that. A queue held by a redirector of ours is left to it.
bool move_pending(const context& c, uid_t uid, user_record& r, std::uint16_t before);
// Collects the removal that ended.
void collect_move(const context& c, user_record& r);
// Whether the user, served, has no redirector running while rules of
// theirs may lead to a queue: a queue another program takes meanwhile
// would take their mail.
bool rules_left_to_a_queue(const user_record& r);
// Where one of the queues the user's rules lead to is among `held` (the
// queues programs hold now) and not held by a redirector of ours: says
// what holds it and starts removing the user's divert rules at once (the
// refusal stays); the next redirector gets a queue of its own.
void move_from_taken_queue(const context& c, uid_t uid, user_record& r, const std::set<std::uint16_t>& held);

// --- the users served, kept for the next boot (served_users.cpp) ---
class served_keeping {
 public:
  // Takes what the file holds as written; what was left out of it is said.
  served_keeping(const settings& s, platformlog::Log& log);
  // Writes the users whose refusal stands when they changed, once `ready`
  // (a scan has read every user: before that, the file's own users are the
  // best knowledge there is); a failure is said once.
  void keep(const context& c, const user_map& users, bool ready);
  // The ports the file held for the user when the bootstrap started (null:
  // none): what the user was refused on before, for a configuration of
  // theirs that cannot be read now.
  const std::vector<std::uint16_t>* at_start(uid_t uid) const;

 private:
  served_refusals at_start_;
  std::optional<std::string> written_;
  std::string failure_said_;
};

}  // namespace redirbootstrap
