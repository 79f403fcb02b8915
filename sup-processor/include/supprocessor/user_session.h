// Whose run this is, and with which rights it works.
//
// The processor may be installed set-user-id root, so that a user who may
// become root anyway (root, or a member of the administrators' group named
// when the product is built) can have updates applied to an installation
// that root owns. Started that way the run is "raised": before it reads
// anything it keeps the caller's environment, ids and groups aside, for the
// programs it runs for the caller, and takes a fixed process state for
// itself. Only for a caller with those rights does it keep root, and only
// for the work on the installation; what is the caller's (the log in the
// user folder, the pop-ups, the engine's signature check, the launcher) is
// done with the caller's ids. Anyone else's run drops root at once and goes
// on as an ordinary program.
#ifndef SUPPROCESSOR_USER_SESSION_H
#define SUPPROCESSOR_USER_SESSION_H

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

struct user_session {
    // Started with raised rights (set-user-id: the kernel's AT_SECURE).
    bool raised = false;
    // Raised, and the caller may have updates applied: the run works on the
    // installation as root (effective uid and gid 0).
    bool keeps_root = false;
    // The caller: real ids, supplementary groups and environment
    // ("NAME=value" each) as the process was started with them.
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
    std::vector<std::string> environment;
    // Raised: each resource limit the fixed state could not set, described
    // ("RLIMIT_CPU stays at 100/100 (wanted unlimited/unlimited)"), for the
    // log. Root without CAP_SYS_RESOURCE keeps a hard limit the caller
    // lowered, and so do the programs the run starts.
    std::vector<std::string> limits_kept;
};

// Learns who started the process. When it was started raised it first makes
// sure descriptors 0 to 2 are open (on /dev/null where they were closed),
// so that no file it opens later becomes someone's standard stream, closes
// every other descriptor its caller left open, then keeps the caller's
// environment aside and takes the fixed process state (environment, umask,
// folder, limits, signals). Raises
// platformprocess::process_error when that state cannot be taken.
user_session open_session();

// Whether the caller may have updates applied: root, or the administrators'
// group among the caller's group id and supplementary groups (as the kernel
// holds them, the way sudo judges them). A group that does not exist admits
// only root.
bool may_administer(const user_session& session, const std::string& admin_group);

// A raised run for a caller with those rights: the effective group becomes
// root's, so that what the run creates in the installation is root's.
// Raises sw_update::exception 122 when it cannot.
void keep_root(user_session& session);

// A raised run that keeps root takes it for its real and saved ids too
// (groups likewise), so that its caller can neither signal nor trace it
// while it holds the installation, ignores the signals of the caller's
// terminal, and leaves the caller's supplementary groups, control groups
// and session (a run that leads a process group goes on in a child of its
// own session, and the process the caller started ends as that child
// ends); what it could not leave is logged. What it does for the caller
// still runs with the caller's ids (as_caller, the programs it starts).
// Nothing for a run that is not raised or does not keep root. Raises
// sw_update::exception 122 (group) or 121 (user) when the ids cannot be
// taken.
void take_root_for_all_ids(user_session& session);

// Gives up root for good: the user's supplementary groups (the caller's own
// when uid is the caller's, else those of the group database), then gid,
// then uid, each checked, then a check that root cannot be taken back. A
// raised run then gets the caller's environment back, so that it goes on as
// the caller's own program. Raises sw_update::exception 122 (groups or
// group) or 121 (user) with the errno; the process must not go on then.
void drop_root(user_session& session, uid_t uid, gid_t gid);

// Runs work with the caller's effective ids when the run keeps root (for
// the caller's own files), and returns to root after it, also when work
// raises. Without root kept it only runs work. Raises
// sw_update::exception 121 or 122 when the ids cannot be switched.
void as_caller(const user_session& session, const std::function<void()>& work);

// The resource limits too low for a run that changes the installation
// (files of any size, unlimited CPU time, at least 256 descriptors, 1 GiB of
// memory, a stack of at least 1 MiB), each described ("RLIMIT_FSIZE is
// 1024/1024 (the run needs unlimited)"); a soft limit below its need is
// first raised as far as its hard limit allows. Empty when the run may go
// on.
std::vector<std::string> limits_short_of_run();

#endif
