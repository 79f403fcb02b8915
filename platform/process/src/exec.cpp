// Building exec's vectors, and replacing this process with a program open
// on a descriptor.
#include "exec_vectors.h"

#include "platformprocess/process.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

// The process's own environment, passed to fexecve when the caller gives none.
extern char** environ;

namespace platformprocess {

std::vector<char*> argument_vector(const std::string& argv0, const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  // Room for argv0 and the closing null besides the arguments.
  argv.reserve(arguments.size() + 2);
  argv.push_back(const_cast<char*>(argv0.c_str()));
  for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

std::vector<char*> environment_vector(const std::vector<std::string>& entries) {
  std::vector<char*> envp;
  envp.reserve(entries.size() + 1);
  for (const std::string& e : entries) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  return envp;
}

// fexecve returns only when it fails, so the throw below runs only then, with fexecve's errno.
void replace_process(int program, const std::string& argv0, const std::vector<std::string>& arguments,
                     const std::optional<std::vector<std::string>>& environment) {
  const std::vector<char*> argv = argument_vector(argv0, arguments);
  // With no environment given, envp stays empty and unused, and `environ` goes to the program
  // instead.
  const std::vector<char*> envp = environment ? environment_vector(*environment) : std::vector<char*>();
  ::fexecve(program, argv.data(), environment ? envp.data() : environ);
  throw process_error("Cannot start '" + argv0 + "': " + std::strerror(errno));
}

}  // namespace platformprocess
