// The argument and environment vectors exec takes, built in one place for
// every start of a program (spawn, replace_process).
#pragma once

#include <string>
#include <vector>

namespace platformprocess {

// argv0, then the arguments, then a null. The pointers lead into the
// given strings (exec never writes through them): the strings must outlive
// the vector.
std::vector<char*> argument_vector(const std::string& argv0, const std::vector<std::string>& arguments);

// The entries ("NAME=value"), then a null; pointers as for argument_vector.
std::vector<char*> environment_vector(const std::vector<std::string>& entries);

}  // namespace platformprocess
