// A change that fails, against the real netfilter firewall in a namespace
// of its own with both front ends: a run of one family's restore program
// is made to fail, and both families are as they were.
#include <platformfirewall/firewall.h>

#include "../src/nft_reader.h"
#include "../src/rule_cycle.h"
#include "../src/writers_lock.h"
#include "netfilter_sandbox.h"
#include "rule_sets.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <fstream>
#include <filesystem>
#include <future>
#include <optional>
#include <sstream>
#include <thread>

namespace {

using namespace platformfirewall;

// IPv4's refusal-bearing rules and IPv6's, as their -save programs list
// them: the comments of the opening rules.
std::string openings(const char* save) {
  std::string out;
  std::istringstream lines(capture(save));
  for (std::string line; std::getline(lines, line);)
    if (line.find("k=o") != std::string::npos) out += line.substr(0, line.find(' ', 3)) + " " +
                                                      line.substr(line.find("quorlix n="), 40) + "\n";
  return out;
}

// Whichever family's restore fails (a reading that no longer held, a
// kernel that refuses), the change is taken back: the owner's rules are
// what they were in both families, and IPv6 refused a new port before IPv4
// diverted it; a removal whose IPv6 half fails puts the IPv4 half back.
class RuleCycle : public front_end_case {};

INSTANTIATE_TEST_SUITE_P(FrontEnds, RuleCycle, ::testing::Values(false, true), front_end_name);

TEST_P(RuleCycle, AChangeThatFailsLeavesBothFamiliesAsTheyWere) {
  const std::string skip = in_front_end_sandbox([&] {
    std::string failing, ipv6_then;
    const program_runner run = [&](const std::string& program, const std::vector<std::string>& args,
                                   const std::optional<std::string>& input, int limit_ms) {
      if (program != failing) return run_front_end(program, args, input, limit_ms);
      ipv6_then = openings("ip6tables-save");
      platformprocess::exit_status planted;
      planted.exited = true;
      planted.code = 1;
      planted.output = "a planted failure";
      return planted;
    };
    rule_cycle cycle("quorlix-t", run);
    const std::set<xt::owner_t> owner = {{7, 1000}};
    const std::vector<divert_rule> before = instance_rules(1000, 38001, {25});
    cycle.change({{{7, 1000}, before}}, deadline(kCallLimitMs));
    const std::string ipv4_before = openings("iptables-save"), ipv6_before = openings("ip6tables-save");
    ASSERT_NE(ipv6_before, "");
    const struct {
      const char* name;
      std::string failing;
      std::vector<divert_rule> wanted;
      std::string ipv6_then;  // what IPv6 held when the failing run came
    } cases[] = {
        {"IPv4 fails after IPv6 took the new port", "/usr/sbin/iptables-restore",
         instance_rules(1000, 38001, {25, 110}), "p=25,110"},
        {"IPv6 fails before anything was written", "/usr/sbin/ip6tables-restore",
         instance_rules(1000, 38001, {25, 110}), "p=25 "},
        {"IPv6 fails after IPv4's removal", "/usr/sbin/ip6tables-restore", {}, "p=25 "},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      failing = c.failing;
      ipv6_then.clear();
      EXPECT_THROW(cycle.change({{{7, 1000}, c.wanted}}, deadline(kCallLimitMs)), firewall_error);
      EXPECT_NE(ipv6_then.find(c.ipv6_then), std::string::npos) << ipv6_then;
      failing.clear();
      EXPECT_EQ(cycle.in_place(&owner, deadline(kCallLimitMs)), before);
      EXPECT_EQ(openings("iptables-save"), ipv4_before);
      EXPECT_EQ(openings("ip6tables-save"), ipv6_before);
    }
    cycle.remove_all(deadline(kCallLimitMs));
  });
  if (!skip.empty()) GTEST_SKIP() << skip;
}

// Changes of ours are made one at a time, each on a reading no other
// change of ours crossed: a supervisor's reading kept from before a
// redirector added the guard's rule for a set of ports is made again
// before a change is built on it, so the rule is not added twice; a change
// that finds another of ours under way waits for it, and gives up within
// its call's time, saying why.
TEST_P(RuleCycle, ChangesOfOursAreMadeOneAtATimeOnReadingsNoneCrossed) {
  const std::string skip = in_front_end_sandbox([&] {
    // A prefix of this test's own: its lock is no other test's.
    const std::string base = "quorlix-w";
    rule_cycle supervisor(base, run_front_end), redirector(base, run_front_end);
    const std::set<xt::owner_t> first = {{7, 1000}};
    supervisor.change({{{7, 1000}, instance_rules(1000, 38001, {25})}}, deadline(kCallLimitMs));
    ASSERT_EQ(supervisor.in_place(&first, deadline(kCallLimitMs)).size(), 3u);
    redirector.change({{{7, 1001}, instance_rules(1001, 38002, {110})}}, deadline(kCallLimitMs));
    supervisor.change({{{7, 1000}, instance_rules(1000, 38001, {110})}}, deadline(kCallLimitMs));
    EXPECT_EQ(doubled_rules(base), "");
    EXPECT_EQ(supervisor.in_place(&first, deadline(kCallLimitMs)), instance_rules(1000, 38001, {110}));

    std::optional<writers_lock::held> held = writers_lock(base).take(deadline(kCallLimitMs));
    ASSERT_TRUE(held->count()) << "no lock could be made";
    try {
      supervisor.change({{{7, 1000}, instance_rules(1000, 38001, {25})}}, deadline(50));
      ADD_FAILURE() << "a change was made while another held the firewall";
    } catch (const firewall_timeout& e) {
      EXPECT_NE(std::string(e.what()).find("another change of ours held the firewall"), std::string::npos)
          << e.what();
    }
    // Another network namespace (a container's) has a rule set of its own:
    // its changes never wait for this one's.
    std::thread([&] {
      ASSERT_EQ(::unshare(CLONE_NEWNET), 0);
      rule_cycle elsewhere(base, run_front_end);
      const std::set<xt::owner_t> there = {{7, 1002}};
      EXPECT_NO_THROW(elsewhere.change({{{7, 1002}, instance_rules(1002, 38003, {25})}}, deadline(kCallLimitMs)));
      EXPECT_EQ(elsewhere.in_place(&there, deadline(kCallLimitMs)), instance_rules(1002, 38003, {25}));
    }).join();
    held.reset();
    EXPECT_EQ(supervisor.in_place(&first, deadline(kCallLimitMs)), instance_rules(1000, 38001, {110}));
    supervisor.change({{{7, 1000}, instance_rules(1000, 38001, {25})}}, deadline(kCallLimitMs));
    EXPECT_EQ(supervisor.in_place(&first, deadline(kCallLimitMs)), instance_rules(1000, 38001, {25}));
    supervisor.remove_all(deadline(kCallLimitMs));
  });
  if (!skip.empty()) GTEST_SKIP() << skip;
}

// A change whose process was killed after it committed, before it let the
// lock go, still counts: a reading another kept from before is made again,
// and no rule of the shared chains is added twice.
TEST_P(RuleCycle, AChangeKilledAfterItCommittedStillMakesOthersReadAgain) {
  const std::string skip = in_front_end_sandbox([&] {
    // A prefix of each front end's own: the other's run beside it and
    // removes its lock file at its end.
    const std::string base = legacy() ? "quorlix-u" : "quorlix-v";
    rule_cycle supervisor(base, run_front_end);
    supervisor.change({{{7, 1000}, instance_rules(1000, 38001, {25})}}, deadline(kCallLimitMs));
    const pid_t child = ::fork();
    if (child == 0) {
      // Killed the moment its IPv4 restore (its last, as it adds a port)
      // has committed.
      const program_runner run = [](const std::string& program, const std::vector<std::string>& args,
                                    const std::optional<std::string>& input, int limit_ms) {
        const platformprocess::exit_status status = run_front_end(program, args, input, limit_ms);
        if (program.size() >= 17 && program.compare(program.size() - 17, 17, "/iptables-restore") == 0 &&
            status.success())
          ::_exit(0);
        return status;
      };
      rule_cycle killed(base, run);
      try {
        killed.change({{{7, 1001}, instance_rules(1001, 38002, {110})}}, deadline(kCallLimitMs));
      } catch (...) {
      }
      ::_exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the other change did not commit";
    EXPECT_EQ(writers_lock(base).count().value_or(0) % 2, 1u) << "not counted when it was taken";
    supervisor.change({{{7, 1000}, instance_rules(1000, 38001, {110})}}, deadline(kCallLimitMs));
    EXPECT_EQ(doubled_rules(base), "");
    const std::set<xt::owner_t> both = {{7, 1000}, {7, 1001}};
    std::vector<divert_rule> wanted = instance_rules(1000, 38001, {110});
    for (const divert_rule& r : instance_rules(1001, 38002, {110})) wanted.push_back(r);
    EXPECT_EQ(supervisor.in_place(&both, deadline(kCallLimitMs)), wanted);
    supervisor.remove_all(deadline(kCallLimitMs));
    ::unlink(writers_lock(base).path().c_str());
  });
  if (!skip.empty()) GTEST_SKIP() << skip;
}

// A reading of nf_tables is made of many answers of the kernel: one that a
// change crossed (made between two of its answers) is made again, and
// gives what is in place after the change.
TEST_P(RuleCycle, AReadingAChangeCrossedIsMadeAgain) {
  if (legacy()) GTEST_SKIP() << "the legacy front end reads the rule set in one run";
  const std::string skip = in_front_end_sandbox([&] {
    const std::string base = "quorlix-g";
    rule_cycle reader(base, run_front_end), changer(base, run_front_end);
    changer.change({{{7, 1000}, instance_rules(1000, 38001, {25})}}, deadline(kCallLimitMs));
    for (const int between : {2, 3, 4, 5, 6}) {
      SCOPED_TRACE("a change after answer " + std::to_string(between));
      const std::vector<std::uint16_t> next = {static_cast<std::uint16_t>(110 + between)};
      int answers = 0;
      bool changed = false;
      nft::set_after_answer([&] {
        if (changed || ++answers != between) return;
        changed = true;
        changer.change({{{7, 1000}, instance_rules(1000, 38001, next)}}, deadline(kCallLimitMs));
      });
      const std::set<xt::owner_t> owner = {{7, 1000}};
      std::vector<divert_rule> read;
      try {
        read = reader.in_place(&owner, deadline(kCallLimitMs));
      } catch (...) {
        nft::set_after_answer({});
        throw;
      }
      nft::set_after_answer({});
      EXPECT_TRUE(changed);
      EXPECT_EQ(read, instance_rules(1000, 38001, next));
    }
    changer.remove_all(deadline(kCallLimitMs));
    ::unlink(writers_lock(base).path().c_str());
  });
  if (!skip.empty()) GTEST_SKIP() << skip;
}

// Only root's regular file of mode 0600 is the lock: anything else found
// at its path (a FIFO, a file others may open and lock, a link, another
// user's file) is replaced before it is used, a link's target left as it
// was, and neither reading the count nor taking the lock ever blocks on it.
TEST(WritersLock, OnlyRootsOwnFileIsTheLockAndNothingAtItsPathBlocks) {
  if (::geteuid() != 0) GTEST_SKIP() << "the lock lives in /run: needs root";
  const writers_lock lock("quorlix-k");
  const std::string path = lock.path(), target = path + ".target";
  const auto plain = [&](mode_t mode, uid_t owner) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::fchmod(fd, mode), 0);
    ASSERT_EQ(::fchown(fd, owner, owner), 0);
    ::close(fd);
  };
  const struct {
    const char* name;
    std::function<void()> plant;
  } cases[] = {
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }},
      {"a file others may open", [&] { plain(0644, 0); }},
      {"a link to another file", [&] {
         std::ofstream(target) << "kept";
         ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
       }},
      {"another user's file", [&] { plain(0600, 65534); }},
      {"a folder with something in it", [&] {
         ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
         std::ofstream(path + "/inside") << "x";
       }},
  };
  const auto clear = [&] {
    // Anything left at the path, and what the lock moved aside.
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
    const std::string aside = std::filesystem::path(path).filename().string() + ".not-ours-";
    for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(path).parent_path(), ignored))
      if (e.path().filename().string().rfind(aside, 0) == 0) std::filesystem::remove_all(e.path(), ignored);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear();
    c.plant();
    std::future<std::optional<std::uint64_t>> counted =
        std::async(std::launch::async, [&] { return lock.count(); });
    if (counted.wait_for(std::chrono::minutes(1)) != std::future_status::ready) {
      // Let the blocked open go, so that the test can end.
      const int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      ADD_FAILURE() << "reading the count blocked";
      counted.wait();
      if (writer >= 0) ::close(writer);
      continue;
    }
    EXPECT_FALSE(counted.get()) << "counted in what is not the lock";
    {
      const writers_lock::held held = lock.take(deadline(kCallLimitMs));
      EXPECT_TRUE(held.count()) << "no lock was made";
    }
    struct stat info {};
    ASSERT_EQ(::lstat(path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_uid, 0u);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_TRUE(lock.count()) << "the lock made is not read";
    std::ifstream kept(target);
    if (kept) {
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "kept");
    }
  }
  clear();
  ::unlink(target.c_str());

  // Where no lock can be had, no change is made.
  EXPECT_THROW(writers_lock("no-such-folder/quorlix-k").take(deadline(kCallLimitMs)), firewall_unavailable);
}

}  // namespace
