// The packet firewall as the redirector needs it: divert rules that hand
// one user's TCP traffic to a divert queue, read back to check they are
// still there, and removed by number. One Linux implementation (netfilter
// through the iptables front end) and a simulated one for tests.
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

// Which addresses a rule side matches. Addresses and masks are numbers with
// the first octet of the dotted quad in the high byte.
struct address_match {
  enum class kind { any, me, network };
  kind type = kind::any;
  std::uint32_t address = 0;  // network: already ANDed with mask
  std::uint32_t mask = 0;
  bool operator==(const address_match& o) const {
    return type == o.type && address == o.address && mask == o.mask;
  }
};

// Which ports a rule side matches.
//   any:    no ports
//   list:   the ports
//   range:  ports[0]..ports[1], then further single ports
//   masked: ports[0] is the port, ports[1] the mask
struct port_match {
  enum class kind { any, list, range, masked };
  kind type = kind::any;
  std::vector<std::uint16_t> ports;
  bool operator==(const port_match& o) const { return type == o.type && ports == o.ports; }
};

// One divert rule: packets of `protocol` from the source to the destination
// that belong to `uid`'s connections, in both directions, go to the divert
// queue `divert_port`. Several rules may share one number.
struct divert_rule {
  std::uint16_t number = 0;
  std::uint16_t divert_port = 0;
  std::uint8_t protocol = 6;
  address_match source;
  port_match source_ports;
  address_match destination;
  port_match destination_ports;
  std::uint32_t uid = 0;
  bool operator==(const divert_rule& o) const {
    return number == o.number && divert_port == o.divert_port && protocol == o.protocol &&
           source == o.source && source_ports == o.source_ports &&
           destination == o.destination && destination_ports == o.destination_ports &&
           uid == o.uid;
  }
};

// Canonical one-line text of a rule, for logs and comparisons in tests.
std::string describe(const divert_rule& rule);

class firewall {
 public:
  virtual ~firewall() = default;
  // Every divert rule of ours now installed, ordered by rule number and,
  // within a number, in the order they were added.
  // Raises firewall_error (firewall_timeout when it hangs).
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
};

// The mark that the divert layer puts on every packet of queue Q that it
// sends on: kReinjectedMark with Q in the high 16 bits.
constexpr std::uint32_t kReinjectedMark = 0x51d1;

// netfilter through the iptables front end (iptables-nft or
// iptables-legacy, whichever the system has; started by absolute path with
// an argument vector, no shell), with NFQUEUE as the divert target. Our
// rules live in chains of our own, "<table>-out" and "<table>-in" in the
// filter table and "<table>-raw" in the raw table, entered from OUTPUT and
// INPUT; each kernel rule carries the comment that describes its divert
// rule. What a divert rule becomes depends on its shape:
//  - from "me" or any to any address, with ports (the client's side): the
//    opening SYN of the user's connection (owner match) and every other
//    packet to those ports, not to a local address, go to the queue;
//  - from an address to any (the engine's side): packets from that address
//    to a local address outside 127/8 go to the queue, untracked by
//    connection tracking (raw table);
//  - from any to an address or to "me" (the second pass): packets that the
//    divert layer of this queue sent on (its mark) and that come back in on
//    loopback go to the queue once more.
// Chains, jumps and, with the nf_tables front end, tables that only held
// them are removed with the last rule. Every command must end within
// `timeout_ms` or raises firewall_timeout. Only IPv4 is diverted.
std::unique_ptr<firewall> make_netfilter_firewall(const std::string& table = "quorlix",
                                                  int timeout_ms = 2000);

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
