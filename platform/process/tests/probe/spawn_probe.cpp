// Test helper: starts argv[1] with the rest as its arguments through
// spawn's defaults and prints what the child wrote. Installed set-user-id
// root by the tests, it shows what a root child of a raised program gets.
#include "platformprocess/process.h"

#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::vector<std::string> arguments(argv + 2, argv + argc);
  platformprocess::spawn_options options;
  options.capture_output = true;
  try {
    const platformprocess::exit_status status = platformprocess::run(argv[1], arguments, options);
    std::fwrite(status.output.data(), 1, status.output.size(), stdout);
    std::printf("raised=%d\n", platformprocess::started_with_raised_rights() ? 1 : 0);
    return status.success() ? 0 : 1;
  } catch (const platformprocess::process_error& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 3;
  }
}
