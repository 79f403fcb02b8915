// The real launcher, run by a test user in the sandbox against an
// installation laid out there: the user folder it leaves is private, one
// launcher runs per user, a settings file that is no file cannot hold it up,
// a quit during an update processor run ends that run, without an engine it
// waits quietly for one, and its command line refuses what it does not know.
#include "sandbox.h"

#include <quorlix/build_config.h>

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sstream>

namespace fs = std::filesystem;
using namespace installed;

namespace {

const char* const kTemplates[] = {"quorlix.conf", "AUTHkey.db", "quorlix-account.defaults"};

class InstalledLauncher : public SandboxTest {
 protected:
  // Templates as a package lays them down (readable by all), a recording
  // update processor, and an engine that notes its pid and stays.
  void layOutInstallation() {
    for (const char* name : kTemplates) {
      writeFile(install() + "/user_default/" + name, std::string("template ") + name, 0644);
    }
    fs::copy_file(STATE_RECORDER, install() + "/quorlix-sup-processor");
    writeFile(install() + "/quorlix-mail", "#!/bin/sh\necho $$ >> " + log("engine") + "\nexec /bin/sleep 600\n", 0755);
  }

  // The launcher where the install step puts it: the build tree need not be
  // open to the test users.
  std::string installedLauncher() {
    const fs::path path = install() + "/quorlix-launcher.app/Contents/MacOS/quorlix-launcher";
    if (!fs::exists(path)) {
      fs::create_directories(path.parent_path());
      fs::copy_file(LAUNCHER_PROGRAM, path);
      ::chmod(path.c_str(), 0755);
    }
    return path.string();
  }

  // The launcher as the user's session starts it.
  pid_t startLauncher(const TestUser& user, const std::string& name, mode_t umask = 022,
                      std::vector<std::string> arguments = {"-registry"}) {
    // The user's runtime folder, as a login session makes it: the lock goes
    // there.
    const std::string runtime = runtimeFolder(user);
    fs::create_directories(runtime);
    // No assertion can return from here: a failure still fails the test.
    EXPECT_EQ(::chown(runtime.c_str(), user.uid, user.gid), 0) << runtime << ": " << std::strerror(errno);
    ::chmod(runtime.c_str(), 0700);
    Launch how;
    how.program = installedLauncher();
    how.arguments = std::move(arguments);
    how.environment = {"PATH=/usr/bin:/bin", "LANG=C", "HOME=" + user.home, "XDG_RUNTIME_DIR=" + runtime};
    how.as = user;
    how.umask = umask;
    how.output = log(name + ".out");
    how.errors = log(name + ".err");
    return launch(how);
  }

  static std::string runtimeFolder(const TestUser& user) { return "/run/user/" + std::to_string(user.uid); }

  // The pid of the engine started last, once it runs.
  pid_t engine() {
    pid_t pid = 0;
    waitUntil([&] {
      std::istringstream lines(readFile(log("engine")));
      for (std::string line; std::getline(lines, line);) pid = static_cast<pid_t>(std::atol(line.c_str()));
      return pid > 0 && !gone(pid) && statusField(pid, "Name") == "sleep";
    });
    return pid;
  }

  // Ends the launcher as a session does; its exit status.
  int quit(pid_t launcher) {
    ::kill(launcher, SIGTERM);
    const int status = waitExit(launcher, std::chrono::seconds(60));
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

struct stat statOf(const std::string& path) {
  struct stat info {};
  ::lstat(path.c_str(), &info);
  return info;
}

// Whether `user` can open `path` for reading (tried in a child with the
// user's ids).
bool canRead(const TestUser& user, const std::string& path) {
  const pid_t child = ::fork();
  if (child == 0) {
    const gid_t group = user.gid;
    if (::setgroups(1, &group) != 0 || ::setgid(user.gid) != 0 || ::setuid(user.uid) != 0) ::_exit(2);
    ::_exit(::open(path.c_str(), O_RDONLY) >= 0 ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Under the usual umask and under none at all: the user folder is 0700 and
// its files 0600 and the user's, so a second user reads nothing of it. A
// second launcher of the same user ends at once with status 0 and leaves
// the first and its engine alone.
TEST_F(InstalledLauncher, UserFolderIsPrivateAndOneLauncherRunsPerUser) {
  sandbox_.run([&] {
    layOutInstallation();
    const TestUser& owner = sandbox_.user(0);
    const TestUser& other = sandbox_.user(1);
    const std::string folder = owner.home + "/.quorlix";
    for (const mode_t umask : {022, 0}) {
      SCOPED_TRACE(umask);
      fs::remove_all(folder);
      const std::string name = umask == 0 ? "umask000" : "umask022";
      const pid_t first = startLauncher(owner, name, umask);
      const pid_t running = engine();
      ASSERT_GT(running, 0) << readFile(log(name + ".err"));

      const pid_t second = startLauncher(owner, name + "-second", umask);
      const int status = waitExit(second, std::chrono::seconds(60));
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
      EXPECT_NE(readFile(log(name + "-second.err")).find("quorlix-launcher already runs for this user"),
                std::string::npos)
          << readFile(log(name + "-second.err"));
      EXPECT_FALSE(gone(first));
      EXPECT_FALSE(gone(running));
      EXPECT_EQ(engine(), running);

      EXPECT_EQ(statOf(folder).st_mode & 07777, 0700u);
      EXPECT_EQ(statOf(folder).st_uid, owner.uid);
      for (const std::string& file : {folder + "/quorlix.conf", folder + "/AUTHkey.db",
                                     folder + "/quorlix-account.defaults",
                                     runtimeFolder(owner) + "/quorlix-launcher.lock"}) {
        EXPECT_EQ(statOf(file).st_mode & 07777, 0600u) << file;
        EXPECT_EQ(statOf(file).st_uid, owner.uid) << file;
      }
      EXPECT_EQ(readFile(folder + "/AUTHkey.db"), "template AUTHkey.db");
      EXPECT_FALSE(canRead(other, folder + "/AUTHkey.db"));
      EXPECT_TRUE(canRead(owner, folder + "/AUTHkey.db"));

      EXPECT_EQ(quit(first), 0);
      EXPECT_TRUE(waitUntil([&] { return gone(running); }));
      fs::remove(log("engine"));
    }
    // The update processor ran as the user, with the user's ids passed on.
    const auto runs = records(readFile(log("umask022.out")));
    ASSERT_FALSE(runs.empty());
    EXPECT_EQ(recorded(runs[0], "uid"), std::vector<std::string>{"65501 65501 65501"});
    EXPECT_NE(runs[0][0].find("--uid 65501 --gid 65501"), std::string::npos) << runs[0][0];
  });
}

// A FIFO in place of the settings file would block the launcher for good,
// a link to /dev/zero would be read without end: neither is opened as a
// settings file; both are removed and the engine starts.
TEST_F(InstalledLauncher, ASettingsFileThatIsAFifoOrEndlessCannotHoldTheLauncherUp) {
  sandbox_.run([&] {
    layOutInstallation();
    const TestUser& owner = sandbox_.user(0);
    const std::string folder = owner.home + "/.quorlix";
    const std::string settings = folder + "/quorlix-gui.conf";
    for (const bool fifo : {true, false}) {
      SCOPED_TRACE(fifo ? "FIFO" : "link to /dev/zero");
      fs::remove_all(folder);
      fs::create_directories(folder);
      if (fifo) {
        ASSERT_EQ(::mkfifo(settings.c_str(), 0600), 0);
      } else {
        fs::create_symlink("/dev/zero", settings);
      }
      ASSERT_EQ(::lchown(settings.c_str(), owner.uid, owner.gid), 0) << std::strerror(errno);
      ASSERT_EQ(::chown(folder.c_str(), owner.uid, owner.gid), 0) << std::strerror(errno);
      ::chmod(folder.c_str(), 0700);

      const std::string name = fifo ? "fifo" : "zero";
      const pid_t launcher = startLauncher(owner, name);
      const pid_t running = engine();
      EXPECT_GT(running, 0) << readFile(log(name + ".err"));
      EXPECT_FALSE(fs::exists(fs::symlink_status(settings)));
      EXPECT_NE(readFile(log(name + ".err")).find("deprecated quorlix-gui.conf removed"), std::string::npos);
      EXPECT_EQ(quit(launcher), 0);
      fs::remove(log("engine"));
    }
  });
}

// SIGTERM while the update processor runs: the launcher ends that run
// before it ends itself, and no engine is started.
TEST_F(InstalledLauncher, AQuitDuringAnUpdateProcessorRunEndsTheRun) {
  sandbox_.run([&] {
    layOutInstallation();
    writeFile(install() + "/quorlix-sup-processor",
              "#!/bin/sh\necho $$ > " + log("processor") + "\nexec /bin/sleep 600\n", 0755);
    const pid_t launcher = startLauncher(sandbox_.user(0), "launcher");
    pid_t processor = 0;
    ASSERT_TRUE(waitUntil([&] {
      processor = static_cast<pid_t>(std::atol(readFile(log("processor")).c_str()));
      return processor > 0 && statusField(processor, "Name") == "sleep";
    }));
    EXPECT_EQ(quit(launcher), 0);
    EXPECT_TRUE(gone(processor)) << readFile(log("launcher.err"));
    EXPECT_FALSE(fs::exists(log("engine")));
    EXPECT_NE(readFile(log("launcher.err")).find("is running: stopping it before terminating"), std::string::npos);
  });
}

// Installed without its engine: the update processor (the recording stand-in,
// which ends at once) runs once and the launcher says once what it waits
// for; once the engine is installed, the processor runs again and the
// engine is started.
TEST_F(InstalledLauncher, WithoutTheEngineTheProcessorRunsOnceUntilTheEngineIsInstalled) {
  sandbox_.run([&] {
    layOutInstallation();
    const std::string engineProgram = readFile(install() + "/quorlix-mail");
    fs::remove(install() + "/quorlix-mail");
    const pid_t launcher = startLauncher(sandbox_.user(0), "launcher");
    const std::string waiting = "quorlix-mail not found: waiting for it to be installed";
    ASSERT_TRUE(waitUntil([&] { return readFile(log("launcher.err")).find(waiting) != std::string::npos; }))
        << readFile(log("launcher.err"));
    EXPECT_EQ(records(readFile(log("launcher.out"))).size(), 1u);

    writeFile(install() + "/quorlix-mail", engineProgram, 0755);
    const pid_t running = engine();
    ASSERT_GT(running, 0) << readFile(log("launcher.err"));
    const std::string err = readFile(log("launcher.err"));
    EXPECT_EQ(records(readFile(log("launcher.out"))).size(), 2u);
    EXPECT_EQ(err.find(waiting), err.rfind(waiting)) << err;
    EXPECT_NE(err.find("quorlix-mail found"), std::string::npos) << err;
    EXPECT_EQ(err.find("could not be started"), std::string::npos) << err;
    EXPECT_EQ(quit(launcher), 0);
    EXPECT_TRUE(waitUntil([&] { return gone(running); }));
  });
}

// --help and --version answer and do nothing else; any other option is
// refused with status 2 before the user folder or the engine is touched.
TEST_F(InstalledLauncher, CommandLineAnswersHelpAndVersionAndRefusesWhatItDoesNotKnow) {
  sandbox_.run([&] {
    layOutInstallation();
    const TestUser& owner = sandbox_.user(0);
    const auto exitOf = [&](const std::string& name, std::vector<std::string> arguments) {
      const int status = waitExit(startLauncher(owner, name, 022, std::move(arguments)), std::chrono::seconds(60));
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    EXPECT_EQ(exitOf("help", {"--help"}), 0);
    EXPECT_EQ(readFile(log("help.out")).rfind("usage: quorlix-launcher [-registry]\n", 0), 0u);
    EXPECT_EQ(exitOf("version", {"--version"}), 0);
    EXPECT_EQ(readFile(log("version.out")), std::string("quorlix-launcher ") + quorlix::build::version_text + "\n");
    EXPECT_EQ(exitOf("bogus", {"-registry", "--bogus"}), 2);
    EXPECT_NE(readFile(log("bogus.err")).find("quorlix-launcher: unknown option '--bogus'"), std::string::npos);
    EXPECT_FALSE(fs::exists(owner.home + "/.quorlix"));
    EXPECT_FALSE(fs::exists(log("engine")));
  });
}

}  // namespace
