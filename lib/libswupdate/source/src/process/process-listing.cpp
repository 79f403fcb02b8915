// Building of child argument vectors.
#include "process/process-listing.h"


namespace sw_update {
namespace internal {

namespace {

const std::size_t max_child_arguments = 48;

} // namespace

// The returned pointers point into the buffers of program and arguments, so both must stay alive
// and unchanged while the vector is in use.
std::vector<char*> child_argument_vector(const std::string& program,
                                         const std::vector<std::string>& arguments)
{
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    // Arguments past the 48th are dropped: 50 arguments give the program path, 48 arguments and
    // the closing null, 50 entries in all.
    for (std::size_t i = 0; i < arguments.size() && i < max_child_arguments; ++i)
        argv.push_back(const_cast<char*>(arguments[i].c_str()));
    argv.push_back(nullptr);
    return argv;
}

} // namespace internal
} // namespace sw_update
