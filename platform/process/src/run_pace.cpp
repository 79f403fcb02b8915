// Putting back the settings with which a caller could slow a process down,
// or stop it, across the exec of a program with raised rights.
//
// The kernel keeps all of these across execve, set-user-id or not, so a
// caller who runs a root program under `chrt -i 0 taskset -c N ionice -c 3`
// would otherwise have that program hold whatever it holds (the update
// processor: the installation's lock, which every other user's start waits
// for) at the speed the caller chose. Reset here, each to what a process
// started by the system has:
// - scheduling policy and priority: SCHED_OTHER at nice 0 (from SCHED_IDLE,
//   SCHED_BATCH or a lowered priority), with the utilisation clamps back at
//   their defaults where the kernel has them;
// - CPU affinity: every CPU (the kernel leaves out those the process's
//   cpuset does not allow);
// - I/O priority: none of its own, so it follows the CPU priority (from
//   the idle class or the lowest best-effort level);
// - NUMA memory policy: the default (from a binding to one node);
// - OOM score adjustment: 0 (from 1000, killed first when memory runs out);
// - timer slack: the kernel's 50 us (from a slack that makes every sleep
//   and every poll time-out last much longer);
// - transparent huge pages: allowed again;
// - interval timers (real, virtual, profiling): none, so that no SIGALRM,
//   SIGVTALRM or SIGPROF armed by the caller ends the process at a moment
//   the caller chose.
// Left as they are, on purpose:
// - resource limits, signal dispositions and mask, umask: the rest of the
//   clean state (process.cpp);
// - the personality: the kernel already clears the flags that matter at a
//   set-user-id exec, and none of the others changes the pace;
// - no_new_privs and seccomp filters: they cannot be undone, and a caller
//   with either gets no raised rights from an exec at all;
// - the control group, the session and with it the scheduler's autogroup,
//   the supplementary groups and the open descriptors: a clean child keeps
//   them (its caller's are root's own where they matter); a process that
//   runs with root's rights on a caller's behalf leaves them itself, once,
//   with leave_callers_place and close_inherited_descriptors
//   (callers_place.h, which also says what is still left and why): moving
//   a process between control groups or sessions is nothing a child
//   between fork and exec could do for its parent.
#include "run_pace.h"

#include <fcntl.h>
#include <linux/ioprio.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>

namespace platformprocess {

namespace {

// The timer slack every process starts with (the kernel's init task's).
constexpr unsigned long kDefaultTimerSlackNs = 50000;

// The kernel's scheduling attributes for sched_setattr, in their first
// published layout (the size field tells the kernel which). The C library
// here declares none, and the kernel's header clashes with <sched.h>.
struct scheduling_attributes {
  std::uint32_t size;
  std::uint32_t policy;
  std::uint64_t flags;
  std::int32_t nice;
  std::uint32_t priority;
  std::uint64_t runtime;
  std::uint64_t deadline;
  std::uint64_t period;
  std::uint32_t util_min;
  std::uint32_t util_max;
};
static_assert(sizeof(scheduling_attributes) == 56, "sched_attr, first version with clamps");
constexpr std::uint64_t kClampMin = 0x20;  // SCHED_FLAG_UTIL_CLAMP_MIN
constexpr std::uint64_t kClampMax = 0x40;  // SCHED_FLAG_UTIL_CLAMP_MAX

// SCHED_OTHER at nice 0. The clamps go back to their defaults too (-1
// asks for them); a kernel without clamps refuses that, and is asked for
// the policy alone.
void reset_scheduling()
{
  scheduling_attributes attr;
  std::memset(&attr, 0, sizeof attr);
  attr.size = sizeof attr;
  attr.policy = SCHED_OTHER;
  attr.nice = 0;
  attr.flags = kClampMin | kClampMax;
  attr.util_min = static_cast<std::uint32_t>(-1);
  attr.util_max = static_cast<std::uint32_t>(-1);
  if (syscall(SYS_sched_setattr, 0, &attr, 0) == 0) return;
  attr.flags = 0;
  if (syscall(SYS_sched_setattr, 0, &attr, 0) == 0) return;
  // A kernel before sched_setattr.
  sched_param normal{};
  sched_setscheduler(0, SCHED_OTHER, &normal);
  setpriority(PRIO_PROCESS, 0, 0);
}

// Every CPU the kernel may know of; it keeps those that exist and that the
// process's cpuset allows.
void reset_affinity()
{
  unsigned long every[8192 / (8 * sizeof(unsigned long))];
  std::memset(every, 0xff, sizeof every);
  syscall(SYS_sched_setaffinity, 0, sizeof every, every);
}

void reset_oom_score()
{
  const int fd = open("/proc/self/oom_score_adj", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  const ssize_t ignored = write(fd, "0", 1);
  (void)ignored;
  close(fd);
}

void reset_interval_timers()
{
  const itimerval none{};
  for (int timer : {ITIMER_REAL, ITIMER_VIRTUAL, ITIMER_PROF}) setitimer(timer, &none, nullptr);
}

}  // namespace

void reset_run_pace()
{
  reset_scheduling();
  reset_affinity();
  syscall(SYS_ioprio_set, IOPRIO_WHO_PROCESS, 0, IOPRIO_PRIO_VALUE(IOPRIO_CLASS_NONE, 0));
  syscall(SYS_set_mempolicy, 0 /* MPOL_DEFAULT */, nullptr, 0);
  reset_oom_score();
  prctl(PR_SET_TIMERSLACK, kDefaultTimerSlackNs, 0, 0, 0);
  prctl(PR_SET_THP_DISABLE, 0, 0, 0, 0);
  reset_interval_timers();
}

}  // namespace platformprocess
