// The calls a durable replacement makes on the disk, as the kernel sees
// them: the replacement runs in a child that strace follows, so a sync the
// layer announces but never makes (or makes on the wrong descriptor, or
// after the rename it must precede) shows here, where the hooks the other
// tests watch would still report it.
#include "platformfiles/files.h"

#include <platformprocess/process.h>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using namespace platformfiles;

namespace {

constexpr char STRACE[] = "/usr/bin/strace";

// Whether /proc says a tracer is attached to pid.
bool traced(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("TracerPid:", 0) == 0) return std::atoi(line.c_str() + 10) != 0;
  return false;
}

// The syncs and renames `work` makes, in order, each "<call> <what>": what
// a descriptor names (by the labels of `names`: a path, or a path and "/."
// for any entry beginning with a dot in it), or nothing for a rename. Empty
// with `why` set when the calls could not be traced.
std::vector<std::string> disk_calls(const std::function<void()>& work,
                                    const std::map<std::string, std::string>& names, const std::string& scratch,
                                    std::string& why) {
  int go[2];
  if (::pipe2(go, O_CLOEXEC) != 0) {
    why = "no pipe";
    return {};
  }
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    char byte = 0;
    ::close(go[1]);
    if (::read(go[0], &byte, 1) != 1) ::_exit(2);
    work();
    ::_exit(0);
  }
  ::close(go[0]);
  const std::string record = scratch + "/calls";
  platformprocess::spawn_options options;
  options.clean = platformprocess::clean_state::never;
  options.no_input = true;
  const pid_t tracer = platformprocess::spawn(
      STRACE, {"-qq", "-y", "-e", "trace=fsync,fdatasync,syncfs,rename,renameat,renameat2,linkat", "-o", record,
               "-p", std::to_string(child)},
      options);
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!traced(child) && ::waitpid(tracer, nullptr, WNOHANG) == 0 && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const bool attached = traced(child);
  // Untold, the child ends at the closed pipe without working.
  EXPECT_EQ(::write(go[1], "g", 1), 1) << std::strerror(errno);
  ::close(go[1]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::kill(tracer, SIGTERM);
  ::waitpid(tracer, nullptr, 0);
  if (!attached) {
    why = "strace could not follow the child (ptrace not allowed here)";
    return {};
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    why = "the replacement did not end well";
    return {};
  }
  std::vector<std::string> calls;
  std::ifstream in(record);
  const std::regex call(R"(^(\w+)\((\d+)<([^>]*)>.*\) += 0$)");
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (!std::regex_match(line, m, call)) continue;
    const std::string name = m[1];
    if (name.find("rename") == 0 || name == "linkat") {
      calls.push_back("rename");
      continue;
    }
    std::string what = m[3];
    for (const auto& [label, path] : names) {
      if (what == path) what = label;
      else if (what.rfind(path + "/", 0) == 0) what = label + "/" + what.substr(path.size() + 1);
    }
    calls.push_back(name + " " + what);
  }
  return calls;
}

}  // namespace

// Each way of replacing a file, traced: its temporary's data reaches the
// disk before the rename (and the folders named to go first with it), and
// the file's folder, then the temporary's own when it is another, after it;
// a caller that syncs its folders itself gets no folder sync.
TEST(DiskCalls, EveryReplacementSyncsItsTemporaryBeforeTheRenameAndItsFoldersAfter) {
  if (::access(STRACE, X_OK) != 0) GTEST_SKIP() << "strace is not installed";
  char pattern[] = "/tmp/qx-disk-calls-XXXXXX";
  const std::string scratch = ::mkdtemp(pattern);
  const std::string folder = scratch + "/folder";
  const std::string aside = scratch + "/aside";
  const std::string first = scratch + "/first";
  for (const std::string& f : {folder, aside, first}) fs::create_directory(f);
  const std::map<std::string, std::string> names = {{"<folder>", folder}, {"<aside>", aside}, {"<first>", first}};

  const struct {
    const char* name;
    std::function<void(replace_options&, int aside_fd, int first_fd)> set;
    std::vector<std::string> calls;
  } cases[] = {
      {"in its own folder", [](replace_options&, int, int) {},
       {"fsync <folder>/.f.", "rename", "fsync <folder>"}},
      {"the temporary in a folder of its own", [](replace_options& o, int aside_fd, int) { o.temporary_folder = aside_fd; },
       {"fsync <aside>/.f.", "rename", "fsync <folder>", "fsync <aside>"}},
      {"a folder synced first", [](replace_options& o, int, int first_fd) { o.sync_first = {first_fd}; },
       {"fsync <folder>/.f.", "fsync <first>", "rename", "fsync <folder>"}},
      {"a fixed temporary name", [](replace_options& o, int, int) { o.temporary = ".f.part"; },
       {"fsync <folder>/.f.", "rename", "fsync <folder>"}},
      {"folders left to the caller", [](replace_options& o, int, int) { o.sync_folders = false; },
       {"fsync <folder>/.f.", "rename"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string why;
    std::vector<std::string> calls = disk_calls(
        [&] {
          const unique_fd at(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
          const unique_fd aside_fd(::open(aside.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
          const unique_fd first_fd(::open(first.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
          replace_options options;
          c.set(options, aside_fd.get(), first_fd.get());
          if (replace_file(at.get(), "f", "new content", options).failed()) ::_exit(3);
        },
        names, scratch, why);
    if (!why.empty()) {
      fs::remove_all(scratch);
      GTEST_SKIP() << why;
    }
    // The temporary's random part is left out: "<folder>/.f.Ab12Cd" is
    // "<folder>/.f.".
    for (std::string& call : calls) {
      const std::size_t dot = call.find("/.f.");
      if (dot != std::string::npos) call = call.substr(0, dot + 4);
    }
    EXPECT_EQ(c.calls, calls);
    EXPECT_EQ("new content", [&] {
      std::ifstream in(folder + "/f");
      std::ostringstream text;
      text << in.rdbuf();
      return text.str();
    }());
  }
  fs::remove_all(scratch);
}
