// What the bootstrap's tests share: scratch folders, users' homes and
// files, and waiting for a condition.
#pragma once

#include <redirbootstrap/bootstrap.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>

namespace bootstrap_test {

using namespace std::chrono_literals;

constexpr uid_t kUser = 64101;
constexpr uid_t kOther = 64102;

struct temp_folder {
  temp_folder() {
    char pattern[] = "/tmp/quorlix-bootstrap-XXXXXX";
    path = ::mkdtemp(pattern);
    ::chmod(path.c_str(), 0755);
  }
  ~temp_folder() {
    ::nftw(path.c_str(), [](const char* p, const struct stat*, int, FTW*) { return ::remove(p); }, 16,
           FTW_DEPTH | FTW_PHYS);
  }
  std::string path;
};

inline std::string read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write(const std::string& path, const std::string& text, uid_t owner, mode_t mode = 0600) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  ASSERT_EQ(::chown(path.c_str(), owner, owner), 0) << path << ": " << std::strerror(errno);
  ::chmod(path.c_str(), mode);
}

// Waits for a condition; the limit only ends a test that would otherwise
// hang, far above what a loaded machine takes.
inline bool wait_for(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 90s) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

inline int count(const std::string& text, const std::string& part) {
  int n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class AsRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: reads as other users and writes root-only copies";
  }
};

// A home folder of the test user with a user folder.
struct home {
  explicit home(const temp_folder& t, uid_t uid = kUser) : path(t.path + "/home-" + std::to_string(uid)) {
    // A constructor cannot assert: a failed call throws, which fails the
    // test as well.
    ::mkdir(path.c_str(), 0755);
    if (::chown(path.c_str(), uid, uid) != 0) throw std::system_error(errno, std::generic_category(), "chown " + path);
    folder = path + "/.quorlix";
    ::mkdir(folder.c_str(), 0700);
    if (::chown(folder.c_str(), uid, uid) != 0)
      throw std::system_error(errno, std::generic_category(), "chown " + folder);
  }
  redirbootstrap::account user(uid_t uid = kUser) const { return {"user" + std::to_string(uid), uid, uid, path}; }
  std::string path, folder;
};

}  // namespace bootstrap_test
