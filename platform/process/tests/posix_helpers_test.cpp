// The descriptor owner, folder listings over a descriptor, work in a child
// under another identity, and the limits a clean state could not set.
#include "platformprocess/folder.h"
#include "platformprocess/process.h"
#include "platformprocess/unique_fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

namespace fs = std::filesystem;
using namespace platformprocess;
using namespace std::chrono_literals;

namespace {

// A folder of its own under /tmp for each test, made by mkdtemp and removed with everything in it
// when the object goes.
class Scratch {
 public:
  Scratch() {
    char pattern[] = "/tmp/qx-helpers-XXXXXX";
    path_ = ::mkdtemp(pattern);
  }
  ~Scratch() {
    std::error_code ignored;
    // The folder's own mode is set back to owner read, write and search first, so that remove_all
    // can still list it after a test took those rights away; errors are swallowed, so the
    // destructor never throws.
    fs::permissions(path_, fs::perms::owner_all, ignored);
    fs::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// F_GETFD fails only when the number names no open descriptor, so -1 here means the descriptor was
// closed.
bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// Runs `body` in a child of its own (it may change ids and limits for good)
// and gives its exit status; 100 + the signal when a signal ended it.
int inChild(const std::function<int()>& body) {
  const pid_t child = ::fork();
  // The body's result goes straight to _exit, so the child never returns into the test runner or
  // runs its exit handlers.
  if (child == 0) ::_exit(body());
  int status = 0;
  ::waitpid(child, &status, 0);
  // Bodies return small codes, so a signal is told apart by the 100 offset: SIGKILL (9) reads as
  // 109.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

TEST(UniqueFd, ClosesOnEveryWayOutAndHandsOverOnMove) {
  int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  {
    unique_fd owner(raw);
    // Moving empties the source, so only `moved` closes raw when the block ends, which the check
    // after it proves.
    unique_fd moved(std::move(owner));
    EXPECT_FALSE(owner);
    EXPECT_EQ(moved.get(), raw);
    EXPECT_TRUE(isOpen(raw));
  }
  EXPECT_FALSE(isOpen(raw));

  raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  unique_fd kept(raw);
  // release hands the number back without closing it, so the same descriptor can be given to a
  // second owner below.
  EXPECT_EQ(kept.release(), raw);
  EXPECT_FALSE(kept);
  EXPECT_TRUE(isOpen(raw));
  unique_fd checked(raw);
  EXPECT_EQ(checked.close(), 0);
  EXPECT_FALSE(isOpen(raw));
  // A second close on an owner that holds nothing gives 0 rather than an error.
  EXPECT_EQ(checked.close(), 0);  // nothing held: nothing to close
  EXPECT_FALSE(unique_fd(-1));
}

// Links are listed as names, never followed; the caller's descriptor stays
// open and the same folder lists again in full.
TEST(ListFolder, NamesEveryEntryOnceAndLeavesTheDescriptorUsable) {
  Scratch scratch;
  // One of each kind of entry: plain files, a dotted name, a folder and a link to /etc; had the
  // link been followed, names from /etc would show.
  for (const char* name : {"a", "b.ers", ".hidden"}) std::ofstream(scratch.path() + "/" + name) << "x";
  fs::create_directory(scratch.path() + "/sub");
  fs::create_directory_symlink("/etc", scratch.path() + "/link");
  const unique_fd folder(::open(scratch.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Two rounds over one descriptor: the second finds the same five names only if the first left it
  // usable.
  for (int round = 0; round < 2; ++round) {
    folder_listing listing = list_folder(folder.get());
    EXPECT_TRUE(listing.complete());
    // Sorted because entries come in whatever order the kernel gives.
    std::sort(listing.names.begin(), listing.names.end());
    EXPECT_EQ(listing.names, (std::vector<std::string>{".hidden", "a", "b.ers", "link", "sub"}));
  }
  EXPECT_TRUE(isOpen(folder.get()));

  const unique_fd empty(::open((scratch.path() + "/sub").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  EXPECT_TRUE(list_folder(empty.get()).complete());
  // An empty folder gives no names at all, so "." and ".." are never listed.
  EXPECT_TRUE(list_folder(empty.get()).names.empty());
}

TEST(ListFolder, ADescriptorThatIsNoFolderIsNotOpened) {
  Scratch scratch;
  std::ofstream(scratch.path() + "/file") << "x";
  const unique_fd file(::open((scratch.path() + "/file").c_str(), O_RDONLY | O_CLOEXEC));
  const folder_listing onFile = list_folder(file.get());
  EXPECT_FALSE(onFile.opened);
  EXPECT_EQ(onFile.error, ENOTDIR);
  const folder_listing onNothing = list_folder(-1);
  EXPECT_FALSE(onNothing.opened);
  // A descriptor that is not a folder gives ENOTDIR and -1 gives EBADF; in both cases opened stays
  // false.
  EXPECT_EQ(onNothing.error, EBADF);
}

TEST(RunInChildAs, WorkAnswersWithItsCodeAndOutputWhileTheCallerKeepsItsState) {
  // An empty identity and 0ms: these runs end as returned, not timed_out, so 0ms is no immediate
  // deadline.
  const child_result done = run_in_child_as({}, [](int out) {
    const std::string text = "from the child";
    return ::write(out, text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 7 : 1;
  }, 0ms);
  EXPECT_EQ(done.how, child_result::ending::returned);
  EXPECT_EQ(done.code, 7);
  EXPECT_EQ(done.output, "from the child");
  // Code 7 is a returned result but not a success; only 0 counts, as the setenv run below shows.
  EXPECT_FALSE(done.success());
  EXPECT_EQ(done.describe(), "returned 7");

  // The child's changes stay in the child.
  EXPECT_TRUE(run_in_child_as({}, [](int) { return ::setenv("QX_FROM_CHILD", "1", 1) == 0 ? 0 : 1; }, 0ms)
                  .success());
  // The variable set in the child is absent here, so the child ran in its own copy of the process.
  EXPECT_EQ(std::getenv("QX_FROM_CHILD"), nullptr);
  // An exception in the work is a failure of the work, not of the caller.
  EXPECT_EQ(run_in_child_as({}, [](int) -> int { throw std::runtime_error("no"); }, 0ms).code, 1);
}

TEST(RunInChildAs, AChildPastItsDeadlineOrOutputLimitIsKilled) {
  const auto started = std::chrono::steady_clock::now();
  const child_result late = run_in_child_as({}, [](int) {
    ::pause();
    return 0;
  }, 200ms);
  EXPECT_EQ(late.how, child_result::ending::timed_out);
  // A loose bound: a busy machine cannot fail the test, yet a caller that waited for pause to end
  // would.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);

  const child_result chatty = run_in_child_as({}, [](int out) {
    const std::string block(4096, 'x');
    for (;;)
      if (::write(out, block.data(), block.size()) < 0) return 1;
  }, 0ms, 10000);
  // Passing the output limit ends as a SIGKILL, reported as signalled rather than timed_out.
  EXPECT_EQ(chatty.how, child_result::ending::signalled);
  EXPECT_EQ(chatty.signal, SIGKILL);
  EXPECT_GT(chatty.output.size(), 10000u);

  const child_result killed = run_in_child_as({}, [](int) {
    ::raise(SIGTERM);
    return 0;
  }, 0ms);
  EXPECT_EQ(killed.how, child_result::ending::signalled);
  EXPECT_EQ(killed.describe(), "killed by signal 15");
}

// A single-threaded caller's own work goes on while it waits: here the
// child waits for what that work sends it, and a child that never ends is
// still killed at its deadline.
TEST(RunInChildAs, TheCallersOwnWorkGoesOnWhileItWaits) {
  int go[2];
  ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
  int calls = 0;
  const child_result done = run_in_child_as(
      {},
      [&](int) {
        ::close(go[1]);
        char c = 0;
        return ::read(go[0], &c, 1) == 1 ? c : 1;
      },
      120s, 1u << 20,
      [&] {
        const char code = 5;
        // The hook writes 5 on its third call, so the child returns 5 only if the hook kept
        // running while the caller waited.
        if (++calls == 3 && ::write(go[1], &code, 1) != 1) ADD_FAILURE() << std::strerror(errno);
      });
  ::close(go[0]);
  ::close(go[1]);
  EXPECT_EQ(done.how, child_result::ending::returned) << done.describe();
  EXPECT_EQ(done.code, 5);
  EXPECT_GE(calls, 3);

  int late_calls = 0;
  const child_result late = run_in_child_as({}, [](int) {
    ::pause();
    return 0;
  }, 200ms, 1u << 20, [&] { ++late_calls; });
  EXPECT_EQ(late.how, child_result::ending::timed_out);
  EXPECT_GE(late_calls, 1);
}

// Another user's ids: taken by root for good (root cannot come back), and
// refused to anyone else before the work runs.
TEST(RunInChildAs, TheIdentityIsTakenBeforeTheWorkOrTheWorkNeverRuns) {
  if (::geteuid() == 0) {
    identity nobody;
    nobody.uid = 65534;
    nobody.gid = 65534;
    nobody.groups = std::vector<gid_t>{65534};
    const child_result as = run_in_child_as(nobody, [](int) {
      gid_t groups[4];
      const bool dropped = ::getuid() == 65534 && ::geteuid() == 65534 && ::getgid() == 65534 &&
                           ::getgroups(4, groups) == 1 && groups[0] == 65534;
      // Returns 0 only when every id and the single group are 65534 and setuid(0) is refused, so
      // root's ids cannot be taken back.
      return dropped && ::setuid(0) != 0 ? 0 : 1;
    }, 0ms);
    EXPECT_TRUE(as.success()) << as.describe();
    EXPECT_EQ(::geteuid(), 0u);
  }
  EXPECT_EQ(inChild([] {
              // A root process first gives up root, so that it has no right to take another user's
              // id.
              if (::geteuid() == 0 && ::setresuid(65534, 65534, 65534) != 0) return 9;
              identity other;
              other.uid = ::getuid() + 1;
              bool ran = false;
              const child_result refused = run_in_child_as(other, [&](int) {
                ran = true;
                return 0;
              }, 0ms);
              if (refused.how != child_result::ending::identity_refused) return 1;
              if (refused.identity.step != identity_failure::uid || refused.identity.error != EPERM) return 2;
              // rfind at position 0 checks that the description begins with this text.
              return refused.describe().rfind("could not take the identity: setting the user id failed", 0) == 0 ? 0
                                                                                                                : 3;
            }),
            0);
}

// Drops the right to raise hard limits, as root has it on some virtual
// machines; false when it cannot be dropped.
bool dropRaisingOfLimits() {
  if (::geteuid() != 0) return true;  // an ordinary process never had it
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  // The capability's 32-bit word and its bit in that word; it is cleared from effective, permitted
  // and inheritable, so it cannot be taken back.
  const unsigned word = CAP_SYS_RESOURCE / 32;
  const unsigned bit = 1u << (CAP_SYS_RESOURCE % 32);
  data[word].effective &= ~bit;
  data[word].permitted &= ~bit;
  data[word].inheritable &= ~bit;
  return ::syscall(SYS_capset, &header, data) == 0;
}

TEST(TakeCleanState, ALimitThatCannotBeRaisedBackIsReported) {
  EXPECT_EQ(inChild([] {
              if (!dropRaisingOfLimits()) return 9;
              const rlimit lowered{0, 0};
              // With no right left to raise it, a 0/0 file-size limit stays at 0/0, which
              // take_clean_state must report rather than hide.
              if (::setrlimit(RLIMIT_FSIZE, &lowered) != 0) return 8;
              const std::vector<limit_shortfall> kept = take_clean_state();
              const auto fsize = std::find_if(kept.begin(), kept.end(),
                                              [](const limit_shortfall& l) { return l.resource == RLIMIT_FSIZE; });
              if (fsize == kept.end()) return 1;
              if (fsize->kept_soft != 0 || fsize->kept_hard != 0) return 2;
              // The wanted value is unlimited for both the soft and the hard limit.
              return fsize->describe() == "RLIMIT_FSIZE stays at 0/0 (wanted unlimited/unlimited)" ? 0 : 3;
            }),
            0);
}

}  // namespace

TEST(ReplaceProcess, TheProgramOnTheDescriptorRunsWithTheGivenVectors) {
  const auto run_shell = [](std::optional<std::vector<std::string>> environment) {
    return run_in_child_as({}, [&](int out) {
      // The capture descriptor becomes standard output, and QX is set in this child's environment
      // so that an inherited environment can be told from a given one.
      if (::dup2(out, 1) != 1 || ::setenv("QX", "the caller's", 1) != 0) return 2;
      const unique_fd shell(::open("/bin/sh", O_RDONLY | O_CLOEXEC));
      try {
        // After -c the script, "zero" becomes $0 and "one" $1; head prints the first 8 bytes of
        // the command line, which are the given name "qx-named".
        replace_process(shell.get(), "qx-named",
                        {"-c", "printf '%s|%s|' \"$QX\" \"$1\"; head -c 8 /proc/$$/cmdline", "zero", "one"},
                        environment);
      } catch (const process_error&) {
        // replace_process comes back only by throwing, so 3 marks a program that could not start.
        return 3;
      }
    }, 10s);
  };
  const child_result given = run_shell(std::vector<std::string>{"QX=given", "PATH=/usr/bin:/bin"});
  EXPECT_TRUE(given.success()) << given.describe();
  EXPECT_EQ(given.output, "given|one|qx-named");
  const child_result inherited = run_shell(std::nullopt);
  EXPECT_TRUE(inherited.success()) << inherited.describe();
  EXPECT_EQ(inherited.output, "the caller's|one|qx-named");
}

TEST(ReplaceProcess, WhatCannotRunIsRaisedAndTheProcessGoesOn) {
  Scratch dir;
  const std::string plain = dir.path() + "/plain";
  std::ofstream(plain) << "not a program\n";
  ::chmod(plain.c_str(), 0644);
  const unique_fd file(::open(plain.c_str(), O_RDONLY | O_CLOEXEC));
  try {
    replace_process(file.get(), "plain", {});
    FAIL() << "returned";
  } catch (const process_error& e) {
    EXPECT_EQ(std::string(e.what()), std::string("Cannot start 'plain': ") + std::strerror(EACCES));
  }
  EXPECT_THROW(replace_process(-1, "none", {}), process_error);
}
