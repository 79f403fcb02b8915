// A caller that slows itself down in every way the kernel keeps across
// exec (idle scheduling at the lowest priority, one CPU, idle I/O, killed
// first when memory runs short, a long timer slack, no huge pages, its
// real, virtual and profiling timers armed) hands none of it to a clean
// child or to a process that takes the clean state.
#include "platformprocess/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/ioprio.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

using namespace platformprocess;

namespace {

std::string first_line(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

std::string status_field(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key + ":", 0) == 0) return line.substr(line.find_first_not_of(" \t", key.size() + 1));
  return "?";
}

// How process pid is paced, one setting a line, as the kernel reports it.
std::string pace_of(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  sched_getaffinity(pid, sizeof cpus, &cpus);
  errno = 0;
  const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(pid));
  std::ostringstream out;
  out << "policy " << sched_getscheduler(pid) << "\n"
      << "nice " << nice << "\n"
      << "cpus " << CPU_COUNT(&cpus) << "\n"
      << "io " << syscall(SYS_ioprio_get, IOPRIO_WHO_PROCESS, pid) << "\n"
      << "oom " << first_line(proc + "/oom_score_adj") << "\n"
      << "slack " << first_line(proc + "/timerslack_ns") << "\n"
      << "huge pages " << status_field(pid, "THP_enabled") << "\n";
  return out.str();
}

// Everything a caller can set to slow itself down; 0 when all of it took.
int slow_down() {
  cpu_set_t one;
  CPU_ZERO(&one);
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return 1;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &allowed)) {
      CPU_SET(cpu, &one);
      break;
    }
  const sched_param none{};
  const itimerval in_an_hour{{0, 0}, {3600, 0}};
  std::ofstream oom("/proc/self/oom_score_adj");
  oom << "1000" << std::flush;
  if (!oom || setpriority(PRIO_PROCESS, 0, 19) != 0 || sched_setscheduler(0, SCHED_IDLE, &none) != 0 ||
      sched_setaffinity(0, sizeof one, &one) != 0 ||
      syscall(SYS_ioprio_set, IOPRIO_WHO_PROCESS, 0, IOPRIO_PRIO_VALUE(IOPRIO_CLASS_IDLE, 7)) != 0 ||
      prctl(PR_SET_TIMERSLACK, 10000000UL, 0, 0, 0) != 0 || prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0) != 0 ||
      setitimer(ITIMER_REAL, &in_an_hour, nullptr) != 0 || setitimer(ITIMER_VIRTUAL, &in_an_hour, nullptr) != 0 ||
      setitimer(ITIMER_PROF, &in_an_hour, nullptr) != 0)
    return 2;
  return 0;
}

// How many CPUs a process may run on at the most: all of them but those
// its control group leaves out, whatever the test itself was bound to.
int every_cpu() {
  const pid_t child = fork();
  if (child == 0) {
    cpu_set_t all;
    std::memset(&all, 0xff, sizeof all);
    sched_setaffinity(0, sizeof all, &all);
    sched_getaffinity(0, sizeof all, &all);
    _exit(CPU_COUNT(&all));
  }
  int status = 0;
  return waitpid(child, &status, 0) == child && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

TEST(RunPace, NothingOfACallersSlowPaceReachesACleanState) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: only root may take a process back to nice 0";
  std::ostringstream normal;
  normal << "policy " << SCHED_OTHER << "\nnice 0\ncpus " << every_cpu() << "\nio "
         << IOPRIO_PRIO_VALUE(IOPRIO_CLASS_NONE, 0) << "\noom 0\nslack 50000\nhuge pages 1\n";

  char pattern[] = "/tmp/qx-pace-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string report = std::string(pattern) + "/report";
  const pid_t caller = fork();
  ASSERT_GE(caller, 0);
  if (caller == 0) {
    const int slowed = slow_down();
    if (slowed != 0) _exit(10 + slowed);
    std::ofstream out(report);
    // A clean child, looked at while it runs.
    spawn_options clean;
    clean.clean = clean_state::always;
    const pid_t child = spawn("/bin/sleep", {"60"}, clean);
    out << pace_of(child) << "--\n";
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    // The caller itself, once it took the clean state; every interval
    // timer is gone (each would end the process with its signal).
    take_clean_state();
    out << pace_of(getpid());
    for (const int timer : {ITIMER_REAL, ITIMER_VIRTUAL, ITIMER_PROF}) {
      itimerval armed{};
      getitimer(timer, &armed);
      out << "timer " << timer << " " << armed.it_value.tv_sec << "\n";
    }
    out.close();
    _exit(out ? 0 : 20);
  }
  int status = 0;
  waitpid(caller, &status, 0);
  std::ifstream in(report);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::remove(report.c_str());
  rmdir(pattern);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  ASSERT_NE(WEXITSTATUS(status), 12) << "the caller could not slow itself down here";
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(text, normal.str() + "--\n" + normal.str() + "timer 0 0\ntimer 1 0\ntimer 2 0\n");
}
