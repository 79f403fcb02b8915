// The namespaces, mounts and test users of the sandbox, and the helpers the
// bodies use.
#include "sandbox.h"

#include <netns_sandbox/own_machine.h>
#include <quorlix/build_config.h>

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

namespace installed {

namespace {

// The administrators' group of the sandbox's /etc/group.
constexpr gid_t kAdminGroupId = 65599;

// Each failed mount skips the test through Sandbox::skip, which does not return, so no later step
// of the layout runs on a half-made mount. A null type (bind or propagation mounts) names the
// source in the message instead, and empty options pass no data to mount.
void mountOrSkip(Sandbox& sandbox, const std::string& source, const std::string& target, const char* type,
                 unsigned long flags, const std::string& options) {
  if (::mount(source.c_str(), target.c_str(), type, flags, options.empty() ? nullptr : options.c_str()) != 0) {
    sandbox.skip("cannot mount " + std::string(type != nullptr ? type : source) + " on " + target + ": " +
                 std::strerror(errno));
  }
}

}  // namespace

// When mkdtemp fails, scratch_ stays empty and the constructor stops there; run() then fails its
// assertion and the destructor removes nothing.
Sandbox::Sandbox() {
  char pattern[] = "/tmp/qx-desktop-installed-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return;
  scratch_ = pattern;
  // Other users reach their homes and the log folder through it.
  ::chmod(scratch_.c_str(), 0755);
  rootHome_ = scratch_ + "/root";
  fs::create_directories(rootHome_);
  fs::create_directories(scratch_ + "/log");
  ::chmod((scratch_ + "/log").c_str(), 01777);
  const char* names[] = {"qxa", "qxb", "qxc"};
  // Gives qxa uid and gid 65501, qxb 65502 and qxc 65503, each with a home under scratch_/home
  // that is owned by the creating user until layOut chowns it.
  for (uid_t i = 0; i < 3; ++i) {
    TestUser user{names[i], 65501 + i, 65501 + i, scratch_ + "/home/" + names[i], {}};
    fs::create_directories(user.home);
    users_.push_back(user);
  }
  // The first user administers the machine (the administrators' group);
  // the others are ordinary users.
  users_[0].groups = {kAdminGroupId};
}

Sandbox::~Sandbox() {
  if (scratch_.empty()) return;
  // The error_code overload keeps remove_all from throwing out of a destructor when something
  // cannot be removed.
  std::error_code ignored;
  fs::remove_all(scratch_, ignored);
}

std::string Sandbox::unavailable() {
  if (::geteuid() != 0) return "needs root: the sandbox is made of namespaces and mounts";
  return netns_sandbox::own_machine_unavailable();
}

void Sandbox::skip(const std::string& why) { netns_sandbox::skip_machine(why); }

// layOut runs inside the machine's callback, before the body, so every mount lands in the new
// namespaces and not on the host. The callback's result tells whether the body recorded no
// assertion failure, and a skip made inside reaches the outer test as GTEST_SKIP.
void Sandbox::run(const std::function<void()>& body) {
  ASSERT_FALSE(scratch_.empty());
  const netns_sandbox::machine_end end = netns_sandbox::run_own_machine([&] {
    layOut();
    body();
    return !::testing::Test::HasFailure();
  });
  if (end.skipped) GTEST_SKIP() << end.reason;
  EXPECT_EQ(end.status, 0) << "the test body in the sandbox failed (see above)";
}

void Sandbox::layOut() {
  // Marks all mounts recursively private first, so the tmpfs and overlay mounts below do not
  // propagate back to the host's mount namespace.
  mountOrSkip(*this, "", "/", nullptr, MS_REC | MS_PRIVATE, "");
  mountOrSkip(*this, "proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, "");

  // The installation folder: a tmpfs of its own (set-user-id bits count
  // there), on the folder itself or, when there is none, on its parent.
  const fs::path install = quorlix::build::install_folder;
  // If the installation folder does not exist yet, the tmpfs goes on its parent and the folder is
  // made inside it on the next lines.
  const fs::path where = fs::is_directory(install) ? install : install.parent_path();
  // Refuses "/" because a tmpfs there would hide the whole file system the body needs.
  if (!fs::is_directory(where) || where == "/") {
    skip("neither the installation folder " + install.string() + " nor its parent is a folder to mount on");
  }
  mountOrSkip(*this, "tmpfs", where, "tmpfs", 0, "mode=0755");
  fs::create_directories(install);
  mountOrSkip(*this, "tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755");

  // /etc through an overlay whose writes stay in a tmpfs of the sandbox.
  const std::string layer = scratch_ + "/etc-layer";
  fs::create_directories(layer);
  // Overlayfs needs its upper and work folders on one file system; putting both in this tmpfs also
  // keeps every write to /etc in memory.
  mountOrSkip(*this, "tmpfs", layer, "tmpfs", 0, "mode=0700");
  fs::create_directories(layer + "/upper");
  fs::create_directories(layer + "/work");
  mountOrSkip(*this, "overlay", "/etc", "overlay", 0,
              "lowerdir=/etc,upperdir=" + layer + "/upper,workdir=" + layer + "/work");
  // Gives lines such as "qxa:x:65501:65501:qxa:<scratch>/home/qxa:/bin/sh", one for root and one
  // for each test user.
  std::string passwd = "root:x:0:0:root:" + rootHome_ + ":/bin/sh\n";
  std::string group = "root:x:0:\n";
  for (const TestUser& user : users_) {
    passwd += user.name + ":x:" + std::to_string(user.uid) + ":" + std::to_string(user.gid) + ":" + user.name +
              ":" + user.home + ":/bin/sh\n";
    group += user.name + ":x:" + std::to_string(user.gid) + ":\n";
  }
  // Only the first user is listed as a member of the administrators' group (gid 65599), matching
  // users_[0].groups.
  group += std::string(quorlix::build::admin_group) + ":x:" + std::to_string(kAdminGroupId) + ":" + users_[0].name +
           "\n";
  writeFile("/etc/passwd", passwd);
  writeFile("/etc/group", group);
  fs::create_directories("/etc/systemd/system");
  fs::create_directories("/etc/ppp");

  // Given here, where the body runs as root, not when the sandbox object is
  // made (the test may yet be skipped for want of root). Open as homes were
  // made for years: whether the user folder is private must not depend on
  // the home being closed.
  for (const TestUser& user : users_) {
    // Done here because chown needs the root that the body has; the constructor ran before the
    // test knew whether root is available.
    ASSERT_EQ(::chown(user.home.c_str(), user.uid, user.gid), 0) << user.home << ": " << std::strerror(errno);
    ::chmod(user.home.c_str(), 0755);
  }
}

void Sandbox::place(const std::string& path, const std::string& program) {
  // The counter is shared by all calls, so each copy and layer gets its own name: the second call
  // makes placed-2 and, when needed, layer-2.
  static int placed = 0;
  const std::string copy = scratch_ + "/etc-layer/placed-" + std::to_string(++placed);
  fs::copy_file(program, copy, fs::copy_options::overwrite_existing);
  ::chmod(copy.c_str(), 0755);
  if (fs::exists(path)) {
    // An existing file is covered by a bind mount of the copy, leaving the real file untouched
    // under it.
    mountOrSkip(*this, copy, path, nullptr, MS_BIND, "");
    return;
  }
  const std::string folder = fs::path(path).parent_path().string();
  // The layer sits inside the etc-layer tmpfs, so its upper and work folders share one file system
  // as overlayfs requires.
  const std::string layer = scratch_ + "/etc-layer/layer-" + std::to_string(placed);
  fs::create_directories(layer + "/upper");
  fs::create_directories(layer + "/work");
  mountOrSkip(*this, "overlay", folder, "overlay", 0,
              "lowerdir=" + folder + ",upperdir=" + layer + "/upper,workdir=" + layer + "/work");
  // Copied after the overlay is mounted, so the new file is written into the layer's upper folder
  // and not into the real folder.
  fs::copy_file(copy, path, fs::copy_options::overwrite_existing);
  ::chmod(path.c_str(), 0755);
}

pid_t launch(const Launch& how) {
  const auto openOutput = [](const std::string& path) {
    return ::open(path.empty() ? "/dev/null" : path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  };
  // Opened before fork so the parent can close them afterwards; O_CLOEXEC is cleared on the
  // child's 1 and 2 by dup2, so only these copies survive execve.
  const int output = openOutput(how.output);
  const int errors = openOutput(how.errors);
  std::vector<std::string> argvText = {how.program};
  argvText.insert(argvText.end(), how.arguments.begin(), how.arguments.end());
  std::vector<char*> argv;
  // The char pointers point into argvText and environmentText, which stay unchanged until execve,
  // so the pointers stay valid.
  for (auto& word : argvText) argv.push_back(word.data());
  argv.push_back(nullptr);
  std::vector<std::string> environmentText = how.environment;
  std::vector<char*> environment;
  for (auto& entry : environmentText) environment.push_back(entry.data());
  environment.push_back(nullptr);

  std::vector<gid_t> groups;
  if (how.as) {
    groups.push_back(how.as->gid);
    groups.insert(groups.end(), how.as->groups.begin(), how.as->groups.end());
  }

  // A failed fork returns -1 to the caller. In the child, exit codes 121 to 124 and 127 tell which
  // step failed before the program started.
  const pid_t child = ::fork();
  if (child == 0) {
    sigset_t none;
    // A forked child keeps the parent's signal mask and execve keeps it too, so it is emptied here
    // and the program starts with nothing blocked.
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // setsid comes first because TIOCSCTTY takes a terminal only for a session leader that has no
    // controlling terminal.
    if (how.terminal >= 0 && (::setsid() < 0 || ::ioctl(how.terminal, TIOCSCTTY, 0) != 0)) ::_exit(121);
    const int input = ::open("/dev/null", O_RDONLY);
    if (input < 0 || ::dup2(input, 0) < 0 || ::dup2(output, 1) < 0 || ::dup2(errors, 2) < 0) ::_exit(122);
    if (how.as) {
      // The group calls come before setuid, since after giving up root they would be refused.
      if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(how.as->gid) != 0 ||
          ::setuid(how.as->uid) != 0)
        ::_exit(123);
    }
    ::umask(how.umask);
    if (::chdir(how.folder.c_str()) != 0) ::_exit(124);
    // Runs after the ids are dropped, so what it changes (limits, signals, priority) is set as the
    // target user and not as root.
    if (how.prepare) how.prepare();
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    ::execve(how.program.c_str(), argv.data(), environment.data());
    ::_exit(127);
  }
  ::close(output);
  ::close(errors);
  return child;
}

int waitExit(pid_t child, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  for (;;) {
    // WNOHANG polling every 10 ms allows a deadline; EINTR is retried, and any other waitpid error
    // gives -1 at once.
    const pid_t got = ::waitpid(child, &status, WNOHANG);
    if (got == child) return status;
    if (got < 0 && errno != EINTR) return -1;
    if (std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, &status, 0);
  return -1;
}

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

bool gone(pid_t pid) {
  const std::string state = statusField(pid, "State");
  // An empty state means there is no /proc entry (already reaped or never there); Z (zombie) and X
  // (dead) count as gone too.
  return state.empty() || state[0] == 'Z' || state[0] == 'X';
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  // A missing or unreadable file yields an empty string, which statusField and gone treat as
  // "nothing there".
  text << in.rdbuf();
  return text.str();
}

void writeFile(const std::string& path, const std::string& text, mode_t mode) {
  fs::create_directories(fs::path(path).parent_path());
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
  }
  ::chmod(path.c_str(), mode);
}

std::string statusField(pid_t pid, const std::string& key) {
  std::istringstream in(readFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);) {
    // Matches only "key:" at the start of a line, so "Sig" does not pick up "SigIgn:";
    // "Umask:\t0022" gives "0022".
    if (line.rfind(key + ":", 0) == 0) {
      const auto value = line.find_first_not_of(" \t", key.size() + 1);
      return value == std::string::npos ? std::string() : line.substr(value);
    }
  }
  return {};
}

std::vector<std::vector<std::string>> records(const std::string& text) {
  std::vector<std::vector<std::string>> found;
  std::istringstream in(text);
  bool inside = false;
  for (std::string line; std::getline(in, line);) {
    // Either "record" or "record <words>" opens a block; lines outside blocks are dropped, a block
    // left without "end" runs on to the end of the text, and a new "record" inside a block starts
    // another one.
    if (line == "record" || line.rfind("record ", 0) == 0) {
      found.emplace_back();
      inside = true;
    }
    if (!inside) continue;
    found.back().push_back(line);
    if (line == "end") inside = false;
  }
  return found;
}

std::vector<std::string> recorded(const std::vector<std::string>& record, const std::string& key) {
  std::vector<std::string> values;
  for (const std::string& line : record) {
    // The key must be followed by a space, so "uid 0 0 0" gives "0 0 0" for key "uid" while "uidx
    // ..." is not taken; every match is kept, in order.
    if (line.rfind(key + " ", 0) == 0) values.push_back(line.substr(key.size() + 1));
  }
  return values;
}

}  // namespace installed
