// A firewall crowded with the rules of others, and a machine kept busy:
// what our rules' removal and changes must cope with. For tests and
// benchmarks that run as root in a network namespace of their own.
#ifndef NETNS_SANDBOX_CROWDED_FIREWALL_H
#define NETNS_SANDBOX_CROWDED_FIREWALL_H

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace netns_sandbox {

// The iptables-restore text of the rules of others, `per_table` in each of
// the tables our rules use (raw, security, mangle): half in the hook our
// chains are entered from, half in a chain of their own.
inline std::string foreign_rules(int per_table) {
  std::string text;
  for (const auto& [table, hook] : {std::pair<const char*, const char*>{"raw", "OUTPUT"},
                                    {"security", "OUTPUT"},
                                    {"mangle", "POSTROUTING"}}) {
    text += std::string("*") + table + "\n:ADMIN - [0:0]\n";
    for (int i = 0; i < per_table; ++i)
      text += std::string("-A ") + (i % 2 == 0 ? hook : "ADMIN") + " -p udp -d 10." + std::to_string(i / 250) + "." +
              std::to_string(i % 250) + ".1/32 --dport " + std::to_string(1000 + i % 5000) + " -j ACCEPT\n";
    text += "COMMIT\n";
  }
  return text;
}

// Loads foreign_rules(per_table) into the firewall of the caller's network
// namespace, running `iptables_restore` (a command, through the shell);
// false when it cannot.
inline bool load_foreign_rules(int per_table, const std::string& iptables_restore = "iptables-restore") {
  char name[] = "/tmp/quorlix-foreign-rules-XXXXXX";
  const int fd = ::mkstemp(name);
  if (fd < 0) return false;
  const std::string text = foreign_rules(per_table);
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  const bool loaded =
      written && std::system((iptables_restore + " -w --noflush < " + std::string(name)).c_str()) == 0;
  ::unlink(name);
  return loaded;
}

// `count` busy processes, as long as this object lives (and no longer than
// the process that made it).
class busy_load {
 public:
  explicit busy_load(int count) {
    const pid_t parent = ::getpid();
    for (int i = 0; i < count; ++i) {
      const pid_t child = ::fork();
      if (child == 0) {
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(0);
        for (volatile unsigned long n = 0;; n = n + 1) {
        }
      }
      if (child > 0) children_.push_back(child);
    }
  }
  ~busy_load() {
    for (const pid_t child : children_) {
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
    }
  }
  busy_load(const busy_load&) = delete;
  busy_load& operator=(const busy_load&) = delete;

 private:
  std::vector<pid_t> children_;
};

}  // namespace netns_sandbox

#endif
