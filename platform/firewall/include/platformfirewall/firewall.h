// The packet firewall as the redirector needs it: rules that hand one
// user's mail connections to that user's divert queue, read back to check
// they are still there, and removed by number, by owner or one by one. One
// Linux implementation (netfilter through the iptables front end) and a
// simulated one for tests.
//
// A redirector instance serves one user (the rules' owner) on one queue (the
// rules' divert port). Its rules are of three kinds, each a typed value:
//  - opening: the owner's opening SYN of a new connection to a mail port on
//    another host goes to the queue;
//  - connection: every packet the client sends on a connection whose opening
//    SYN the queue of `marked_queue` diverted (the connection carries that
//    queue's mark) goes to the queue; a queue that nobody holds drops them,
//    so a diverted connection never goes on to the real server unchanged;
//  - engine: packets from the engine's address and port to a local address
//    outside 127.0.0.0/8 (the engine's side of diverted connections) go to
//    the queue before connection tracking sees them; when nobody holds the
//    queue they go on unchanged (they stay on this host).
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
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

enum class rule_kind : std::uint8_t { opening, connection, engine };

// One rule. Addresses are numbers with the first octet of the dotted quad in
// the high byte. Fields a kind does not use stay zero, so that equal rules
// compare equal.
struct divert_rule {
  std::uint16_t number = 0;       // the rule number all of an instance's rules share
  std::uint32_t uid = 0;          // the owner: the user the instance serves
  std::uint16_t divert_port = 0;  // the queue the packets go to
  rule_kind kind = rule_kind::opening;
  std::uint16_t port = 0;          // opening: the mail port; engine: the engine's port
  std::uint32_t address = 0;       // engine: the engine's address
  std::uint16_t marked_queue = 0;  // connection: the queue whose mark it catches
  bool operator==(const divert_rule& o) const {
    return number == o.number && uid == o.uid && divert_port == o.divert_port && kind == o.kind &&
           port == o.port && address == o.address && marked_queue == o.marked_queue;
  }
  bool operator!=(const divert_rule& o) const { return !(*this == o); }
};

divert_rule opening_rule(std::uint16_t number, std::uint32_t uid, std::uint16_t queue, std::uint16_t mail_port);
divert_rule connection_rule(std::uint16_t number, std::uint32_t uid, std::uint16_t queue,
                            std::uint16_t marked_queue);
divert_rule engine_rule(std::uint16_t number, std::uint32_t uid, std::uint16_t queue, std::uint32_t address,
                        std::uint16_t engine_port);

// The connection mark of the connections queue `queue` diverts: the divert
// layer gives it to a diverted opening SYN, and the connection keeps it.
constexpr std::uint32_t connection_mark(std::uint16_t queue) {
  return (static_cast<std::uint32_t>(queue) << 16) | 0x51d1;
}

// Canonical one-line text of a rule, for logs, the check-only mode and tests.
std::string describe(const divert_rule& rule);

class firewall {
 public:
  virtual ~firewall() = default;
  // Every rule of ours now installed, ordered by rule number and, within a
  // number, in the order they were added. Raises firewall_error
  // (firewall_timeout when it hangs).
  virtual std::vector<divert_rule> list_rules() = 0;
  // Installs the rule after those already there; an equal rule already
  // installed is not checked for. Raises firewall_error.
  virtual void add_rule(const divert_rule& rule) = 0;
  // Removes every rule with this number; none is no error. When no rule
  // of ours is left, nothing else of ours is left either.
  // Raises firewall_error.
  virtual void delete_rules(std::uint16_t number) = 0;
  // Removes one installed rule equal to `rule` (the last one added); none
  // is no error. Raises firewall_error. The default does it with the three
  // calls above (removes the rule's number and adds the others back);
  // implementations that can remove one rule do better.
  virtual void delete_rule(const divert_rule& rule);
  // Removes the rules with this number that belong to `uid` and no other
  // user's; none is no error. Raises firewall_error.
  virtual void delete_rules_of(std::uint16_t number, std::uint32_t uid);
};

// netfilter through the iptables front end (iptables-nft or
// iptables-legacy, whichever the system has; started through the process
// layer by absolute path with an argument vector, no shell, a fixed
// environment and a clean process state), with NFQUEUE as the divert
// target. Our rules live in chains of our own entered first from their
// hooks: "<base>-raw" (raw OUTPUT: engine rules), "<base>-out" (security
// OUTPUT, which comes after the filter table, so that the host's own
// filter rules see and may refuse the user's packets before anything is
// diverted: opening and connection rules) and "<base>-post" (mangle
// POSTROUTING: a diverted SYN's mark is kept as its connection's mark).
// Each kernel rule carries a comment that describes its divert rule.
// Chains, jumps and, with the nf_tables front end, tables that only held
// them are removed with the last rule. Every command must end within
// `timeout_ms` or raises firewall_timeout. Only IPv4 is diverted.
std::unique_ptr<firewall> make_netfilter_firewall(const std::string& base = "quorlix", int timeout_ms = 2000);

// An in-memory rule set for tests.
class simulated_firewall : public firewall {
 public:
  std::vector<divert_rule> list_rules() override;
  void add_rule(const divert_rule& rule) override;
  void delete_rules(std::uint16_t number) override;
  void delete_rule(const divert_rule& rule) override;

  // What the test sees and steers.
  std::vector<divert_rule> rules;   // the installed set
  int adds = 0;                     // successful add_rule calls
  int lists = 0;                    // successful list_rules calls
  bool fail_list = false;           // list_rules raises firewall_error
  bool fail_add = false;            // add_rule raises firewall_error
  bool hang = false;                // every call raises firewall_timeout
  bool drop_adds = false;           // add_rule succeeds but installs nothing
};

}  // namespace platformfirewall
