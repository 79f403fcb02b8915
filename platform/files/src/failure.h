// Building a file_failure, for the layer's own sources.
#pragma once

#include "platformfiles/files.h"

namespace platformfiles {

inline file_failure failure_of(file_failure::step_t step, const std::string& name, int error = 0) {
  file_failure failure;
  failure.step = step;
  failure.error = error;
  failure.name = name;
  return failure;
}

}  // namespace platformfiles
