// The packet firewall as the redirector needs it: rules that hand one
// user's mail connections to that user's divert queue, or refuse them,
// read back to check they are still there, and changed for one user in one
// step. One Linux implementation (netfilter through the iptables front
// end) and a simulated one for tests.
//
// A redirector instance serves one user (the rules' owner) on one queue (the
// rules' divert port); its rules carry the owner, the instance's rule number
// and queue. Its rules are of three kinds, each a typed value:
//  - opening: the owner's opening SYN of a new connection to a mail port of
//    a run of ports (first to last) on another host goes to the queue; a
//    connection it diverts carries the owner's mark (connection_mark); the
//    same SYN over IPv6, which is not diverted, is refused with a reset;
//  - connection: every packet the client sends on a connection that carries
//    the owner's mark goes to the queue; a queue that nobody holds drops
//    them, so a diverted connection never goes on to the real server
//    unchanged. The mark is the owner's, not the queue's: another user who
//    gets the queue later never meets this user's connections, and the
//    owner's next instance catches all of them with its own rule;
//  - engine: packets the owner's sockets send from the engine's address and
//    port to a local address outside 127.0.0.0/8 (the engine's side of
//    diverted connections) go to the queue before connection tracking sees
//    them; when nobody holds the queue they go on unchanged (they stay on
//    this host). Another user's socket on that port is never matched; what
//    the kernel sends from that port for no user's socket (the ACK of a
//    socket in TIME-WAIT, what a socket the engine closed still sends, a
//    reset of a closed port) is, so that the last packets of a connection
//    the engine closed go the same way.
// A fourth kind protects a served user while no redirector of theirs has
// made its rules:
//  - refusal: the owner's opening SYN of a new connection to a mail port of
//    a run of ports on another host is refused with a reset, over IPv4 and
//    IPv6, unless an opening rule of the same owner (of any rule number,
//    set before or after it) diverts it: those always come first. It names
//    no queue, and is set under a rule number of its own (kRefusalNumber),
//    never beside rules of the other kinds.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace platformfirewall {

// Any failure to read or change the rule set.
class firewall_error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The firewall did not answer within its time limit.
class firewall_timeout : public firewall_error {
 public:
  using firewall_error::firewall_error;
};

// A change was made, but what a reading made after it finds is not what
// was asked for, however often it was made again (something outside
// changes the rules as fast).
class firewall_not_in_place : public firewall_error {
 public:
  using firewall_error::firewall_error;
};

// No change of ours can be made here now, whatever it holds (the lock of
// our changes cannot be had): trying again at once changes nothing.
class firewall_unavailable : public firewall_error {
 public:
  using firewall_error::firewall_error;
};

// The firewall refused us for want of rights (no CAP_NET_ADMIN where we
// run, as in a container or chroot that was not given it): trying again
// changes nothing, and no rule of ours can have been made here by us.
class firewall_no_rights : public firewall_error {
 public:
  using firewall_error::firewall_error;
};

enum class rule_kind : std::uint8_t { opening, connection, engine, refusal };

// One rule. Addresses are numbers with the first octet of the dotted quad in
// the high byte. Fields a kind does not use stay zero, so that equal rules
// compare equal.
struct divert_rule {
  std::uint16_t number = 0;       // the rule number all of an instance's rules share
  std::uint32_t uid = 0;          // the owner: the user the instance serves
  std::uint16_t divert_port = 0;  // the queue the packets go to (0 for a refusal)
  rule_kind kind = rule_kind::opening;
  std::uint16_t port = 0;       // opening, refusal: the run's first mail port; engine: the engine's port
  std::uint16_t port_last = 0;  // opening, refusal: the run's last mail port (port when it is one)
  std::uint32_t address = 0;    // engine: the engine's address
  bool operator==(const divert_rule& o) const {
    return number == o.number && uid == o.uid && divert_port == o.divert_port && kind == o.kind &&
           port == o.port && port_last == o.port_last && address == o.address;
  }
  bool operator!=(const divert_rule& o) const { return !(*this == o); }
  bool operator<(const divert_rule& o) const;  // any fixed order, for sorting
};

// `last_port` 0 (or below `mail_port`): the run is the one port.
divert_rule opening_rule(std::uint16_t number, std::uint32_t uid, std::uint16_t queue, std::uint16_t mail_port,
                         std::uint16_t last_port = 0);
divert_rule connection_rule(std::uint16_t number, std::uint32_t uid, std::uint16_t queue);
divert_rule engine_rule(std::uint16_t number, std::uint32_t uid, std::uint16_t queue, std::uint32_t address,
                        std::uint16_t engine_port);

// The opening rules for a list of ports: one per run of consecutive ports,
// in ascending order.
std::vector<divert_rule> opening_rules(std::uint16_t number, std::uint32_t uid, std::uint16_t queue,
                                       std::vector<std::uint16_t> ports);

// Engine addresses and ports, each pair an engine rule's.
using engine_ports = std::set<std::pair<std::uint32_t, std::uint16_t>>;

// What a redirector on `queue` diverts: its connection rule, its opening
// rules for `ports`, and an engine rule for each of `engines`.
std::vector<divert_rule> diversion_rules(std::uint16_t number, std::uint32_t uid, std::uint16_t queue,
                                         const std::vector<std::uint16_t>& ports, const engine_ports& engines = {});

// The refusals for a list of ports: one per run of consecutive ports, in
// ascending order.
std::vector<divert_rule> refusal_rules(std::uint16_t number, std::uint32_t uid, std::vector<std::uint16_t> ports);

// The rule number a supervisor sets its users' refusals under: a
// redirector's rules carry 1 to 65534, so no instance's rules ever share
// it.
constexpr std::uint16_t kRefusalNumber = 0;

// The highest uid a connection mark can tell apart from every other.
constexpr std::uint32_t MAX_MARKED_UID = 0x7fffffff;

// The highest uid whose rules the firewall can hold (refusals included):
// an owner's rules are reached through the block of the 32 uids around
// it, matched as one range, and the last block's range would end at
// 4294967295, which names no user and which the owner match refuses. A
// change asked for a higher owner raises firewall_error before anything
// is changed.
constexpr std::uint32_t MAX_RULE_UID = 0xffffffffu - 32;

// The connection mark of the connections diverted for user `uid` (at most
// MAX_MARKED_UID): the divert layer gives it to a diverted opening SYN, and
// the connection keeps it.
constexpr std::uint32_t connection_mark(std::uint32_t uid) { return 0x80000000u | uid; }

// Canonical one-line text of a rule, for logs, the check-only mode and tests.
std::string describe(const divert_rule& rule);

// The firewall's one policy of time limits and tries; no caller adds tries
// of its own. Each run of a front-end program and each reading of the
// kernel that a call (a listing, a change, a removal) makes ends within the
// firewall's time limit (time_limit_ms), and the whole call within
// kCallRuns times that, or the call raises firewall_timeout. Unless a
// caller asks for more, the limit is kCallLimitMs: a start, a reload and a
// check are given what a loaded machine with tens of thousands of rules of
// others needs, far above the milliseconds they take on an idle one.
// The wait for the other changes of ours ahead of a change (see
// set_rules_of) is not counted in that time while they make progress.
constexpr int kCallRuns = 6;
constexpr int kCallLimitMs = 10000;

// A change built on a reading that no longer holds fails whole, or is not
// what a reading made after it finds: within the same call it is taken
// back and made again from a fresh reading, so many times in all
// (redirectors started at the same moment, a bootstrap's start, a change
// made from outside, cross each other's changes, a few of them one after
// another).
constexpr int kChangeTries = 4;

// A reading of nf_tables is made of several answers of the kernel: one that
// a change crossed is made again, so many times in all, and after that
// read whole by one program run, which reads as one.
constexpr int kReadingTries = 8;

// The limits a removal that ends users' protection tries with, one after
// another (see remove_all_until_gone): a removal is not in a hurry, and a
// firewall that did not answer once is given longer the next time. A try
// is at most two calls (the removal and the reading that checks it), each
// within kCallRuns times its limit: a removal until gone that no other
// change of ours keeps waiting ends within twice kCallRuns times the sum of
// the limits.
constexpr int kRemovalLimitsMs[] = {10000, 30000, 90000};

// The owner of a set of rules: its rule number and uid.
struct rule_owner {
  std::uint16_t number = 0;
  std::uint32_t uid = 0;
  bool operator<(const rule_owner& o) const { return number != o.number ? number < o.number : uid < o.uid; }
  bool operator==(const rule_owner& o) const { return number == o.number && uid == o.uid; }
};
// Each owner's rules, as wanted or found.
using rule_sets = std::map<rule_owner, std::vector<divert_rule>>;
// Each user's refused ports (of rule number kRefusalNumber), ascending;
// none: no refusal.
using refused_ports = std::map<std::uint32_t, std::vector<std::uint16_t>>;

class firewall {
 public:
  virtual ~firewall() = default;
  // Every rule of ours now installed, ordered by rule number, then owner,
  // then as they were set. Raises firewall_error (firewall_timeout when it
  // hangs).
  virtual std::vector<divert_rule> list_rules() = 0;
  // The rules of rule number `number` and owner `uid` now installed, in the
  // order they were set: what list_rules holds of them, read without
  // reading anyone else's. Raises as list_rules. The default filters
  // list_rules.
  virtual std::vector<divert_rule> list_rules_of(std::uint16_t number, std::uint32_t uid);
  // Enough of list_rules to tell which queues each owner's rules name (a
  // start's choice of queue): every number, owner and queue list_rules
  // holds is held by some rule here, other rules may be left out. Raises as
  // list_rules. The default is list_rules.
  virtual std::vector<divert_rule> list_queue_rules() { return list_rules(); }
  // Makes the rules of rule number `number` and owner `uid` exactly `rules`
  // (each of which has that number and owner; refusals beside no rule of
  // another kind), in one step: the firewall never holds a part of the old
  // set beside a part of the new one, and no other owner's rules are
  // touched. An empty `rules` leaves nothing of that number and owner.
  // Returns once what list_rules_of reads back is `rules` (in any order):
  // a change built on a reading that no longer held (one made from outside
  // since) is made again from a fresh reading, kChangeTries times in all,
  // then raises firewall_not_in_place.
  // Changes of ours on this host are made one at a time: one waits for
  // those ahead of it as long as they make progress, and raises
  // firewall_timeout only when none is seen for its call's time. Raises
  // firewall_error; on an error what list_rules_of gives of that number
  // and owner is what it gave before (firewall_timeout: the change may be
  // made in part; list again).
  virtual void set_rules_of(std::uint16_t number, std::uint32_t uid, const std::vector<divert_rule>& rules) = 0;
  // The same for many owners at once, in one change: with netfilter one
  // restore per family it touches, however many owners. Each owner's rules
  // are made as set_rules_of makes them; the whole change is read back.
  // The default sets them one owner at a time.
  virtual void set_rules_of_each(const rule_sets& sets);
  // What is in place of each owner of `owners` (an owner with none maps to
  // an empty list), in one reading. The default filters list_rules.
  virtual rule_sets list_rules_of_each(const std::set<rule_owner>& owners);
  // Removes every rule with this number, whoever owns it; none is no
  // error. The default sets each owner's rules to none.
  virtual void delete_rules(std::uint16_t number);
  // Removes every rule of ours of any number and owner, and everything
  // else of ours in the firewall (chains, jumps), reading no more than
  // where ours are, and returns only once nothing of ours is left. Raises
  // firewall_error (firewall_timeout when a call hangs); something of ours
  // may be left then.
  virtual void remove_all() = 0;
  // Forgets what the kernel tracks of the TCP connection from
  // source:source_port to destination:destination_port (IPv4, first octet
  // in the high byte), marks included, so that its next packet starts a new
  // connection. True when an entry went; false when there was none or it
  // could not be removed. Quick: no program is started.
  virtual bool forget_connection(std::uint32_t source, std::uint16_t source_port, std::uint32_t destination,
                                 std::uint16_t destination_port) = 0;

  // Built on the calls above, each one step.
  // Installs the rule after the owner's others.
  void add_rule(const divert_rule& rule);
  // Removes one installed rule equal to `rule` (the last one); none is no
  // error.
  void delete_rule(const divert_rule& rule);
  // Removes the rules with this number that belong to `uid`; none is no
  // error.
  virtual void delete_rules_of(std::uint16_t number, std::uint32_t uid) { set_rules_of(number, uid, {}); }
  // The refusals of many users (refusal_rules under kRefusalNumber) made
  // in one change (set_rules_of_each): each user's new mail connections to
  // its ports are refused, over IPv4 and IPv6; a user given no ports has
  // none left.
  void set_refusals(const refused_ports& ports);
  // The ports each of `users` is refused now, ascending (none: empty), in
  // one reading.
  refused_ports list_refusals(const std::set<std::uint32_t>& users);

  // The longest one run or reading of a call may take from now on before
  // the call raises firewall_timeout (kCallLimitMs until set; the whole
  // call kCallRuns times that).
  int time_limit_ms() const { return limit_ms_; }
  void set_time_limit_ms(int limit_ms) { limit_ms_ = limit_ms; }

  // For a program that ends: from now on every call, the one under way in
  // another thread too, gives up at its next step (a wait for the changes
  // of ours ahead of it, the next run of a program or reading) and raises
  // firewall_timeout. A run under way is not cut short.
  void abandon() { abandoned_ = true; }
  bool abandoned() const { return abandoned_; }

 protected:
  // What an implementation's calls look at to give up.
  const std::atomic<bool>* abandoned_flag() const { return &abandoned_; }

 private:
  std::atomic<int> limit_ms_{kCallLimitMs};
  std::atomic<bool> abandoned_{false};
};

// What a user's protection ends with: the removal tried until it
// succeeds, each try with the next limit of kRemovalLimitsMs (a call that
// did not answer is given longer; so is a reading the firewall changed
// under). `tried_again` hears why a try failed before the next one.
// Raises the last try's firewall_error when every try failed: something of
// ours may be left then; firewall_no_rights at once, untried again. The
// firewall's limit is put back afterwards.
using retry_note = std::function<void(const std::string& why)>;
// Everything of ours (remove_all), of every owner.
void remove_all_until_gone(firewall& fw, const retry_note& tried_again = {});
// The rules of rule number `number` and owner `uid` (delete_rules_of),
// until list_rules_of finds none.
void remove_rules_of_until_gone(firewall& fw, std::uint16_t number, std::uint32_t uid,
                                const retry_note& tried_again = {});

// netfilter through the iptables front end (iptables-nft or
// iptables-legacy, whichever the system's iptables is, and its ip6tables
// twin; their -save and -restore programs started through the process
// layer by absolute path with an argument vector, no shell, a fixed
// environment and a clean process state), with NFQUEUE as the divert
// target. Each owner's rules of a number live in chains of their own,
// "<base>-<number>-<uid>-" and r (raw OUTPUT: engine rules), o (security
// OUTPUT, which comes after the filter table, so that the host's own
// filter rules see and may refuse the user's packets before anything is
// diverted: opening and connection rules), p (mangle POSTROUTING: a
// diverted SYN's mark is kept as its connection's mark, while there are
// opening rules), f (filter OUTPUT, the only table a reset is allowed in:
// refusals, and the mark of ours that each opening rule gives its SYN so
// that no refusal takes it) or 6 (the IPv6 filter table's OUTPUT), each
// entered once, and only while it holds rules (a refusal's after every
// other owner's), from a chain all owners share in its table, behind a
// guard that lets on only what may be ours (a packet to a local address
// outside 127.0.0.0/8; a connection carrying a mark of ours or the SYN of
// a new connection to a port some owner diverts or refuses; a packet
// carrying a mark of ours), so that every other packet leaves after a few
// tests however many owners there are. Outside raw (whose packets of no
// user's socket no uid tells apart), an owner's chain is entered from its
// block, the chain of the owners of 32 consecutive uids, and the shared
// chain holds the rules that let on to a block only the packets of its
// owners' sockets or marks: what the guard lets on walks a few blocks'
// rules and one block's owners' chains, not every owner's.
// The shared chains and blocks are made with their first owner's rules and
// removed with the last owner's. A change or a
// check reads only the owner's chains and the shared ones (with nf_tables,
// asked of the kernel chain by chain: others' rules, however many, cost
// nothing; the legacy kernel interface hands out whole tables, read with
// iptables-save) and writes the owner's chains whole in one
// iptables-restore --noflush per family that names no other chain than the
// hook it enters them from, so its cost does not grow with other rules nor
// with the length of a port list: an opening rule's run of ports goes with
// up to 14 others into one kernel rule (multiport). Each kernel rule
// carries a comment that gives its divert rules back. With the nf_tables
// front end, tables that only held ours are removed with them. Only IPv4
// is diverted: over IPv6, where the host has it, the owner's opening SYNs
// that an opening rule would divert are refused with a reset instead, so
// that the mail program falls back to IPv4; a rule is read back only where
// every part of it is in place in both families. A change, of one owner
// or many, is one restore per family: IPv6 first where it refuses a port
// over IPv6 that is not refused there yet, else IPv4 first, so that no
// IPv4 diversion it keeps or makes is ever in place without its IPv6
// refusal (the refusals of ports it stops diverting may go a moment
// before their diversion); it takes back what it wrote when a later write
// fails. `base` is at most 9 characters.
std::unique_ptr<firewall> make_netfilter_firewall(const std::string& base = "quorlix");

// The iptables-restore --noflush text that installs the rule sets `sets`
// (each of one number and owner) where nothing of ours is installed yet,
// as make_netfilter_firewall(base) makes them one owner at a time: for
// tests and benchmarks that need the rules of many owners in one step.
// The IPv6 refusals are not in it.
std::string netfilter_restore_text(const std::vector<std::vector<divert_rule>>& sets,
                                   const std::string& base = "quorlix");

// An in-memory rule set for tests.
class simulated_firewall : public firewall {
 public:
  std::vector<divert_rule> list_rules() override;
  std::vector<divert_rule> list_rules_of(std::uint16_t number, std::uint32_t uid) override;
  std::vector<divert_rule> list_queue_rules() override;
  void set_rules_of(std::uint16_t number, std::uint32_t uid, const std::vector<divert_rule>& rules) override;
  // One change (counted once), as the real firewall makes it.
  void set_rules_of_each(const rule_sets& sets) override;
  void remove_all() override;
  bool forget_connection(std::uint32_t source, std::uint16_t source_port, std::uint32_t destination,
                         std::uint16_t destination_port) override;

  // What the test sees and steers.
  struct tuple {
    std::uint32_t source;
    std::uint16_t source_port;
    std::uint32_t destination;
    std::uint16_t destination_port;
    bool operator==(const tuple& o) const {
      return source == o.source && source_port == o.source_port && destination == o.destination &&
             destination_port == o.destination_port;
    }
  };
  std::vector<tuple> forgotten;     // forget_connection calls, in order
  std::vector<divert_rule> rules;   // the installed set
  int changes = 0;                  // successful set_rules_of calls
  int lists = 0;                    // successful list_rules and list_rules_of calls
  int queue_lists = 0;              // list_queue_rules calls (every user's queues read)
  bool fail_list = false;           // list_rules raises firewall_error
  bool fail_change = false;         // set_rules_of and remove_all raise firewall_error
  bool hang = false;                // every call raises firewall_timeout
  std::atomic<int> hang_calls{0};   // so many calls from now on raise firewall_timeout
  std::vector<int> call_limits;     // the time limit of each call, in order
  bool drop_changes = false;        // changes vanish: the change raises firewall_not_in_place
  // A change that gives one of these owners rules is refused whole, as the
  // real one is for a value it cannot take.
  std::set<std::uint32_t> refused_owners;
  // So many writes from now on change nothing: a change reads itself back
  // and is made again, up to kChangeTries writes, as the real one is.
  std::atomic<int> lose_changes{0};

  // What becomes of an opening SYN of `uid` to `port` on another host, as
  // the installed rules would treat it: diverted where an opening rule of
  // the owner's (of any number) names the port, with that rule's queue in
  // `queue`; else refused where a refusal of the owner's names it; else on
  // its way to the server.
  enum class fate { passes, diverted, refused };
  fate opening_fate(std::uint32_t uid, std::uint16_t port, std::uint16_t* queue = nullptr) const;

 private:
  void hang_if();
};

}  // namespace platformfirewall
