// What a child started by this layer does between fork and exec (or its
// work), and how it tells its parent the step that failed: shared by the
// program starts and the work run as another user.
#pragma once

#include "platformprocess/process.h"

#include <sys/types.h>

#include <vector>

namespace platformprocess::detail {

// What the child reports through the error pipe when it cannot run the
// program: the step that failed and its errno.
enum class child_step : int { groups = 1, gid, uid, regain, directory, output, death_signal, exec, input };

// Writes the step and errno to the pipe and ends the child with 127.
[[noreturn]] void child_fail(int pipe_fd, child_step step);

// The parent's side of child_fail: reads what the child reported, closes
// the pipe, and says whether a failure came (the child's step and errno in
// failure). Nothing comes when the exec succeeded or the child ran on.
bool read_child_failure(int pipe_fd, int (&failure)[2]);

// Groups, group, user, each checked, then the check that root cannot be
// taken back. Returns the step that failed (errno set) or 0. Only
// async-signal-safe calls: a child runs it between fork and exec.
child_step take_identity(bool set_groups, const std::vector<gid_t>& groups, gid_t gid, uid_t uid);

// The ids a child takes for `as`: what `as` leaves out stays the caller's
// real ids, and the groups are the named ones, or the user's from the group
// database when only a user is named. `names_groups`: the groups are to be
// set at all.
struct resolved_identity {
  uid_t uid;
  gid_t gid;
  std::vector<gid_t> groups;
  bool names_groups;
};
// With `database_later`, groups from the database are left for
// database_groups to fill in (the child, before take_identity).
resolved_identity resolve(const identity& as, bool database_later = false);

// The user's groups from the group database (`gid` first), as resolve
// takes them; {gid} where the user is not found.
std::vector<gid_t> database_groups(uid_t uid, gid_t gid);

}  // namespace platformprocess::detail
