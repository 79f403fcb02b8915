// The arguments a child program receives.
#ifndef SWUPDATE_CHILD_ARGUMENTS_H
#define SWUPDATE_CHILD_ARGUMENTS_H

#include <string>
#include <vector>

namespace sw_update {
namespace internal {

// At most the first 48 arguments reach a child; further ones are dropped.
std::vector<std::string> child_arguments(const std::vector<std::string>& arguments);

} // namespace internal
} // namespace sw_update

#endif
