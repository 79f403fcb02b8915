// The root daemons through systemctl, taken from a fixed list of places, or
// by name where systemd does not run or the unit cannot be reached.
#include <desktoptools/product_service.h>

#include "fakes.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <filesystem>

namespace fs = std::filesystem;
using desktoptools::testing::FakeSystem;
using desktoptools::testing::ScratchFolder;
using desktoptools::testing::Timeline;
using desktoptools::testing::writeFile;
using Events = std::vector<std::string>;

namespace {

class ProductServiceTest : public ::testing::Test {
 protected:
  ProductServiceTest() : system_(timeline_) {
    root_ = scratch_.path();
    settings_.systemctlCandidates = {root_ + "/usr/bin/systemctl", root_ + "/bin/systemctl"};
    settings_.systemdRuntimeFolder = root_ + "/run/systemd/system";
    settings_.bootstrap = root_ + "/quorlix-redir-bs";
    settings_.unitFile = root_ + "/etc/systemd/system/quorlix.service";
    fs::create_directories(settings_.systemdRuntimeFolder);
    // Only the second place holds a program; the first holds a plain file.
    writeFile(root_ + "/usr/bin/systemctl", "not a program");
    writeFile(root_ + "/bin/systemctl", "#!/bin/sh\n");
    ::chmod((root_ + "/bin/systemctl").c_str(), 0755);
  }

  ScratchFolder scratch_;
  std::string root_;
  Timeline timeline_;
  FakeSystem system_;
  desktoptools::ServiceSettings settings_;
};

TEST_F(ProductServiceTest, SystemctlFromTheFixedListAndByNameWhenItFails) {
  desktoptools::LinuxProductService service(settings_, system_, timeline_);
  system_.taskStatuses = {0, 5, 0};
  EXPECT_TRUE(service.stop());
  EXPECT_TRUE(service.stop());
  EXPECT_TRUE(service.disable());
  const std::string systemctl = root_ + "/bin/systemctl";
  EXPECT_EQ(timeline_.events(),
            (Events{"$ run " + systemctl + " stop quorlix.service", "$ run " + systemctl + " stop quorlix.service",
                    systemctl + " stop quorlix.service failed with status 5",
                    "$ signal quorlix-redir-bs 15 of uid 0", "$ signal quorlix-redir 15 of uid 0",
                    "$ signal quorlix-redir-bs 0 of uid 0", "$ signal quorlix-redir 0 of uid 0",
                    "$ run " + systemctl + " disable --now quorlix.service"}));
}

// Without a running systemd, the daemons go by name; an installed systemctl
// still removes the unit's enable links while the unit is there (a second
// "all" finds it gone and leaves systemctl alone).
TEST_F(ProductServiceTest, WithoutSystemdTheDaemonsGoByNameAndTheBootstrapStartsThem) {
  fs::remove_all(root_ + "/run");
  writeFile(settings_.unitFile, "[Unit]\n");
  desktoptools::LinuxProductService service(settings_, system_, timeline_);
  EXPECT_TRUE(service.stop());
  EXPECT_FALSE(service.start());
  writeFile(settings_.bootstrap, "#!/bin/sh\n");
  ::chmod(settings_.bootstrap.c_str(), 0755);
  EXPECT_TRUE(service.start());
  EXPECT_TRUE(service.disable());
  fs::remove(settings_.unitFile);
  EXPECT_TRUE(service.disable());
  const std::string systemctl = root_ + "/bin/systemctl";
  const Events killed = {"$ signal quorlix-redir-bs 9 of uid 0", "$ signal quorlix-redir 9 of uid 0",
                         "$ signal quorlix-redir-bs 0 of uid 0", "$ signal quorlix-redir 0 of uid 0"};
  Events expected = {"$ signal quorlix-redir-bs 15 of uid 0", "$ signal quorlix-redir 15 of uid 0",
                     "$ signal quorlix-redir-bs 0 of uid 0", "$ signal quorlix-redir 0 of uid 0",
                     settings_.bootstrap + " not found: quorlix-redir cannot be started again; restart the computer",
                     "$ run " + settings_.bootstrap + " ", "$ run " + systemctl + " disable quorlix.service"};
  expected.insert(expected.end(), killed.begin(), killed.end());
  expected.insert(expected.end(), killed.begin(), killed.end());
  EXPECT_EQ(timeline_.events(), expected);
}

// Stopped by name, the daemons are waited for: what comes next (removing
// the redirectors' rules, starting the bootstrap again) must not overlap
// with their own way out. A redirector that takes its time is waited for; a
// bootstrap that ignores SIGTERM is killed after 15 seconds.
TEST_F(ProductServiceTest, WithoutSystemdAStopWaitsUntilTheDaemonsAreGone) {
  fs::remove_all(root_ + "/run");
  struct Case {
    const char* name;
    int redirectorEndsAfter;  // seconds after its SIGTERM
    bool bootstrapIgnoresTerm;
    bool stopped;
    Events events;
  };
  const Case cases[] = {
      {"a redirector that takes two seconds", 2, false, true,
       {"$ signal quorlix-redir-bs 15 of uid 0", "$ signal quorlix-redir 15 of uid 0",
        "$ signal quorlix-redir-bs 0 of uid 0", "$ signal quorlix-redir 0 of uid 0", "$ sleep 1",
        "$ signal quorlix-redir-bs 0 of uid 0", "$ signal quorlix-redir 0 of uid 0", "$ sleep 1",
        "$ signal quorlix-redir-bs 0 of uid 0", "$ signal quorlix-redir 0 of uid 0"}},
      {"a bootstrap deaf to SIGTERM", 0, true, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Timeline timeline;
    FakeSystem system(timeline);
    bool bootstrapAlive = true, redirectorAlive = true;
    std::chrono::seconds redirectorTermed{-1};
    system.countByName = [&](const std::string& name, int signal) -> desktoptools::SignalCount {
      const bool bootstrap = name == "quorlix-redir-bs";
      if (!bootstrap && redirectorTermed.count() >= 0 && system.clock - redirectorTermed >= std::chrono::seconds(c.redirectorEndsAfter))
        redirectorAlive = false;
      bool& alive = bootstrap ? bootstrapAlive : redirectorAlive;
      if (!alive) return {};
      if (signal == SIGKILL || (signal == SIGTERM && bootstrap && !c.bootstrapIgnoresTerm)) alive = false;
      if (signal == SIGTERM && !bootstrap) redirectorTermed = system.clock;
      return {1, 1};
    };
    desktoptools::LinuxProductService service(settings_, system, timeline);
    EXPECT_EQ(service.stop(), c.stopped);
    if (!c.events.empty()) {
      EXPECT_EQ(timeline.events(), c.events);
    }
    if (c.bootstrapIgnoresTerm) {
      const Events events = timeline.events();
      EXPECT_EQ(std::count(events.begin(), events.end(), "$ sleep 1"), 15);
      EXPECT_NE(std::find(events.begin(), events.end(),
                          "quorlix-redir-bs did not end within 15 seconds of SIGTERM: killed"),
                events.end());
      EXPECT_NE(std::find(events.begin(), events.end(), "$ signal quorlix-redir-bs 9 of uid 0"), events.end());
      EXPECT_EQ(events.back(), "$ signal quorlix-redir 0 of uid 0");
    }
    EXPECT_FALSE(bootstrapAlive);
    EXPECT_FALSE(redirectorAlive);
  }
}

}  // namespace
