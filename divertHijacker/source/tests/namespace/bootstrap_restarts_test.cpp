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
#include "bootstrap_users.h"

namespace {

using namespace redir_sandbox;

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
  const client_result direct = run_client(client_ns, a.account.uid, second_server_address, 25, 2, "220 real server", kServedMs);
  EXPECT_EQ(direct.expected, 2) << "other " << direct.other << ", failed " << direct.failed;
  EXPECT_EQ(second_server->accepted(), accepted + 2);
  settle("started again");
  check_rules("started again");
  check_connections("started again", 2);
}

}  // namespace
