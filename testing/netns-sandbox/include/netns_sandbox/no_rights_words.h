// What the iptables front ends print when they lack the right to read the
// firewall (no CAP_NET_ADMIN over the network namespace), as the
// firewall layer and the package's removal script both have to tell it
// from a firewall that failed. Each entry is one message on standard
// error (the program's status is 4 with each) and whether it means "no
// rights".
#ifndef NETNS_SANDBOX_NO_RIGHTS_WORDS_H
#define NETNS_SANDBOX_NO_RIGHTS_WORDS_H

#include <string>
#include <vector>

namespace netns_sandbox {

struct front_end_words {
  std::string said;
  bool no_rights;
};

inline std::vector<front_end_words> no_rights_words() {
  return {
      {"iptables-save v1.8.9 (nf_tables): Could not fetch rule set generation id: Permission denied (you must be root)",
       true},
      {"iptables-save v1.8.9 (legacy): Cannot initialize: Permission denied (you must be root)", true},
      {"Failed to list table names in /proc/net/ip_tables_names: Permission denied", true},
      {"iptables/1.8.5 Failed to initialize nft: Permission denied", true},
      {"iptables v1.4.21: can't initialize iptables table `filter': Operation not permitted\n"
       "Perhaps iptables or your kernel needs to be upgraded.",
       true},
      {"getsockopt failed strangely: Operation not permitted", true},
      {"iptables-save v1.8.9 (nf_tables): Could not fetch rule set generation id: Operation not permitted", true},
      {"iptables-save v1.8.9 (nf_tables): Could not fetch rule set generation id: Invalid argument", false},
      {"iptables-save v1.8.9 (legacy): Another app is currently holding the xtables lock.", false},
  };
}

}  // namespace netns_sandbox

#endif
