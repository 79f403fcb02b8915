// quorlix-redir-bs and the redirectors it starts, on a machine of the
// test's own (bootstrap_machine.h) inside the namespaces of
// redirector_sandbox.h. Two and three users' redirectors are killed,
// restarted and stopped one at a time in every order while the bootstrap
// keeps them, and every served user makes connections all through each
// step; the bootstrap itself is stopped and started in rounds, as the
// uninstaller and as the systemd unit do it. Through and after every step
// each served user's connections reach that user's engine and no other
// (those made while its redirector is away wait for the next one), none
// is reset or refused, nothing of theirs reaches the real server; a user
// whose configuration went has no rule left and mails directly; and the
// uninstaller's stop leaves no rule of anyone.
#include "bootstrap_machine.h"
#include "mail_clients.h"

#include <platformfirewall/firewall.h>

#include <map>

namespace {

using namespace redir_sandbox;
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

const char* action_name(action a) {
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

struct restart_case {
  std::string users;  // "AB" or "ABC"
  std::vector<step> steps;
  std::string name() const {
    std::string out;
    for (const step& s : steps) out += std::string(out.empty() ? "" : "_") + s.user + "_" + action_name(s.what);
    return out;
  }
};

void PrintTo(const restart_case& c, std::ostream* out) { *out << c.name(); }

// Each user of `users` is hit once, in the order given, with the action
// given; the users stopped come back at the end, in the order they left.
restart_case make_case(const std::string& order, const std::vector<action>& actions) {
  restart_case c{order, {}};
  std::sort(c.users.begin(), c.users.end());
  for (std::size_t i = 0; i < order.size(); ++i) c.steps.push_back({order[i], actions[i]});
  for (std::size_t i = 0; i < order.size(); ++i)
    if (actions[i] == action::stop) c.steps.push_back({order[i], action::start});
  return c;
}

// Two users: both orders, every pair of actions. Three users: every one of
// the 27 ways to hit the first, second and third user of an order with
// kill, restart or stop. The order is the n-th of the six, n being the sum
// of the three actions' numbers (kill 0, restart 1, stop 2) modulo 6: the
// cases with a given action at a given step take five of the six orders,
// so every user meets every action at every step; and as the order depends
// on that sum alone, each of the 27 ways to give A, B and C an action each
// occurs once too. Users stopped come back at the end in the order they
// left, each on the lowest queue free, so the queues change hands; a user
// killed or restarted takes the queue its kept rules name again, never one
// another user's kept rules name.
std::vector<restart_case> restart_cases() {
  const action kinds[] = {action::kill, action::restart, action::stop};
  std::vector<restart_case> out;
  for (const std::string order : {"AB", "BA"})
    for (const action first : kinds)
      for (const action second : kinds) out.push_back(make_case(order, {first, second}));
  std::vector<std::string> orders;
  std::string order = "ABC";
  do orders.push_back(order);
  while (std::next_permutation(order.begin(), order.end()));
  for (int first = 0; first < 3; ++first)
    for (int second = 0; second < 3; ++second)
      for (int third = 0; third < 3; ++third)
        out.push_back(make_case(orders[static_cast<std::size_t>(first + second + third) % orders.size()],
                                {kinds[first], kinds[second], kinds[third]}));
  return out;
}

struct test_user {
  char name = 0;
  machine_user account;
  engine e;
  std::string greeting;
  std::string divert_ports;  // LSP_OSX_PORTS_TO_LISTEN; empty: not set
  bool served = false;       // its configuration is in place
  pid_t pid = 0;             // its redirector, as the host sees it
  pid_t replaced = 0;        // a redirector that must have gone
};

class BootstrapMachine : public Redirector {
 protected:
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
    std::ofstream(path + ".new") << "TR_ADDRESS_TO_LISTEN=127.0.0.1:" << u.e.hijack->port()
                                 << "\nLSP_PORTS=25\nTR_REDIRECTOR_KEY=" << kKey << "\n"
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
                      << log->all() << machine->output();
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

  // Every served user has its rules on the queue its redirector holds; a
  // user who is not served has no rule at all (the bootstrap removes them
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
      int diverting = 0, connections = 0;
      for (const divert_rule& r : now) {
        if (r.uid != u.account.uid) continue;
        diverting += r.kind != rule_kind::connection;
        connections += r.kind == rule_kind::connection;
        queues.insert(r.divert_port);
      }
      if (u.served) {
        EXPECT_EQ(queues.size(), 1u) << where << ": user " << name << "\n" << describe_all(now);
        EXPECT_EQ(connections, 1) << where << ": user " << name << "\n" << describe_all(now);
      } else {
        EXPECT_EQ(diverting + connections, 0) << where << ": user " << name << " has left\n" << describe_all(now);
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
      const client_result r = run_client(client_ns, u.account.uid, second_server_address, 25, 1, "220 real server", 5000);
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
    // One kernel rule per rule, two for an engine rule (its owner's
    // sockets, and no user's).
    std::size_t expected = 0;
    for (const divert_rule& r : rules()) expected += r.kind == rule_kind::engine ? 2 : 1;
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
      const client_result r = run_client(client_ns, u.account.uid, second_server_address, 25, 1, "220 real server", 5000);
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

class BootstrapRestarts : public BootstrapMachine, public ::testing::WithParamInterface<restart_case> {
 protected:
  void SetUp() override { prepare(GetParam().users); }
};

// The bootstrap started as the launcher starts it; then each step, and the
// checks after it; then the uninstaller's stop.
TEST_P(BootstrapRestarts, EveryUserReachesOnlyTheirOwnEngine) {
  for (auto& [name, u] : users) write_user_config(u);
  ASSERT_EQ(machine->start_in_background(), 0) << machine->output();
  settle("started");
  check_rules("started");
  check_connections("started", 3);
  std::string where;
  for (const step& s : GetParam().steps) {
    where += std::string(where.empty() ? "" : ", ") + s.user + " " + action_name(s.what);
    // Every served user holds a session open across the step; those of
    // the users the step leaves alone must live through it.
    std::map<char, std::unique_ptr<held_session>> sessions;
    for (auto& [name, u] : users) {
      if (!u.served || name == s.user) continue;
      sessions[name] = std::make_unique<held_session>(client_ns, u.account.uid, server_address, u.greeting);
      ASSERT_EQ(sessions[name]->opened(), 'e') << where << ": user " << name;
    }
    // Every user served before the step and after it makes connections
    // all through it: the one restarted or killed too, whose connections
    // wait for its next redirector.
    std::map<char, std::size_t> requests_before;
    for (auto& [name, u] : users) requests_before[name] = u.e.hijack->requests().size();
    std::map<char, std::unique_ptr<steady_client>> steady;
    for (auto& [name, u] : users)
      if (u.served && !(name == s.user && s.what == action::stop))
        steady[name] = std::make_unique<steady_client>(client_ns, u.account.uid, server_address, u.greeting);
    // A user killed or restarted comes back on the queue its kept rules
    // name, where its connections wait.
    const std::uint16_t queue_before = queue_of(users.at(s.user));
    apply(s);
    if (HasFatalFailure()) return;
    // A connection of the restarted user made once its redirector has
    // ended: it waits for the next one (unless that one runs already).
    std::unique_ptr<background_client> probe;
    client_result probed;
    if (s.what == action::kill || s.what == action::restart) {
      const test_user& u = users.at(s.user);
      const auto deadline = std::chrono::steady_clock::now() + kLong;
      while (::kill(u.replaced, 0) == 0 && host_process(u.replaced, 0).argv.size() > 0 &&
             std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
      probe = std::make_unique<background_client>(client_ns, u.account.uid, server_address, 25, 1, u.greeting, 30000);
    }
    settle(where);
    if (s.what == action::kill || s.what == action::restart) {
      EXPECT_EQ(queue_of(users.at(s.user)), queue_before) << where << "\n" << describe_all(rules());
    }
    if (probe) {
      probed = probe->result();
      EXPECT_EQ(probed.expected, 1) << where << ": the connection made while user " << s.user
                                    << "'s redirector was away: other " << probed.other << ", failed "
                                    << probed.failed << "\n"
                                    << log->all();
    }
    for (auto& [name, client] : steady) {
      const steady_client::counts c = client->finish();
      // A connection the step cut short while its greeting was on the way
      // (the user's own, under way at the kill) may fail; no other.
      const bool stepped = name == s.user;
      EXPECT_LE(c.failed, stepped ? 1 : 0) << where << ": user " << name << "'s connections through the step";
      EXPECT_EQ(c.other, 0) << where << ": user " << name << "'s connections through the step";
      // (The restarted user's one that waited is the probe's.)
      if (!stepped) {
        EXPECT_GE(c.expected, 1) << where << ": user " << name;
      }
      // Each reached its own engine (a SYN sent again while its connection
      // was being set up, or one a stop cut short, may ask it once more:
      // none reached another engine, as no greeting was another's).
      const std::size_t asked = users.at(name).e.hijack->requests().size() - requests_before[name];
      const std::size_t reached = static_cast<std::size_t>(c.expected + (stepped && probe ? probed.expected : 0));
      EXPECT_GE(asked, reached) << where << ": user " << name << "'s connections at its engine";
    }
    EXPECT_EQ(server_packets(), 0) << where << ": a packet reached the real server during the step";
    for (auto& [name, session] : sessions) {
      EXPECT_EQ(session->quit(), 'a') << where << ": the session user " << name << " held open across the step\n"
                                      << log->all();
      EXPECT_EQ(log->count(":" + std::to_string(session->port()) + " -> " + quad(server_address) +
                           ":25 of a diverted connection that is not known any more"),
                0)
          << where << ": user " << name << "'s session was reset\n" << log->all();
    }
    check_rules(where);
    check_connections(where, 3);
    if (HasFailure()) return;
  }
  stop_as_the_uninstaller(where + ", all stopped");
  check_rules_kept(where + ", all stopped");
  remove_every_rule(where + ", every rule removed");
}

INSTANTIATE_TEST_SUITE_P(Orders, BootstrapRestarts, ::testing::ValuesIn(restart_cases()),
                         [](const ::testing::TestParamInfo<restart_case>& info) { return info.param.name(); });

enum class stop_style { uninstaller, service };

void PrintTo(stop_style s, std::ostream* out) { *out << (s == stop_style::uninstaller ? "uninstaller" : "service"); }

class BootstrapRounds : public BootstrapMachine, public ::testing::WithParamInterface<stop_style> {
 protected:
  void SetUp() override { prepare("AB"); }
};

// Five stop/start rounds of the bootstrap with two users whose queues swap
// at every round (each user's divert port set in turn to the one the other
// had): every user is served, five of five, at every round. The uninstaller
// starts the bootstrap in the background and stops it together with the
// redirectors, then removes every rule; the service runs it in the
// foreground and stops only the bootstrap, so the rules of the last round
// are still there when the other user takes their queue.
TEST_P(BootstrapRounds, EveryUserIsServedWhenTheQueuesSwap) {
  test_user& a = users.at('A');
  test_user& b = users.at('B');
  for (int round = 1; round <= 5; ++round) {
    const std::string where = "round " + std::to_string(round);
    a.divert_ports = std::to_string(38000 + round % 2);
    b.divert_ports = std::to_string(38001 - round % 2);
    write_user_config(a);
    write_user_config(b);
    if (GetParam() == stop_style::uninstaller) {
      ASSERT_EQ(machine->start_in_background(), 0) << where << "\n" << machine->output();
    } else {
      ASSERT_TRUE(machine->start_in_foreground()) << where;
    }
    settle(where);
    EXPECT_EQ(queue_of(a), 38000 + round % 2) << where;
    EXPECT_EQ(queue_of(b), 38001 - round % 2) << where;
    check_connections(where, 5);
    if (GetParam() == stop_style::uninstaller) {
      wait_connections_ended(where);
      stop_as_the_uninstaller(where);
      check_rules_kept(where);
      remove_every_rule(where);
    } else {
      stop_as_the_service(where);
      check_rules_kept(where);
    }
    if (HasFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(Stops, BootstrapRounds, ::testing::Values(stop_style::uninstaller, stop_style::service),
                         [](const ::testing::TestParamInfo<stop_style>& info) {
                           return std::string(info.param == stop_style::uninstaller ? "AsTheUninstaller"
                                                                                    : "AsTheService");
                         });

class BootstrapStopped : public BootstrapMachine {
 protected:
  void SetUp() override { prepare("AB"); }
};

// The service stopped (the users' rules kept, their mail waiting), A's
// configuration removed meanwhile, the service started: A's rules go at
// the bootstrap's first scan, beside B's start (neither waits for the
// other), A mails directly, and B is served as before.
TEST_F(BootstrapStopped, AConfigurationGoneMeanwhileTakesItsUsersRulesAtTheStart) {
  test_user& a = users.at('A');
  for (auto& [name, u] : users) write_user_config(u);
  ASSERT_TRUE(machine->start_in_foreground());
  settle("started");
  check_connections("started", 2);
  wait_connections_ended("started");
  stop_as_the_service("stopped");
  check_rules_kept("stopped");
  ASSERT_EQ(::unlink(config_path(a).c_str()), 0);
  a.served = false;

  ASSERT_TRUE(machine->start_in_foreground());
  const std::string removed =
      "the firewall rules of " + a.account.account + " are removed: their mail goes to the servers directly";
  const auto deadline = std::chrono::steady_clock::now() + kLong;
  while (count_in(machine->output(), removed) < 1 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  ASSERT_EQ(count_in(machine->output(), removed), 1) << machine->output();
  for (const divert_rule& r : rules())
    EXPECT_NE(r.uid, a.account.uid) << "A's rule outlived its removal: " << describe(r);
  const int accepted = second_server->accepted();
  const client_result direct = run_client(client_ns, a.account.uid, second_server_address, 25, 2, "220 real server", 5000);
  EXPECT_EQ(direct.expected, 2) << "other " << direct.other << ", failed " << direct.failed;
  EXPECT_EQ(second_server->accepted(), accepted + 2);
  settle("started again");
  check_rules("started again");
  check_connections("started again", 2);
}

}  // namespace
