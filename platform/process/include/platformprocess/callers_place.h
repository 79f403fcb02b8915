// Leaving the place in the system that a caller chose for a process that
// runs with root's rights on the caller's behalf.
//
// The clean state (process.h) puts back what the kernel keeps of the
// caller in the process itself. What the system keeps of it elsewhere is
// left here: a program that holds something every user waits for (the
// update processor's installation lock) must not sit where its caller
// decides how fast it runs, or whether it runs at all:
// - descriptors: every one but 0, 1 and 2 is closed, so that no file, lock,
//   pipe end or socket of the caller's is held (or kept from its end) by a
//   root process;
// - supplementary groups: none are kept of the caller's;
// - control groups: a control group that a service manager delegates to
//   the user (as systemd does for user@UID.service) is the user's to
//   freeze, throttle or starve of memory; the process moves into the top
//   group of every hierarchy, which is root's (cgroup v2: its root group;
//   v1: each hierarchy's root), writing only into a control group file
//   system's file, never through a link, and then reads its groups back:
//   where something else stands at a hierarchy's place (a folder, or one of
//   the caller's groups, mounted over it) the move does not take, and that
//   is reported;
// - session, and with it the scheduler's autogroup: the caller may lower
//   the autogroup's weight (nice 19 in /proc/self/autogroup) for every
//   process of the session; the process starts a session of its own, and
//   where it may not (it leads a process group already, as a shell's job
//   or a session's leader does) a child of it does, and the process itself
//   only waits for that child and ends as the child ends.
// What is still left, and why:
// - the waiting process of a forked session stays in the caller's session
//   and groups: it holds nothing and does nothing but wait;
// - memory charged to the caller's control group before the move stays
//   charged there (the kernel moves no charges), which holds up nothing;
// - control groups whose files the process may not write (a container's
//   read-only hierarchy, a hierarchy not mounted here) and a kernel without
//   control groups or autogroups: nothing can be left there, and the
//   caller gets what it reports.
#pragma once

#include <string>
#include <vector>

namespace platformprocess {

// Closes every descriptor of the process but 0, 1 and 2. For a program
// started with raised rights, before it opens anything of its own.
void close_inherited_descriptors();

// Leaves the caller's supplementary groups, control groups and session
// (see above). The process must be root (it changes its groups and writes
// root's control group files) and have one thread (it may fork). Returns,
// described for a log, what it could not leave ("control group
// memory:/user.slice stays: cannot move into /sys/fs/cgroup/memory:
// Permission denied", "control group v2:/user.slice stays: the move into
// /sys/fs/cgroup did not take"); empty when it left everything. When a child had to
// start the session, the caller's process never returns from here: it ends
// as the child ends (its exit status, or the signal that ended it), and the
// call returns in the child.
std::vector<std::string> leave_callers_place(const std::string& proc_root = "/proc");

}  // namespace platformprocess
