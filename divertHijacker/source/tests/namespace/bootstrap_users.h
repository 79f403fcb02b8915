// Users of a bootstrap machine (bootstrap_machine.h), each with an engine
// of their own, and what the bootstrap tests look at: the redirectors the
// bootstrap runs, the users' rules and queues, and their mail.
#pragma once

#include "bootstrap_machine.h"
#include "mail_clients.h"

#include <platformfirewall/firewall.h>

#include <functional>
#include <chrono>
#include <thread>
#include <map>

namespace redir_sandbox {

using platformfirewall::divert_rule;
using platformfirewall::rule_kind;

constexpr uid_t kFirstUid = 64201;

// What a step does to one user's redirector:
//  kill     SIGKILL; it leaves its rules, the bootstrap starts it again
//           after its pause;
//  restart  SIGTERM; it ends and leaves its rules as well, the bootstrap
//           starts it again after its pause;
//  stop     the user's quorlix.conf goes and the bootstrap is told
//           (SIGHUP): it stops that redirector and removes the user's
//           rules;
//  start    the quorlix.conf is back and the bootstrap is told.
enum class action { kill, restart, stop, start };

inline const char* action_name(action a) {
  switch (a) {
    case action::kill: return "kill";
    case action::restart: return "restart";
    case action::stop: return "stop";
    case action::start: return "start";
  }
  return "";
}

struct step {
  char user;
  action what;
};

struct test_user {
  char name = 0;
  machine_user account;
  engine e;
  std::string greeting;
  std::string divert_ports;  // LSP_OSX_PORTS_TO_LISTEN; empty: not set
  std::string ports = "25";  // LSP_PORTS
  bool names_engine = true;  // false: no TR_ADDRESS_TO_LISTEN, which the redirector refuses
  bool served = false;       // its configuration is in place
  pid_t pid = 0;             // its redirector, as the host sees it
  pid_t replaced = 0;        // a redirector that must have gone
};

class BootstrapMachine : public Redirector {
 protected:
  // Waits until `condition` holds, for up to `limit`.
  bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit = kLong) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }
  // The namespaces, `names` users with an engine each and the machine.
  void prepare(const std::string& names) {
    Redirector::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ::chmod(folder.c_str(), 0755);  // the users reach their homes
    ASSERT_TRUE(in_client("iptables -w -t raw -A OUTPUT -p tcp -s 127.0.0.1 ! -d 127.0.0.0/8 -m comment --comment "
                          "not-diverted-from-an-engine"));
    // The counted server is the one the diverted users write to; a user
    // who is not served writes to the second, directly.
    ASSERT_TRUE(run_ok("ip netns exec " + server_ns + " iptables -w -I INPUT 1 -p tcp -d " + quad(server_address) +
                       " --dport 25"));
    std::vector<machine_user> accounts;
    for (const char name : names) {
      test_user& u = users[name];
      u.name = name;
      const uid_t uid = kFirstUid + static_cast<uid_t>(name - 'A');
      u.account = {std::string("qrx") + static_cast<char>(name - 'A' + 'a'), uid, folder + "/home-" + name};
      u.greeting = std::string("220 engine ") + name;
      in_namespace(
          client_ns,
          [&] {
            u.e.hijack = std::make_unique<engine_double::HijackDouble>(kKey);
            u.e.mail = std::make_unique<greeter>(listen_tcp(0x7f000001, 0), u.greeting);
          },
          uid);
      u.e.hijack->setDefaultReply(std::to_string(u.e.mail->port()));
      for (const std::string& d : {u.account.home, u.account.home + "/.quorlix"}) {
        ASSERT_EQ(::mkdir(d.c_str(), 0700), 0) << d;
        ASSERT_EQ(::chown(d.c_str(), uid, uid), 0) << d;
      }
      accounts.push_back(u.account);
    }
    machine = std::make_unique<bootstrap_machine>("/run/netns/" + client_ns, folder, *log, accounts);
    if (machine->unsupported) GTEST_SKIP() << "cannot run the bootstrap on a machine of its own: " << machine->error;
    ASSERT_EQ(machine->error, "");
  }

  void TearDown() override {
    machine.reset();
    // What the bootstrap and its redirectors wrote on their way out: a
    // checked build's report of a fault ends a program with status 1 and
    // says why only there.
    if (!folder.empty()) {
      const std::string out = read_whole(folder + "/bootstrap.out");
      EXPECT_EQ(out.find("Sanitizer"), std::string::npos) << out;
      EXPECT_EQ(out.find("runtime error:"), std::string::npos) << out;
    }
    users.clear();
    Redirector::TearDown();
  }

  std::string config_path(const test_user& u) const { return u.account.home + "/.quorlix/quorlix.conf"; }

  // The user's quorlix.conf, theirs and 0600, written whole under another
  // name and renamed: the bootstrap never reads half a file.
  void write_user_config(test_user& u) {
    const std::string path = config_path(u);
    std::ofstream(path + ".new") << (u.names_engine ? "TR_ADDRESS_TO_LISTEN=127.0.0.1:" +
                                                          std::to_string(u.e.hijack->port()) + "\n"
                                                    : std::string())
                                 << "LSP_PORTS=" << u.ports << "\nTR_REDIRECTOR_KEY=" << kKey << "\n"
                                 << (u.divert_ports.empty() ? "" : "LSP_OSX_PORTS_TO_LISTEN=" + u.divert_ports + "\n");
    ASSERT_EQ(::chown((path + ".new").c_str(), u.account.uid, u.account.uid), 0);
    ASSERT_EQ(::chmod((path + ".new").c_str(), 0600), 0);
    ASSERT_EQ(std::rename((path + ".new").c_str(), path.c_str()), 0);
    u.served = true;
  }

  void tell_bootstrap() {
    const pid_t bootstrap = machine->now().bootstrap.pid;
    ASSERT_GT(bootstrap, 0) << "no bootstrap runs";
    ::kill(bootstrap, SIGHUP);
  }

  // Looked at every few milliseconds while a test waits: the lines are
  // looked at where they are kept, not copied.
  bool started_loop(pid_t inside) const {
    const std::string tag = "quorlix-redir[" + std::to_string(inside) + "]:";
    return log->count_if([&](const std::string& line) {
      return line.find(tag) != std::string::npos && line.find("starting packet processing loop") != std::string::npos;
    }) > 0;
  }

  // Waits until the bootstrap runs one redirector, past its start-up, for
  // each served user (not the one it replaced) and none for the others.
  void settle(const std::string& where) {
    const auto deadline = std::chrono::steady_clock::now() + kLong;
    std::string state;
    for (;;) {
      const bootstrap_machine::daemons d = machine->now();
      bool done = d.bootstrap.pid != 0;
      state = "bootstrap " + std::to_string(d.bootstrap.pid) + ";";
      for (auto& [name, u] : users) {
        const auto found = d.redirectors.find(u.account.uid);
        const std::size_t count = found == d.redirectors.end() ? 0 : found->second.size();
        state += std::string(" ") + name + ": " + std::to_string(count) + " redirectors";
        if (!u.served) {
          done = done && count == 0;
          continue;
        }
        const machine_process* p = count == 1 ? &found->second.front() : nullptr;
        done = done && p != nullptr && p->pid != u.replaced && started_loop(p->inside);
        if (p != nullptr) u.pid = p->pid;
      }
      if (done) break;
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << where << ": the redirectors did not settle: " << state << "\n"
                      << log->all() << machine->output() << "\nthe rule set:\n"
                      << run_output("ip netns exec " + client_ns + " sh -c '(iptables-save; ip6tables-save -t filter) | grep -v quorlix-2-'");
        return;
      }
      std::this_thread::sleep_for(20ms);
    }
    for (auto& [name, u] : users) {
      if (!u.served) u.pid = 0;
      u.replaced = 0;
    }
  }

  void apply(const step& s) {
    test_user& u = users.at(s.user);
    switch (s.what) {
      case action::kill:
      case action::restart:
        ASSERT_GT(u.pid, 0);
        ::kill(u.pid, s.what == action::kill ? SIGKILL : SIGTERM);
        u.replaced = u.pid;
        break;
      case action::stop:
        ASSERT_EQ(::unlink(config_path(u).c_str()), 0);
        u.served = false;
        tell_bootstrap();
        break;
      case action::start:
        write_user_config(u);
        tell_bootstrap();
        break;
    }
  }

  std::vector<divert_rule> rules() {
    std::vector<divert_rule> out;
    in_namespace(client_ns, [&] {
      try {
        out = platformfirewall::make_netfilter_firewall()->list_rules();
      } catch (const platformfirewall::firewall_error& e) {
        ADD_FAILURE() << "cannot list the rules: " << e.what();
      }
    });
    return out;
  }

  static std::string describe_all(const std::vector<divert_rule>& rules) {
    std::string out;
    for (const divert_rule& r : rules) out += "  " + platformfirewall::describe(r) + "\n";
    return out;
  }

  // Every served user has its rules on the queue its redirector holds, and
  // the refusal behind them; a user who is not served has no rule at all (the bootstrap removes them
  // once the redirector has ended: waited for).
  void check_rules(const std::string& where) {
    std::vector<divert_rule> now;
    const auto deadline = std::chrono::steady_clock::now() + kLong;
    for (;;) {
      now = rules();
      bool left = false;
      for (const divert_rule& r : now)
        for (auto& [name, u] : users) left = left || (!u.served && r.uid == u.account.uid);
      if (!left || std::chrono::steady_clock::now() > deadline) break;
      std::this_thread::sleep_for(20ms);
    }
    for (auto& [name, u] : users) {
      std::set<std::uint16_t> queues;
      int diverting = 0, connections = 0, refusals = 0;
      for (const divert_rule& r : now) {
        if (r.uid != u.account.uid) continue;
        if (r.kind == rule_kind::refusal) {
          ++refusals;
          continue;
        }
        diverting += r.kind != rule_kind::connection;
        connections += r.kind == rule_kind::connection;
        queues.insert(r.divert_port);
      }
      if (u.served) {
        EXPECT_EQ(queues.size(), 1u) << where << ": user " << name << "\n" << describe_all(now);
        EXPECT_EQ(connections, 1) << where << ": user " << name << "\n" << describe_all(now);
        EXPECT_GT(refusals, 0) << where << ": user " << name << " is served without a refusal behind the rules\n"
                               << describe_all(now);
      } else {
        EXPECT_EQ(diverting + connections + refusals, 0) << where << ": user " << name << " has left\n"
                                                         << describe_all(now);
      }
    }
  }

  // The queue the user's rules send to.
  std::uint16_t queue_of(const test_user& u) {
    for (const divert_rule& r : rules())
      if (r.uid == u.account.uid && r.kind == rule_kind::opening) return r.divert_port;
    return 0;
  }

  // `count` new connections of every served user, one user after the
  // other: each reaches its own engine, all of them, and no other engine.
  // Packets the engines sent towards the clients that no redirector took:
  // a rule after ours counts them (a packet a redirector passes on does not
  // come back to the table).
  long engine_packets_not_diverted() {
    std::istringstream lines(run_output("ip netns exec " + client_ns + " iptables -w -t raw -L OUTPUT -v -x -n"));
    for (std::string line; std::getline(lines, line);)
      if (line.find("not-diverted-from-an-engine") != std::string::npos) return std::strtol(line.c_str(), nullptr, 10);
    return -1;
  }

  void check_connections(const std::string& where, int count) {
    const long not_diverted_before = engine_packets_not_diverted();
    for (auto& [name, u] : users) {
      if (!u.served) continue;
      std::map<char, std::size_t> before;
      for (auto& [other, o] : users) before[other] = o.e.hijack->requests().size();
      const client_result r =
          run_client(client_ns, u.account.uid, server_address, 25, count, u.greeting.c_str(), 5000);
      EXPECT_EQ(r.expected, count) << where << ": user " << name << ": other " << r.other << ", failed " << r.failed
                                   << "\n"
                                   << describe_all(rules()) << log->all();
      // Each reached its own engine and no other (a SYN sent again while a
      // loaded machine set its connection up may ask the own engine once
      // more, as during a step).
      for (auto& [other, o] : users) {
        const std::size_t asked = o.e.hijack->requests().size() - before[other];
        if (other == name)
          EXPECT_GE(asked, static_cast<std::size_t>(count)) << where << ": connections of user " << name;
        else
          EXPECT_EQ(asked, 0u) << where << ": connections of user " << name << " at the engine of user " << other;
      }
    }
    // Every packet of the engine's side, the kernel's last ACK of a closed
    // connection too, goes through the redirector.
    wait_connections_ended(where);
    EXPECT_EQ(engine_packets_not_diverted(), not_diverted_before) << where << ": an engine's packet was not diverted";
    EXPECT_EQ(server_packets(), 0) << where << ": a packet reached the real server";
    EXPECT_EQ(server->accepted(), 0) << where;
    // No redirector ever met another user's connection, through a step or
    // after it: a redirector never takes the queue another user's kept
    // rules name, where that user's connections wait for its next one.
    EXPECT_EQ(log->count("refused: this quorlix-redir serves user"), 0) << where << "\n" << log->all();
    // A user who is not served mails directly.
    for (auto& [name, u] : users) {
      if (u.served) continue;
      const int accepted = second_server->accepted();
      const client_result r = run_client(client_ns, u.account.uid, second_server_address, 25, 1, "220 real server", kServedMs);
      EXPECT_EQ(r.expected, 1) << where << ": user " << name << " is not served: other " << r.other << ", failed "
                               << r.failed << "\n"
                               << describe_all(rules());
      EXPECT_EQ(second_server->accepted(), accepted + 1) << where << ": user " << name;
    }
  }

  void wait_all_ended(const std::string& where) {
    const auto deadline = std::chrono::steady_clock::now() + kLong;
    while (!machine->now().none()) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << where << ": the bootstrap or a redirector did not end\n" << log->all() << machine->output();
        return;
      }
      std::this_thread::sleep_for(20ms);
    }
    for (auto& [name, u] : users) u.pid = 0;
  }

  // Waits until no mail connection of the client namespace is open or
  // closing any more (the last packets of a close can come a retransmission
  // later).
  void wait_connections_ended(const std::string& where) {
    const auto deadline = std::chrono::steady_clock::now() + kLong;
    std::string open;
    for (;;) {
      open = run_output("ip netns exec " + client_ns + " ss -Htn state all exclude time-wait '( dport = :25 )'");
      if (open.find_first_not_of(" \n") == std::string::npos) return;
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << where << ": connections still open:\n" << open;
        return;
      }
      std::this_thread::sleep_for(20ms);
    }
  }

  // Stopped as the uninstaller does it where systemd does not run: SIGTERM
  // to the bootstrap and every redirector at once.
  void stop_as_the_uninstaller(const std::string& where) {
    const bootstrap_machine::daemons d = machine->now();
    ASSERT_GT(d.bootstrap.pid, 0) << where;
    ::kill(d.bootstrap.pid, SIGTERM);
    for (const auto& [uid, list] : d.redirectors)
      for (const machine_process& p : list) ::kill(p.pid, SIGTERM);
    wait_all_ended(where);
  }

  // Stopped as systemd stops the unit: SIGTERM to the bootstrap, which stops
  // its redirectors.
  void stop_as_the_service(const std::string& where) {
    const pid_t bootstrap = machine->now().bootstrap.pid;
    ASSERT_GT(bootstrap, 0) << where;
    ::kill(bootstrap, SIGTERM);
    wait_all_ended(where);
  }

  // After a full stop of the daemons: every served user's rules are still
  // there, on the queue its last redirector held, so that its mail waits
  // for the next one; every redirector ended on its SIGTERM.
  void check_rules_kept(const std::string& where) {
    check_rules(where);
    std::istringstream saved(run_output("ip netns exec " + client_ns + " iptables-save"));
    std::size_t queue_rules = 0;
    for (std::string line; std::getline(saved, line);) queue_rules += line.find("NFQUEUE") != std::string::npos;
    // One kernel rule per divert rule, two for an engine rule (its owner's
    // sockets, and no user's); a refusal diverts nothing.
    std::size_t expected = 0;
    for (const divert_rule& r : rules())
      if (r.kind != rule_kind::refusal) expected += r.kind == rule_kind::engine ? 2 : 1;
    EXPECT_EQ(queue_rules, expected) << where << ":\n" << client_rules();
    EXPECT_EQ(log->count("did not end on SIGTERM") + count_in(machine->output(), "did not end on SIGTERM"), 0)
        << where;
  }

  // What the uninstaller's "stop" and "all" and the package's removal do
  // after the daemons have ended: every rule of ours goes, and every user
  // mails directly.
  void remove_every_rule(const std::string& where) {
    ASSERT_TRUE(in_client(std::string(QUORLIX_REDIR_PATH) + " --remove-all-rules")) << where;
    EXPECT_TRUE(rules().empty()) << where << "\n" << describe_all(rules());
    const std::string ipv6 = run_output("ip netns exec " + client_ns + " ip6tables-save");
    EXPECT_EQ(ipv6.find("quorlix"), std::string::npos) << where << ": left in the IPv6 firewall\n" << ipv6;
    for (auto& [name, u] : users) {
      const int accepted = second_server->accepted();
      const client_result r = run_client(client_ns, u.account.uid, second_server_address, 25, 1, "220 real server", kServedMs);
      EXPECT_EQ(r.expected, 1) << where << ": user " << name << ": other " << r.other << ", failed " << r.failed;
      EXPECT_EQ(second_server->accepted(), accepted + 1) << where << ": user " << name;
    }
  }

  static int count_in(const std::string& text, const std::string& part) {
    int n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }

  std::map<char, test_user> users;
  std::unique_ptr<bootstrap_machine> machine;
};

}  // namespace redir_sandbox
