// The monitor thread against a firewall that fails or does not answer now
// and then: the redirector goes on with the rules in place, and the next
// check (or a later reload) sets them.
#include <divertHijacker/divertHijacker.h>

#include "log_capture.h"

#include <engine_double/hijack_double.h>
#include <platformdivert/simulated_divert.h>
#include <platformfirewall/firewall.h>
#include <platformsocketowners/simulated_socket_owners.h>

#include <gtest/gtest.h>

#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;
using platformfirewall::divert_rule;
using redir_test::log_capture;

constexpr const char* kKey = "0123456789abcdef0123456789abcdef";

// The in-memory firewall, under one lock, whose next calls can be made to
// fail or to hang, and which tells of every call.
class flaky_firewall : public platformfirewall::simulated_firewall {
 public:
  std::vector<divert_rule> list_rules() override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++calls_;
    changed_.notify_all();
    if (failures_ > 0) {
      --failures_;
      throw platformfirewall::firewall_error("cannot read the rule set");
    }
    return simulated_firewall::list_rules();
  }
  void set_rules_of(std::uint16_t number, std::uint32_t uid, const std::vector<divert_rule>& wanted) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++calls_;
    changed_.notify_all();
    if (hanging_changes_ > 0) {
      --hanging_changes_;
      throw platformfirewall::firewall_timeout("firewall did not answer");
    }
    simulated_firewall::set_rules_of(number, uid, wanted);
  }
  // The next `n` calls hang (`hang`) or fail.
  void break_next(int n, bool hang) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (hang) hang_calls = n;
    else failures_ = n;
  }
  // The next `n` changes hang; readings answer.
  void hang_next_changes(int n) {
    std::lock_guard<std::mutex> lock(mutex_);
    hanging_changes_ = n;
  }
  void edit(const std::function<void(std::vector<divert_rule>&)>& change) {
    std::lock_guard<std::mutex> lock(mutex_);
    change(rules);
  }
  bool wait_until(const std::function<bool(const std::vector<divert_rule>&)>& done, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return done(rules); });
  }
  bool installed(const divert_rule& rule) {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::find(rules.begin(), rules.end(), rule) != rules.end();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int calls_ = 0;
  int failures_ = 0;
  int hanging_changes_ = 0;
};

class Monitor : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/quorlix-monitor-XXXXXX";
    const int fd = ::mkstemp(name);
    ::close(fd);
    config_path = name;
    write_config("25,110");
    redir::options opts;
    opts.config_path = config_path;
    opts.user = std::to_string(::geteuid());
    // Checks follow each other quickly: each test waits for the second.
    opts.check_interval = 20ms;
    redirector = std::make_unique<redir::redirector>(opts, redir::redirector::services{divert, firewall});
    owners.listen_on_other_ports(::geteuid());
    redirector->set_socket_owners(owners);
    redirector->start();
    queue = redirector->divert_port();
  }
  void TearDown() override {
    redirector.reset();
    std::remove(config_path.c_str());
  }
  void write_config(const std::string& ports) {
    std::ofstream(config_path) << "TR_ADDRESS_TO_LISTEN=127.0.0.1:" << engine.port() << "\nLSP_PORTS=" << ports
                               << "\nTR_REDIRECTOR_KEY=" << kKey << "\n";
  }
  divert_rule opening(std::uint16_t port) const { return platformfirewall::opening_rule(1, ::geteuid(), queue, port); }
  // One pass of the packet loop, woken by a signal (a table dump): raises
  // when the program would end.
  void loop_pass() {
    redir::install_signal_handlers();
    std::raise(SIGUSR1);
    divert.interruptNextWait();
    redirector->packet_loop_pass();
  }

  log_capture capture;
  engine_double::HijackDouble engine{kKey};
  platformdivert::SimulatedDivertService divert;
  flaky_firewall firewall;
  std::string config_path;
  platformsocketowners::SimulatedSocketOwners owners;
  std::unique_ptr<redir::redirector> redirector;
  std::uint16_t queue = 0;
};

// A check whose firewall call fails or does not answer is logged; the
// program goes on and the next check repairs a rule removed from outside.
TEST_F(Monitor, AFailedOrHangingCheckIsTriedAgainAtTheNextCheck) {
  const struct {
    const char* name;
    bool hang;
    const char* why;
  } cases[] = {{"fails", false, "Error checking/reparing fw-rules: cannot read the rule set"},
               {"hangs", true, "Error checking/reparing fw-rules: Setting firewall rules timeouted"}};
  for (const auto& c : cases) {
    // Whichever check meets the failure, a later one finds the rule gone.
    firewall.break_next(1, c.hang);
    firewall.edit([&](std::vector<divert_rule>& rules) {
      rules.erase(std::find(rules.begin(), rules.end(), opening(25)));
    });
    ASSERT_TRUE(firewall.wait_until(
        [&](const std::vector<divert_rule>& rules) {
          return std::find(rules.begin(), rules.end(), opening(25)) != rules.end();
        },
        10s))
        << c.name << ": the rule was not set again\n"
        << capture.all();
    EXPECT_TRUE(capture.has(LOG_ERR, c.why)) << c.name << "\n" << capture.all();
    EXPECT_NO_THROW(loop_pass()) << c.name << ": the redirector stays";
  }
}

// A reload whose change fails keeps the new configuration; its rules come
// with the next check, and only then is the reload done.
TEST_F(Monitor, AReloadWhoseChangeHangsGetsItsRulesAtTheNextCheck) {
  // The checks in between only read (nothing to change): the reload's
  // change is the first to hang.
  firewall.hang_next_changes(1);
  write_config("25,143");
  redir::install_signal_handlers();
  std::raise(SIGHUP);
  divert.interruptNextWait();
  redirector->packet_loop_pass();
  EXPECT_EQ(redirector->config().hijack_ports, (std::vector<std::uint16_t>{25, 143}));
  ASSERT_TRUE(redirector->wait_for_rules(10s)) << capture.all();
  EXPECT_TRUE(firewall.installed(opening(143)));
  EXPECT_FALSE(firewall.installed(opening(110)));
  EXPECT_TRUE(capture.has(LOG_ERR, "Error setting interface/fwrules: Setting firewall rules timeouted"))
      << capture.all();
  EXPECT_EQ(capture.count("Reinit done"), 1);
  EXPECT_NO_THROW(loop_pass());
}

// A configuration of port 25 for `engine` in a file of its own, removed
// with the object, and the options of a redirector that reads it.
struct one_port_config {
  explicit one_port_config(const engine_double::HijackDouble& engine) {
    ::close(::mkstemp(name));
    std::ofstream(name) << "TR_ADDRESS_TO_LISTEN=127.0.0.1:" << engine.port() << "\nLSP_PORTS=25\n";
    opts.config_path = name;
    opts.user = std::to_string(::geteuid());
  }
  ~one_port_config() { std::remove(name); }
  one_port_config(const one_port_config&) = delete;
  one_port_config& operator=(const one_port_config&) = delete;
  char name[32] = "/tmp/quorlix-monitor-XXXXXX";
  redir::options opts;
};

// A firewall whose readings, once `hold` is set, wait until the program
// gives its calls up, as the real one's do at the end.
struct held_until_given_up : platformfirewall::simulated_firewall {
  std::atomic<bool> hold{false};
  std::atomic<int> held{0};
  std::vector<platformfirewall::divert_rule> list_rules_of(std::uint16_t number, std::uint32_t uid) override {
    if (hold) {
      ++held;
      while (!abandoned()) std::this_thread::sleep_for(1ms);
      throw platformfirewall::firewall_timeout("the firewall call was given up: the program ends");
    }
    return simulated_firewall::list_rules_of(number, uid);
  }
};

// A check under way when the program ends is given up: the end logs no
// failure of the firewall (nothing failed), and the rules stay.
TEST(MonitorEnd, ACheckGivenUpAtTheEndIsNoFailure) {
  log_capture capture;
  engine_double::HijackDouble engine{kKey};
  platformdivert::SimulatedDivertService divert;
  held_until_given_up firewall;
  one_port_config config(engine);
  config.opts.check_interval = 20ms;
  std::vector<divert_rule> made;
  {
    redir::redirector r(config.opts, {divert, firewall});
    r.start();
    made = firewall.rules;
    firewall.hold = true;
    while (firewall.held == 0) std::this_thread::sleep_for(1ms);
  }
  for (const auto& [priority, line] : capture.messages())
    EXPECT_GT(priority, LOG_ERR) << "logged as a failure at the end: " << line;
  EXPECT_EQ(firewall.rules, made);
}

// A firewall whose changes (not its readings) hang so many times.
struct changes_hang : platformfirewall::simulated_firewall {
  int hanging_changes = 0;
  void set_rules_of(std::uint16_t number, std::uint32_t uid,
                    const std::vector<platformfirewall::divert_rule>& rules) override {
    if (hanging_changes > 0) {
      --hanging_changes;
      throw platformfirewall::firewall_timeout("firewall did not answer");
    }
    simulated_firewall::set_rules_of(number, uid, rules);
  }
};

// A start asks a firewall that does not answer in time three times, for
// its reading before it takes a queue and for its change; a firewall that
// never answers ends it, as the bootstrap starts it again.
TEST(MonitorStart, AFirewallThatDoesNotAnswerIsAskedAgainThenEndsTheStart) {
  const struct {
    int hanging_reads, hanging_changes;
    const char* ending;  // nullptr: it starts
    int read_again, set_again;
  } cases[] = {
      {2, 0, nullptr, 2, 0},
      {0, 2, nullptr, 0, 2},
      {1000, 0, "Setting firewall rules timeouted, restarting myself", 2, 0},
      {0, 1000, "Setting firewall rules timeouted, restarting myself", 0, 2},
  };
  for (const auto& c : cases) {
    log_capture capture;
    engine_double::HijackDouble engine{kKey};
    platformdivert::SimulatedDivertService divert;
    changes_hang firewall;
    firewall.hanging_changes = c.hanging_changes;
    one_port_config config(engine);
    redir::redirector r(config.opts, {divert, firewall});
    // The readings come first: set only now, so the change's own reading
    // does not hang.
    firewall.hang_calls = c.hanging_reads;
    try {
      r.start();
      EXPECT_EQ(c.ending, nullptr) << "started without rules";
      EXPECT_FALSE(firewall.rules.empty());
    } catch (const redir::redirector_error& e) {
      ASSERT_NE(c.ending, nullptr) << e.what();
      EXPECT_EQ(e.status(), 1);
      EXPECT_STREQ(e.what(), c.ending);
    }
    EXPECT_EQ(capture.count("The firewall did not answer in time: reading the rules again"), c.read_again);
    EXPECT_EQ(capture.count("The firewall did not answer in time: setting the rules again"), c.set_again);
  }
}

}  // namespace
