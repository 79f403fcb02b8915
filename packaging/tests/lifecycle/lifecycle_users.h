// The sandbox's users and waiting for what they start: an account, the
// environment and identity a user's program runs with, and the wait for a
// condition (never a fixed time).
#ifndef PACKAGING_LIFECYCLE_USERS_H
#define PACKAGING_LIFECYCLE_USERS_H

#include <platformprocess/process.h>

#include <fcntl.h>
#include <sys/types.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace lifecycle {

using namespace std::chrono_literals;

struct account {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
  std::string home;
};

inline std::vector<std::string> user_environment(const account& a) {
  std::vector<std::string> out = {"HOME=" + a.home,         "USER=" + a.name, "LOGNAME=" + a.name,
                                  "PATH=/usr/local/bin:/usr/bin:/bin", "LANG=C", "XDG_RUNTIME_DIR=" + a.home,
                                  "QT_QPA_PLATFORM=offscreen"};
  // The checked build's programs keep the sanitizer settings the test runs with.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"})
    if (const char* value = std::getenv(name)) out.push_back(std::string(name) + "=" + value);
  return out;
}

inline platformprocess::spawn_options as_user(const account& a, const std::string& output) {
  platformprocess::spawn_options o;
  o.as.uid = a.uid;
  o.as.gid = a.gid;
  o.as.groups = a.groups;
  o.environment = user_environment(a);
  o.working_directory = a.home;
  o.no_input = true;
  o.clean = platformprocess::clean_state::never;
  if (!output.empty()) {
    o.output_fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  }
  return o;
}

inline bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

}  // namespace lifecycle

#endif
