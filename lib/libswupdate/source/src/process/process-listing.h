// Building the argument vector of a child program.
#ifndef SWUPDATE_PROCESS_LISTING_H
#define SWUPDATE_PROCESS_LISTING_H

#include <string>
#include <vector>

namespace sw_update {
namespace internal {

// Argument vector of a child: the program path, then at most 48 arguments,
// then the closing null entry. The pointers refer to the given texts.
std::vector<char*> child_argument_vector(const std::string& program,
                                         const std::vector<std::string>& arguments);

} // namespace internal
} // namespace sw_update

#endif
