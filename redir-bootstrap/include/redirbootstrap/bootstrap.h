// quorlix-redir-bs: starts and keeps one quorlix-redir per user who uses the
// product, as root.
//
// Who is diverted: every user of the password database whose user folder
// (<home>/.quorlix) holds the engine's configuration "quorlix.conf": the
// launcher makes it at the user's first login, and the engine listens where
// it says. Each user's redirector is given a copy of that file's redirector
// keys, kept where only root can write (<runtime>/redir/<uid>.conf, 0600),
// and the user's id: "-c" that copy, "-u" the uid, "-f" the rule number.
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

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace redirbootstrap {

// The keys of the engine's configuration that the redirector reads.
extern const char* const kRedirectorKeys[5];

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

// The lines of a configuration text that set one of the redirector's keys,
// each as it stands, in their order, every one ended by "\n".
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
};

// Reads <home>/.quorlix/quorlix.conf of `user` as that user (a child
// process with the user's ids, groups from the group database), as the
// header says; `everyone` are the accounts whose primary groups count
// against a group-writable file. Not found (no folder or no file) is not a
// refusal. Needs root; a child that does not answer within `timeout` is
// killed and the reading left unsettled. While the child reads, `meanwhile`
// (when set) runs every 50 ms or so: the caller's loop keeps up with its
// other children (see platformprocess::run_in_child_as for what it may do).
user_config read_user_config(const account& user, const std::vector<account>& everyone,
                             const std::function<void()>& meanwhile = {},
                             std::chrono::milliseconds timeout = std::chrono::seconds(5));

// Removes every firewall rule of rule number `rule_number` that belongs to
// `uid` (netfilter, as the redirector installs them); none is no error.
// Raises std::runtime_error when the firewall cannot be changed.
void remove_firewall_rules(int rule_number, uid_t uid);

// The users who have firewall rules of rule number `rule_number` now
// (netfilter, reading only our chains). Raises std::runtime_error when the
// firewall cannot be read.
std::set<uid_t> firewall_rule_owners(int rule_number);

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
  // Where the accounts come from (the password database by default).
  std::function<std::vector<account>()> accounts = password_accounts;
  // How a user's configuration is read, given every account (read_user_config
  // by default). A reading that takes a while calls `meanwhile` as it
  // waits: the supervisor collects and restarts its redirectors there.
  std::function<user_config(const account&, const std::vector<account>&, const std::function<void()>& meanwhile)>
      read_config = [](const account& a, const std::vector<account>& everyone,
                       const std::function<void()>& meanwhile) { return read_user_config(a, everyone, meanwhile); };
  // How a user's rules are removed once that user's protection ends
  // (remove_firewall_rules by default).
  std::function<void(int rule_number, uid_t uid)> remove_rules = remove_firewall_rules;
  // Who has rules of the rule number now (firewall_rule_owners by default).
  std::function<std::set<uid_t>(int rule_number)> rule_owners = firewall_rule_owners;
  // Whether the program has been told to end (the loop acts on it once a
  // scan is over): a redirector that ends during the scan is then not
  // started again, only to be stopped moments later. Never by default.
  std::function<bool()> ending = [] { return false; };
};

// The redirectors of every user with a configuration, kept running.
// Single-threaded: the program's loop calls scan, reap and restart_due, and
// stop_all at the end. A scan reads the users' configurations one after
// another, each in a child that may take seconds on a busy machine; while
// it waits, the scan itself collects redirectors that ended and starts
// those whose restart is due, as the loop would (unless the program is
// ending): a user's redirector is never away longer because of the others'
// readings.
class supervisor {
 public:
  supervisor(settings s, platformlog::Log& log);
  ~supervisor();  // stops what still runs (stop_all)
  supervisor(const supervisor&) = delete;
  supervisor& operator=(const supervisor&) = delete;

  // Reads every user's configuration again: starts a redirector for a new
  // user, gives a changed copy to the running one (SIGHUP: it reads its
  // file again), stops the one of a user whose configuration is gone or
  // refused and, once it has ended, removes that user's rules (the user's
  // protection ends there: their mail goes to the servers directly). The
  // first scan also removes, before it starts any redirector, the rules
  // kept from before of every user it will not serve (configuration gone
  // or refused, user gone): their protection ended while no bootstrap ran.
  // A removal that fails (or a firewall that cannot be read for the
  // owners) is tried again at the next scan. Makes the runtime folder when
  // needed; raises std::runtime_error when it cannot (nothing can then be
  // started).
  void scan();
  // Collects redirectors that ended (without waiting) and plans their
  // restart; one that ended with status 2 (its configuration is bad) is
  // started again only once the configuration changes. Waits only for its
  // redirectors, each by its pid: a reading's child is its reader's.
  void reap();
  // Starts the redirectors whose restart is due.
  void restart_due();
  // SIGTERM to every redirector, then waits for them; SIGKILL to those
  // still running after stop_timeout. Their rules stay: until the
  // redirectors run again, the users' new mail connections wait in the
  // queues and are never sent to the servers unprotected.
  void stop_all();

  // What runs now: uid -> process id.
  std::map<uid_t, pid_t> running() const;
  // The copy a user's redirector reads.
  std::string config_path(uid_t uid) const;
  // Time until the next planned restart (or the longest pause).
  std::chrono::milliseconds next_wakeup() const;

 private:
  struct instance {
    std::string name;
    std::string lines;  // the redirector keys the copy holds
    pid_t pid = 0;
    bool config_refused = false;  // ended with status 2 on these lines
    int quick_ends = 0;
    std::chrono::steady_clock::time_point started{};
    std::optional<std::chrono::steady_clock::time_point> restart_at;
  };
  void start(uid_t uid, instance& it);
  void stop(uid_t uid, instance& it);
  void write_copy(uid_t uid, const std::string& lines);
  void remove_rules_of_ended(const std::map<uid_t, std::string>& wanted, const std::set<uid_t>& unsettled);
  void remove_kept_rules_of_unserved(const std::map<uid_t, std::string>& wanted, const std::set<uid_t>& unsettled,
                                     const std::vector<account>& everyone);
  void prepare_folders();

  settings settings_;
  platformlog::Log& log_;
  std::map<uid_t, instance> instances_;
  std::map<uid_t, std::string> refusals_;  // the last refusal said per user
  // Users whose protection ended and whose rules are not removed yet: uid -> name.
  std::map<uid_t, std::string> rules_to_remove_;
  // Whether the rules kept from before the start were looked at.
  bool kept_rules_looked_at_ = false;
  // Owners of such rules whose configuration could not be read then: their
  // rules stay until it is, and go if it turns out not to be served.
  std::map<uid_t, std::string> kept_undecided_;
};

}  // namespace redirbootstrap
