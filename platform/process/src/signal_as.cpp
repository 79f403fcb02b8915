// Signals sent for someone: with that user's permission, checked by the
// kernel when the signal is sent.
#include "platformprocess/process.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace platformprocess {

namespace {

// The raw system call changes the calling thread's ids alone (the C
// library's wrappers change every thread's): other threads of the caller
// keep root's rights meanwhile. Leaving root as the effective user drops
// the effective capabilities with it, CAP_KILL included; going back gives
// them back.
int set_thread_user_ids(uid_t real, uid_t effective)
{
  return static_cast<int>(syscall(SYS_setresuid, real, effective, static_cast<uid_t>(-1)));
}

}  // namespace

int signal_held_as(const unique_fd& hold, int sig, uid_t sender)
{
  uid_t real = 0, effective = 0, saved = 0;
  if (getresuid(&real, &effective, &saved) != 0) return errno;
  if (real == sender && effective == sender) return signal_held(hold, sig);
  // Both ids: the kernel lets a signal through when either of the sender's
  // real and effective ids is the target's real or saved one.
  if (set_thread_user_ids(sender, sender) != 0) return errno;
  const int result = signal_held(hold, sig);
  // The saved id is unchanged, so the way back is always open.
  if (set_thread_user_ids(real, effective) != 0)
    throw process_error("Cannot take the user ids back after a signal: " + std::string(std::strerror(errno)));
  return result;
}

}  // namespace platformprocess
