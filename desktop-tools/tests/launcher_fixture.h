// What the launcher's tests share: the templates, a file's text, and the
// fixture with an installation, a home folder and a lock folder in a
// scratch folder, the fake system and the launcher's expected runs.
#ifndef DESKTOPTOOLS_TESTS_LAUNCHER_FIXTURE_H
#define DESKTOPTOOLS_TESTS_LAUNCHER_FIXTURE_H

#include <desktoptools/installation.h>
#include <desktoptools/launcher.h>

#include "fakes.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>

namespace fs = std::filesystem;
using desktoptools::LauncherPaths;
using desktoptools::LauncherTimes;
using desktoptools::QuorlixLauncher;
using desktoptools::testing::FakeSystem;
using desktoptools::testing::ScratchFolder;
using desktoptools::testing::Timeline;
using desktoptools::testing::writeFile;
using Events = std::vector<std::string>;
constexpr auto kReady = QuorlixLauncher::Preparation::ready;

namespace {


const char* const kTemplates[] = {"quorlix.conf", "AUTHkey.db", "quorlix-account.defaults"};

inline std::string readFile(const fs::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class LauncherTest : public ::testing::Test {
 protected:
  LauncherTest() : system_(timeline_) {
    paths_.installFolder = scratch_.path() + "/install";
    paths_.homeFolder = scratch_.path() + "/home";
    paths_.lockFolder = scratch_.path() + "/run";
    fs::create_directories(paths_.homeFolder);
    fs::create_directories(paths_.lockFolder);
    fs::permissions(paths_.lockFolder, fs::perms::owner_all);
    for (const char* name : kTemplates) {
      writeFile(fs::path(paths_.installFolder) / "user_default" / name, std::string("template ") + name);
    }
    // An installed engine; the fake system decides how its runs end.
    writeFile(mail(), "#!/bin/sh\n");
  }

  QuorlixLauncher launcher() { return QuorlixLauncher(paths_, system_, timeline_, loginItems_); }
  std::string userFolder() const { return paths_.homeFolder + "/.quorlix"; }
  std::string sup() const { return paths_.installFolder + "/quorlix-sup-processor"; }
  // The update processor's run; `again`: a later run of the same start.
  std::string supRun(bool again = false) const {
    return "$ run " + sup() + " --client-folder " + paths_.installFolder + " --user-folder " + userFolder() +
           " --system-folder " + paths_.installFolder + " --uid 501 --gid 20" + (again ? " --retry-next-start" : "");
  }
  std::string mail() const { return paths_.installFolder + "/quorlix-mail"; }
  std::string mailStart() const {
    return "$ start " + paths_.installFolder + "/quorlix-mail [quorlix-mail]";
  }

  ScratchFolder scratch_;
  Timeline timeline_;
  FakeSystem system_;
  loginitems::MemoryLoginItems loginItems_;
  LauncherPaths paths_;
};

}  // namespace

#endif
