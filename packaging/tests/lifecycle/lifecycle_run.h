// Running the sandbox: a machine of its own (netns_sandbox/own_machine.h)
// over a scratch folder, and its status back to the test.
#ifndef PACKAGING_LIFECYCLE_RUN_H
#define PACKAGING_LIFECYCLE_RUN_H

#include "lifecycle_sandbox.h"

#include <netns_sandbox/own_machine.h>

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
  const netns_sandbox::machine_end end = netns_sandbox::run_own_machine([&] {
    sandbox box(scratch);
    const std::string problem = box.prepare();
    if (!problem.empty()) netns_sandbox::skip_machine(problem);
    body(box);
    if (::testing::Test::HasFailure()) return false;
    if (!skipped_step().empty()) netns_sandbox::skip_machine(skipped_step());
    return true;
  });
  ::rmdir(scratch.c_str());
  reason = end.reason;
  return end.skipped ? kSkipped : end.status;
}

}  // namespace lifecycle

#endif
