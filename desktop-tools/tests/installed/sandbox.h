// A machine of its own for the real launcher and uninstaller: the test body
// runs as process 1 of new process-id, mount and network namespaces, where
//  - /proc lists only the sandbox's processes (so stopping programs by name
//    reaches nobody else's),
//  - the installation folder and /run are empty tmpfs folders (the test lays
//    out what it needs; set-user-id programs work there),
//  - /etc is an overlay whose changes stay in the sandbox, with a password
//    and group database of root and three test users,
//  - the firewall is the namespace's own, empty.
// Homes, logs and reports live in a scratch folder on the real file system.
// The body checks with the usual assertions; its failures fail the test.
#pragma once

#include <gtest/gtest.h>
#include <quorlix/build_config.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace installed {

struct TestUser {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
  std::string home;
  std::vector<gid_t> groups;  // supplementary groups beside gid
};

// How launch() starts a program.
struct Launch {
  std::string program;
  std::vector<std::string> arguments;
  std::vector<std::string> environment;  // the whole environment
  std::optional<TestUser> as;            // the user's ids and only its group; none: root
  mode_t umask = 022;
  std::string folder = "/";
  std::string output;                  // file for standard output; empty: /dev/null
  std::string errors;                  // file for standard error; empty: /dev/null
  int terminal = -1;                   // a pseudo-terminal's side that becomes its controlling terminal
  std::function<void()> prepare;       // runs in the child last, after the ids are taken
};

class Sandbox {
 public:
  Sandbox();
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  // Why no sandbox can be made here (not root, namespaces refused); empty
  // when one can.
  static std::string unavailable();

  // Runs `body` in the sandbox and waits for it; the test fails when the
  // body had a failure, and is skipped when the body called skip().
  void run(const std::function<void()>& body);
  // Ends the body: the test is skipped with this reason.
  [[noreturn]] void skip(const std::string& why);
  // In the body: puts a copy of `program` at `path` (mode 0755), bound over
  // the file there or, where there is none, in an overlay over its folder.
  void place(const std::string& path, const std::string& program);

  const std::string& scratch() const { return scratch_; }
  const TestUser& user(std::size_t index) const { return users_.at(index); }
  const std::vector<TestUser>& users() const { return users_; }
  const std::string& rootHome() const { return rootHome_; }

 private:
  void layOut();

  std::string scratch_;
  std::string rootHome_;
  std::vector<TestUser> users_;
};

// A test of programs installed in a sandbox: skipped where none can be made.
class SandboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = Sandbox::unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
  }
  std::string install() const { return quorlix::build::install_folder; }
  std::string log(const std::string& name) const { return sandbox_.scratch() + "/log/" + name; }

  Sandbox sandbox_;
};

// Starts a program as Launch says; the pid, or -1.
pid_t launch(const Launch& how);
// Waits up to `limit` for the child to end; its raw wait status, or -1 when
// it did not end in time (it is then killed).
int waitExit(pid_t child, std::chrono::milliseconds limit = std::chrono::seconds(120));
// Polls `condition` every 10 ms up to `limit`.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(60));
// Reaps every ended child (process 1 inherits the orphans); then whether
// `pid` is gone.
bool gone(pid_t pid);

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& text, mode_t mode = 0644);
// A field ("Umask", "SigIgn", ...) of /proc/<pid>/status.
std::string statusField(pid_t pid, const std::string& key);
// The "record ... end" blocks the state recorder wrote into `text`, each as
// its lines.
std::vector<std::vector<std::string>> records(const std::string& text);
// The lines of one record that start with `key` + " ", without the key.
std::vector<std::string> recorded(const std::vector<std::string>& record, const std::string& key);

}  // namespace installed
