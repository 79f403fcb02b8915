// Test helper: stands in for a program the tools start (systemctl, the
// redirector's bootstrap, the update processor) and writes what it was
// started with to standard output, one "key value" line each, between
// "record" and "end": its arguments, ids, whole environment, folder,
// umask, ignored and blocked signals, priority and two resource limits.
// Started as the update processor's deletion run ("--user-delete"), it also
// removes the folder given after "--user-folder", as the user's answer
// "remove the data" would.
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

extern char** environ;

namespace {

std::string statusField(const char* key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(std::string(key) + ":", 0) == 0) {
      const auto value = line.find_first_not_of(" \t", std::strlen(key) + 1);
      return value == std::string::npos ? std::string() : line.substr(value);
    }
  }
  return "?";
}

std::string limit(int resource) {
  rlimit value{};
  if (getrlimit(resource, &value) != 0) return "?";
  const auto text = [](rlim_t v) { return v == RLIM_INFINITY ? std::string("unlimited") : std::to_string(v); };
  return text(value.rlim_cur) + " " + text(value.rlim_max);
}

}  // namespace

int main(int argc, char** argv) {
  std::string line = "record";
  for (int i = 1; i < argc; ++i) line += std::string(" ") + argv[i];
  std::printf("%s\n", line.c_str());
  uid_t r = 0, e = 0, s = 0;
  getresuid(&r, &e, &s);
  std::printf("uid %u %u %u\n", r, e, s);
  for (char** entry = environ; *entry != nullptr; ++entry) std::printf("env %s\n", *entry);
  char folder[4096];
  std::printf("cwd %s\n", getcwd(folder, sizeof folder) != nullptr ? folder : "?");
  std::printf("umask %s\n", statusField("Umask").c_str());
  std::printf("sigign %s\n", statusField("SigIgn").c_str());
  std::printf("sigblk %s\n", statusField("SigBlk").c_str());
  errno = 0;
  std::printf("nice %d\n", getpriority(PRIO_PROCESS, 0));
  std::printf("nofile %s\n", limit(RLIMIT_NOFILE).c_str());
  std::printf("cpu %s\n", limit(RLIMIT_CPU).c_str());
  std::printf("end\n");
  std::fflush(stdout);
  bool deletion = false;
  for (int i = 1; i < argc; ++i) deletion = deletion || std::strcmp(argv[i], "--user-delete") == 0;
  for (int i = 1; deletion && i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--user-folder") == 0) {
      std::error_code ignored;
      std::filesystem::remove_all(argv[i + 1], ignored);
    }
  }
  return 0;
}
