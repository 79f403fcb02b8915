// The arguments a child program receives.
#include "process/child-arguments.h"

namespace sw_update {
namespace internal {

namespace {

const std::size_t max_child_arguments = 48;

} // namespace

std::vector<std::string> child_arguments(const std::vector<std::string>& arguments)
{
    if (arguments.size() <= max_child_arguments)
        return arguments;
    return std::vector<std::string>(arguments.begin(), arguments.begin() + max_child_arguments);
}

} // namespace internal
} // namespace sw_update
