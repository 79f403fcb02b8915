// Running the sandbox: process 1 of new PID, mount and network namespaces
// over a scratch folder, and its status back to the test.
#ifndef PACKAGING_LIFECYCLE_RUN_H
#define PACKAGING_LIFECYCLE_RUN_H

#include "lifecycle_sandbox.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

namespace lifecycle {

using namespace std::chrono_literals;

// The sandbox could not be made, or a step could not run: the test is
// skipped.
constexpr int kSkipped = 77;

// Why a step of the sandbox's body could not run here (no netfilter, for
// one): the body goes on with its other steps, and the test is reported
// skipped with this reason once it has ended, unless a check failed.
inline std::string& skipped_step() {
  static std::string why;
  return why;
}

// Forks process 1 of new PID, mount and network namespaces, runs body in
// it and returns its status: 0 when nothing failed, kSkipped with the
// reason when the sandbox could not be made or a step could not run.
inline int run_in_sandbox(const std::function<void(sandbox&)>& body, std::string& reason) {
  char pattern[] = "/tmp/quorlix-lifecycle-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) {
    reason = "no scratch folder";
    return kSkipped;
  }
  const std::string scratch = pattern;
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return 1;
  std::fflush(nullptr);
  const pid_t outer = ::fork();
  if (outer == 0) {
    ::close(report[0]);
    if (::unshare(CLONE_NEWPID | CLONE_NEWNS | CLONE_NEWNET) != 0) {
      const std::string text = std::string("cannot make namespaces: ") + std::strerror(errno);
      // The text only words the skip: the exit status alone skips the test.
      if (::write(report[1], text.data(), text.size()) < 0) {
      }
      ::_exit(kSkipped);
    }
    const pid_t first = ::fork();
    if (first == 0) {
      sandbox box(scratch);
      const std::string problem = box.prepare();
      if (!problem.empty()) {
        // As above: the text only words the skip.
        if (::write(report[1], problem.data(), problem.size()) < 0) {
        }
        ::_exit(kSkipped);
      }
      body(box);
      std::fflush(nullptr);
      if (::testing::Test::HasFailure()) ::_exit(1);
      if (skipped_step().empty()) ::_exit(0);
      // As above: the text only words the skip.
      if (::write(report[1], skipped_step().data(), skipped_step().size()) < 0) {
      }
      ::_exit(kSkipped);
    }
    ::close(report[1]);
    int status = 0;
    ::waitpid(first, &status, 0);
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 2);
  }
  ::close(report[1]);
  char buffer[512];
  ssize_t n;
  while ((n = ::read(report[0], buffer, sizeof buffer)) > 0) reason.append(buffer, static_cast<std::size_t>(n));
  ::close(report[0]);
  int status = 0;
  ::waitpid(outer, &status, 0);
  ::rmdir(scratch.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : 2;
}

}  // namespace lifecycle

#endif
