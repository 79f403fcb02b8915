// Running a life-cycle test's body inside the sandbox.
#pragma once

#include "lifecycle_support.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace lifecycle {

// Runs body as process 1 of the sandbox; the test fails when the sandbox
// reports a failure, and is skipped when it cannot be made.
inline void in_sandbox(const std::function<void(sandbox&)>& body) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make namespaces and install";
  std::string reason;
  const int status = run_in_sandbox(body, reason);
  if (status == kSkipped) GTEST_SKIP() << reason;
  EXPECT_EQ(status, 0) << "the sandbox reported failures (see above)";
}

}  // namespace lifecycle
