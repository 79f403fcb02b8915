// quorlix-redir-bs: starts and keeps one quorlix-redir per user who uses the
// product, as root.
//
// Who is diverted: every user of the password database whose user folder
// (<home>/.quorlix) holds the engine's configuration "quorlix.conf": the
// launcher makes it at the user's first login, and the engine listens where
// it says. Each user's redirector is given a copy of that file's redirector
// keys (and a queue of the user's own where the file names none), kept
// where only root can write (<runtime>/redir/<uid>.conf, 0600), and the
// user's id: "-c" that copy, "-u" the uid, "-f" the rule number.
//
// The user's file is read by a child that has taken the user's ids, opens
// ".quorlix" and "quorlix.conf" without following links, and accepts only
// a folder and a regular file owned by the user that no other user may
// write, of bounded size: root never reads through a link or a file that
// someone else controls, and the redirectors read only root's copies.
// Group write counts as another user's only when the group is the user's
// alone: no other account has it as its primary group and the group
// database lists no other member (Debian's shared "users" group is not).
#pragma once

#include <platformlog/log.h>
#include <platformsocketowners/queue_holders.h>

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace platformfirewall {
class firewall;
}
namespace platformsocketowners {
class SocketOwners;
}

namespace redirbootstrap {

// The largest user configuration read; a larger one is refused.
constexpr std::size_t kMaxConfigBytes = 256 * 1024;

// One user of the password database.
struct account {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
  std::string home;
};

// Every account of the password database, each uid once (its first entry).
std::vector<account> password_accounts();

// The lines of a configuration text that set one of the redirector's keys
// (redirsettings::kKeys), each as it stands, in their order, every one ended by "\n".
std::string redirector_lines(const std::string& text);

// Lists the members the group database names for a group; empty when the
// group is unknown.
using group_members = std::function<std::vector<std::string>(gid_t)>;
std::vector<std::string> group_database_members(gid_t group);

// The groups among `groups` (the user's) that no one but `user` belongs
// to: no account of `everyone` other than the user has one as its primary
// group, and `members` names no one else in it. A file of the user's that
// such a group may write is still written by the user alone.
std::set<gid_t> private_groups(const account& user, const std::vector<gid_t>& groups,
                               const std::vector<account>& everyone,
                               const group_members& members = group_database_members);

// What reading a user's configuration found.
struct user_config {
  bool found = false;  // the user has a user folder with a configuration
  std::string text;    // when found and usable: the whole file
  std::string refusal; // when found but refused: why (for the log)
  // Not read this time (its reader did not end in time or could not
  // start, as on a machine too busy): nothing is known of the file, so
  // what the user had stays as it was.
  bool unsettled = false;
  // With unsettled: a reader that could not be ended (its user stopped it,
  // and the kill was refused) and was left running; the caller collects it
  // (platformprocess::collect_if_ended) and reads no more for the user
  // while it runs.
  pid_t left_reader = 0;
};

// A reading of one user's configuration under way, looked at without
// waiting: many run side by side while the supervisor goes on with its
// other work.
class pending_reading {
 public:
  virtual ~pending_reading() = default;
  // Whether it has ended; never waits (but for a moment when a reader past
  // its time is ended).
  virtual bool ended() = 0;
  // Once ended: what it found.
  virtual user_config result() = 0;
  // What becomes readable when it may have ended, for a poll; none: it is
  // looked at again shortly.
  virtual std::vector<int> descriptors() const { return {}; }
  // When it is ended if it has not ended by itself.
  virtual std::chrono::steady_clock::time_point deadline() const { return std::chrono::steady_clock::time_point::max(); }
};

// Starts reading <home>/.quorlix/quorlix.conf of `user` as that user (a
// child process with the user's ids, groups from the group database), as
// the header says; `everyone` are the accounts whose primary groups count
// against a group-writable file. Not found (no folder or no file) is not a
// refusal, and is known at once, without a child. Needs root; a child that
// does not answer within `timeout` is killed, or left running when it
// cannot be (see left_reader), and the reading left unsettled.
std::unique_ptr<pending_reading> start_reading(const account& user, const std::vector<account>& everyone,
                                               std::chrono::milliseconds timeout = std::chrono::seconds(5));
// A reading that has ended with `config`.
std::unique_ptr<pending_reading> reading_done(user_config config);
// Waits at most `longest` until one of `readings` has ended (true), or a
// reader is past its time.
bool wait_for_readings(const std::vector<pending_reading*>& readings, std::chrono::milliseconds longest);
// The same reading, waited for; `meanwhile` (when set) runs every 50 ms or
// so while the child reads.
user_config read_user_config(const account& user, const std::vector<account>& everyone,
                             const std::function<void()>& meanwhile = {},
                             std::chrono::milliseconds timeout = std::chrono::seconds(5));

// A firewall call under way, whose end the supervisor looks at without
// waiting: a call may take minutes when the firewall does not answer, and
// no other user waits for it.
class pending_call {
 public:
  virtual ~pending_call() = default;
  // Whether the call has ended. Never waits.
  virtual bool ended() = 0;
  // Once ended: whether it succeeded, and what it answered, or why it
  // failed.
  virtual bool succeeded() const = 0;
  virtual const std::string& answer() const = 0;
};
using call = std::function<std::string()>;  // its answer, or it raises
// The call in a child process of its own (the default).
std::unique_ptr<pending_call> call_in_child(const call& c);
// The call here, at once: for a simulated firewall that lives in memory.
std::unique_ptr<pending_call> call_here(const call& c);

// The rules of ours the firewall held when the bootstrap started.
struct kept_rules {
  // Owners of rules of the bootstrap's rule number, and the queues they name.
  std::map<uid_t, std::set<std::uint16_t>> queues;
  // Owners whose new mail connections are refused, and to which ports.
  std::map<uid_t, std::vector<std::uint16_t>> refused;
  // Queues rules of other numbers name.
  std::set<std::uint16_t> other_queues;
};
// The netfilter rules of ours now (reading only our chains). Raises
// std::runtime_error when the firewall cannot be read.
kept_rules firewall_kept_rules(int rule_number);

// Removes every firewall rule of rule number `rule_number` that belongs to
// `uid` (netfilter, as the redirector installs them); none is no error.
// Raises std::runtime_error when the firewall cannot be changed.
void remove_firewall_rules(int rule_number, uid_t uid);

// Each user's ports to refuse.
using refusal_ports = std::map<uid_t, std::vector<std::uint16_t>>;

// What a change for many users came to: the users whose part stands as
// asked (the firewall reads every change back), and why each other user's
// does not.
struct change_outcome {
  std::set<uid_t> standing;
  std::map<uid_t, std::string> failed;
  bool operator==(const change_outcome& o) const { return standing == o.standing && failed == o.failed; }
};
// The outcome as text, as a call's child answers it, and back.
std::string outcome_text(const change_outcome& outcome);
change_outcome outcome_from(const std::string& text);

// Makes the netfilter firewall refuse (reset) the new connections of each
// user of `ports` to their ports, IPv4 and IPv6, wherever no divert rule
// of theirs takes them (rules of platformfirewall::kRefusalNumber), in one
// change for all of them. A change the firewall refuses for what one
// user's part holds is made again in halves, down to that user alone, so
// that one bad entry never leaves the others unrefused; a user whose uid
// the firewall cannot match is not asked. Never raises: every failure is
// a user's in the outcome.
change_outcome set_firewall_refusals(const refusal_ports& ports);
// The same on `fw`.
change_outcome make_refusals(platformfirewall::firewall& fw, const refusal_ports& ports);
// Removes the refusal of `uid` until it is gone (netfilter). Raises
// std::runtime_error when the firewall cannot be changed.
void remove_firewall_refusal(uid_t uid);

// What a user's redirector diverts at its start: the queue its copy gives,
// its mail ports, and its engine's address (0: a host name, which the
// redirector looks up itself).
struct diversion {
  std::uint16_t queue = 0;
  std::vector<std::uint16_t> ports;
  std::uint32_t engine_address = 0;
  bool operator==(const diversion& o) const {
    return queue == o.queue && ports == o.ports && engine_address == o.engine_address;
  }
};

// One user's part of a change: the refusal of the user's new mail
// connections to these ports, and the rules the user's redirector makes
// at its start; either may be left out.
struct change_part {
  std::optional<std::vector<std::uint16_t>> refusal;
  std::optional<diversion> start_rules;
};
using change_plan = std::map<uid_t, change_part>;

// Makes, for each user of `plan`, the refusal asked (as make_refusals) and
// the rules the user's redirector makes at its start
// (platformfirewall::diversion_rules under `rule_number`, with an engine
// rule for each port the user's sockets listen on at the engine's
// address, as `owners` tell them now: a user's first connections wait for
// no change of their own), in one change for all of them, made again in
// halves where the firewall refuses it (a user's parts stay together). A
// redirector that finds its rules in place changes nothing, so that many
// redirectors starting at once do not each wait for a change of their
// own. Never raises: every failure is a user's in the outcome.
change_outcome set_firewall_changes(int rule_number, const change_plan& plan);
// The same on `fw`; `owners` may be null when no part asks for start rules.
change_outcome make_changes(platformfirewall::firewall& fw, platformsocketowners::SocketOwners* owners,
                            int rule_number, const change_plan& plan);

// The users the bootstrap serves, kept where only root may write and where
// a reboot leaves them (the unit's state folder), so that their mail
// connections are refused again at the next boot before the network comes
// up: uid -> the ports their refusal covers.
using served_refusals = std::map<uid_t, std::vector<std::uint16_t>>;
// The file's text: one line per user, "<uid> <port>,<port>,...", then the
// end mark "end" (a file without it was cut short).
std::string served_text(const served_refusals& users);
// What a reading of that text found: every user whose line reads whole,
// and what was left out, each in words ("line 3 is not a user's refusal
// (port 0): left out"). One user's damaged line never costs another user
// theirs: a line that is not a user's refusal, a uid the firewall cannot
// match (above platformfirewall::MAX_RULE_UID), a user listed twice (the
// first line counts), a last line cut short, a text without its end mark
// (its whole lines are used) are each left out and said.
struct served_list {
  served_refusals users;
  std::vector<std::string> damage;
};
served_list served_from(const std::string& text);
// The file at `path`; empty when there is none. Raises std::runtime_error
// when it cannot be read, is not a regular file of root's that only root
// may write, is reached through a link, or is larger than any list.
served_list read_served(const std::string& path);
// Replaces the file durably (its folder made 0700 when missing); raises
// std::runtime_error when it cannot.
void keep_served(const std::string& path, const served_refusals& users);
// The boot's refusals: every user of the file at `path` refused in one
// change through `set_refusals`, each said in `log`, and each part of the
// file left out. Returns how many users could not be refused (a file that
// cannot be read at all counts as one): 0 when every user it lists whole
// stands refused.
int refuse_served(const std::string& path, platformlog::Log& log,
                  const std::function<change_outcome(const refusal_ports&)>& set_refusals);

// How the supervisor reaches the firewall; each call may take long, and
// runs apart (settings::run_apart). Each raises std::runtime_error when the
// firewall cannot be read or changed.
struct firewall_calls {
  // Removes a user's rules of a rule number once the user's protection
  // ends.
  std::function<void(int rule_number, uid_t uid)> remove_rules = remove_firewall_rules;
  // The rules of ours in place when the bootstrap starts.
  std::function<kept_rules(int rule_number)> kept = firewall_kept_rules;
  // Makes, in one change, each user's refusal (reset) of their new mail
  // connections, IPv4 and IPv6, behind what a running redirector's rules
  // divert, and the rules of each redirector due to start; the firewall
  // reads it back: the users whose part stands.
  std::function<change_outcome(int rule_number, const change_plan& plan)> set_changes = set_firewall_changes;
  // Removes a user's refusal (until it is gone).
  std::function<void(uid_t uid)> remove_refusal = remove_firewall_refusal;
};

// The queues the bootstrap gives users whose configuration names none:
// every user one, none another user's rules name. A redirector started
// by hand without one tries 38000 to 38009, which this range leaves out.
struct queue_range {
  std::uint16_t first = 38010;
  std::uint16_t last = 65535;
};

struct settings {
  std::string redirector;      // the redirector program (absolute)
  std::string runtime_folder;  // root's folder for the copies, e.g. /run/quorlix
  int rule_number = 1;
  std::chrono::seconds rescan_interval{15};
  // After a redirector ended: the first pause before it is started again,
  // doubled after each quick end up to the longest.
  std::chrono::milliseconds restart_pause{std::chrono::seconds(3)};
  std::chrono::milliseconds longest_pause{std::chrono::seconds(60)};
  // A redirector stopped with SIGTERM that has not ended after this long is
  // killed.
  std::chrono::milliseconds stop_timeout{std::chrono::seconds(10)};
  queue_range queues;
  // Where the accounts come from (the password database by default).
  std::function<std::vector<account>()> accounts = password_accounts;
  // How the reading of a user's configuration is started, given every
  // account (start_reading by default); a scan keeps up with its other
  // work while readings run.
  std::function<std::unique_ptr<pending_reading>(const account&, const std::vector<account>&)> start_reading =
      [](const account& a, const std::vector<account>& everyone) { return redirbootstrap::start_reading(a, everyone); };
  // How many readings run side by side at most: on a busy machine each
  // waits mostly for its turn to run, and many users are read in the time
  // of a few. While a change after the first is under way, up to
  // readings_while_changing: the next change takes everyone read
  // meanwhile, and the bigger it is, the fewer changes the users wait for.
  // Otherwise fewer: the first readings end sooner, and the first change,
  // their refusal, runs beside fewer processes.
  std::size_t readings_at_once = 16;
  std::size_t readings_while_changing = 64;
  // How often a scan that takes long says how far it is.
  std::chrono::milliseconds progress_every{std::chrono::seconds(5)};
  firewall_calls firewall;
  // How a firewall call runs (call_in_child by default).
  std::function<std::unique_ptr<pending_call>(const call&)> run_apart = call_in_child;
  // The queues programs hold now (platformsocketowners::queues_held by
  // default).
  std::function<std::set<std::uint16_t>()> held_queues = platformsocketowners::queues_held;
  // Who holds a queue (platformsocketowners::find_queue_holder by default).
  std::function<std::optional<platformsocketowners::queue_holder>(std::uint16_t)> queue_holder_of =
      platformsocketowners::find_queue_holder;
  // Whether the redirectors log each connection's records ("-r"): only
  // when the administrator asks for them.
  bool connection_records = false;
  // Where the users served are kept for the next boot (read_served,
  // keep_served); empty: nowhere.
  std::string served_file;
  // Whether the program has been told to end: a scan then stops reading
  // and a redirector that ends is not started again, only to be stopped
  // moments later. Never by default.
  std::function<bool()> ending = [] { return false; };
};

class user_table;

// The redirectors of every user with a configuration, kept running, and
// the users' firewall refusals and rules. Single-threaded: the program's
// loop calls scan, reap and restart_due, and stop_all at the end. Nothing
// it does for one user waits on anything: a stop is a signal whose end is
// collected later, a firewall call runs apart (settings::run_apart), a
// reader its user stopped is left; the readings of the users'
// configurations run side by side (readings_at_once), each within its
// limit, and while they run the supervisor keeps up with everything else
// (reap and restart_due).
//
// A served user's new mail connections are refused (for the LSP_PORTS of
// the user's copy; when the redirector cannot use those, for the ports
// last read from the user's (before this start: those the file of the
// users served held for the user), or else for the ports diverted by
// default) before the user's first redirector starts, and stay refused
// until the bootstrap stops serving the user: whenever no redirector runs
// with its rules in place, the user's mail programs report a failed
// connection and nothing goes to a server unprotected. The firewall is
// changed for many users at once, so that no user waits behind another's
// change, and one change at a time (set_changes): each for every user
// whose refusal fell due, and every redirector due to start, while the one
// before ran. A user whose configuration has been read is refused by the
// next change; where the user's redirector may start at once, that change
// also puts in place what the redirector would make at its start, and the
// redirector starts once the change has been read back with the user's
// refusal in place (its start rules made or not: a redirector makes
// whatever it does not find itself). A refusal that does not stand is made
// again after restart_pause, the redirector waiting for it. Meanwhile the
// user's new mail connections are refused; from the moment their start
// rules are in place until the redirector holds its queue, they wait
// there.
class supervisor {
 public:
  supervisor(settings s, platformlog::Log& log);
  ~supervisor();  // stops what still runs (stop_all)
  supervisor(const supervisor&) = delete;
  supervisor& operator=(const supervisor&) = delete;

  // Reads every user's configuration again: serves a new user (refusal,
  // copy, redirector), gives a changed copy to the running redirector
  // (SIGHUP, once the refusal follows its ports), and ends the protection
  // of a user whose configuration is gone or refused or who is gone: the
  // redirector is stopped and, once it has ended, the user's rules and
  // refusal are removed (their mail goes to the servers directly). The
  // first scan also asks which rules were kept from before: those of every
  // user it will not serve go too (their protection ended while no
  // bootstrap ran). A call that fails is tried again at the next scan.
  // Makes the runtime folder when needed; raises std::runtime_error when it
  // cannot, or a copy cannot be written (the next scan tries again).
  void scan();
  // Collects what ended (without waiting): redirectors (planning their
  // restart; one that ended with status 2, its configuration refused, is
  // started again only once the configuration changes), firewall calls and
  // left readers. Waits only for its own children, each by its pid.
  void reap();
  // Acts on what is due: firewall calls, starts and restarts, SIGHUP after
  // a refusal, SIGKILL to a redirector that did not end on SIGTERM.
  void restart_due();
  // SIGTERM to every redirector; SIGKILL to all those still running after
  // stop_timeout, waited for a moment together and left otherwise (the
  // stop's length does not grow with the users). Their rules
  // stay: until the redirectors run again, the users' new mail connections
  // wait in the queues and are never sent to the servers unprotected.
  void stop_all();

  // What runs now (stopping or not): uid -> process id.
  std::map<uid_t, pid_t> running() const;
  // The copy a user's redirector reads.
  std::string config_path(uid_t uid) const;
  // Time until something is due (or the longest pause).
  std::chrono::milliseconds next_wakeup() const;

 private:
  std::string runtime_folder_;
  std::unique_ptr<user_table> users_;
};

}  // namespace redirbootstrap
