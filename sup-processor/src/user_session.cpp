// Who the run is for, and switching between root's rights and the caller's.
#include <supprocessor/user_session.h>

#include <supprocessor/sup_log.h>
#include <supprocessor/user_ids.h>

#include <platformprocess/callers_place.h>
#include <platformprocess/process.h>
#include <swupdate/exception.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>

extern char** environ;

namespace {

// A closed standard descriptor would be taken by the next file opened, and
// the run's reports would then be written into that file.
void open_closed_standard_descriptors()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
            continue;
        const int opened = ::open("/dev/null", O_RDWR);
        if (opened >= 0 && opened != fd) {
            ::dup2(opened, fd);
            ::close(opened);
        }
    }
}

std::vector<gid_t> supplementary_groups()
{
    const int count = ::getgroups(0, nullptr);
    std::vector<gid_t> groups(count > 0 ? static_cast<std::size_t>(count) : 0);
    if (count > 0) {
        const int got = ::getgroups(count, groups.data());
        groups.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    }
    return groups;
}

void restore_environment(const std::vector<std::string>& environment)
{
    ::clearenv();
    for (const std::string& entry : environment) {
        const std::size_t equals = entry.find('=');
        if (equals == std::string::npos || equals == 0)
            continue;
        ::setenv(entry.substr(0, equals).c_str(), entry.substr(equals + 1).c_str(), 1);
    }
}

void back_to_root()
{
    if (::seteuid(0) != 0)
        SW_UPDATE_THROW(sw_update::error_setuid_failed, errno);
    if (::setegid(0) != 0)
        SW_UPDATE_THROW(sw_update::error_setgid_failed, errno);
}

// What a run on the installation needs of each limit: files of any size,
// time to finish, descriptors for the folders it walks and the programs it
// starts, memory for the largest package inflated, and a stack of 1 MiB:
// the run's deepest path (a tree walked folder by folder, a package
// inflated, the sanitised build's larger frames) stays well below it, and
// a smaller one ends the run by SIGSEGV in the middle of a change, under
// the lock and without a word.
struct limit_need {
    int resource;
    const char* name;
    rlim_t least;
};
const limit_need run_needs[] = {
    {RLIMIT_FSIZE, "RLIMIT_FSIZE", RLIM_INFINITY},
    {RLIMIT_CPU, "RLIMIT_CPU", RLIM_INFINITY},
    {RLIMIT_NOFILE, "RLIMIT_NOFILE", 256},
    {RLIMIT_AS, "RLIMIT_AS", rlim_t(1) << 30},
    {RLIMIT_DATA, "RLIMIT_DATA", rlim_t(1) << 30},
    {RLIMIT_STACK, "RLIMIT_STACK", rlim_t(1) << 20},
};

std::string limit_text(rlim_t value)
{
    return value == RLIM_INFINITY ? std::string("unlimited") : std::to_string(value);
}

// The caller's terminal still reaches the run once the caller's own
// signals no longer do: its keyboard and its hang-up send signals to the
// whole foreground process group, whatever their ids, so the caller could
// stop the run (and with it every run waiting for the lock) or end it at a
// moment of the caller's choosing. The run ignores those signals, and then
// leaves the rest of its caller's place in the system (callers_place.h):
// its supplementary groups, its control groups (which the caller may
// freeze or throttle where they are delegated to the caller) and its
// session with the session's autogroup (whose weight the caller sets). A
// run that leads a process group already (a shell's job) gets its session
// in a child: the process the caller started then waits for that child,
// in the caller's foreground group, and must not stop there either. What
// cannot be left is logged; the run goes on as it is.
void leave_callers_place()
{
    for (int sig : {SIGINT, SIGQUIT, SIGHUP, SIGTSTP, SIGTTIN, SIGTTOU})
        std::signal(sig, SIG_IGN);
    // Nothing buffered may be written twice once a child goes on with it.
    flush_log();
    for (const std::string& kept : platformprocess::leave_callers_place())
        log_printf("%s The run keeps its caller's place here: %s\n", PREFIX_MAIN, kept.c_str());
}

} // namespace

std::vector<std::string> limits_short_of_run()
{
    std::vector<std::string> short_of;
    for (const limit_need& need : run_needs) {
        rlimit now{};
        if (::getrlimit(need.resource, &now) != 0)
            continue;
        // As much as the hard limit allows: this process may do that
        // without any right.
        if (now.rlim_cur != RLIM_INFINITY &&
            (need.least == RLIM_INFINITY || now.rlim_cur < need.least)) {
            rlimit raised = now;
            raised.rlim_cur = need.least == RLIM_INFINITY || now.rlim_max < need.least
                                  ? now.rlim_max
                                  : need.least;
            if (::setrlimit(need.resource, &raised) == 0)
                now = raised;
        }
        if (now.rlim_cur == RLIM_INFINITY ||
            (need.least != RLIM_INFINITY && now.rlim_cur >= need.least))
            continue;
        short_of.push_back(std::string(need.name) + " is " + limit_text(now.rlim_cur) + "/" +
                           limit_text(now.rlim_max) + " (the run needs " +
                           (need.least == RLIM_INFINITY ? "unlimited" : "at least " + limit_text(need.least)) +
                           ")");
    }
    return short_of;
}

user_session open_session()
{
    user_session session;
    session.raised = platformprocess::started_with_raised_rights();
    session.uid = ::getuid();
    session.gid = ::getgid();
    session.groups = supplementary_groups();
    if (!session.raised)
        return session;
    open_closed_standard_descriptors();
    // Before anything is opened: no file, lock or pipe end of the caller's
    // is held by a run that may keep root.
    platformprocess::close_inherited_descriptors();
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry)
        session.environment.emplace_back(*entry);
    for (const platformprocess::limit_shortfall& limit : platformprocess::take_clean_state())
        session.limits_kept.push_back(limit.describe());
    return session;
}

bool may_administer(const user_session& session, const std::string& admin_group)
{
    if (session.uid == 0)
        return true;
    std::vector<char> buffer(16384);
    group entry{};
    group* found = nullptr;
    if (::getgrnam_r(admin_group.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
        found == nullptr)
        return false;
    const gid_t admin = found->gr_gid;
    return session.gid == admin ||
           std::find(session.groups.begin(), session.groups.end(), admin) != session.groups.end();
}

void keep_root(user_session& session)
{
    if (::setegid(0) != 0)
        SW_UPDATE_THROW(sw_update::error_setgid_failed, errno);
    session.keeps_root = true;
}

void take_root_for_all_ids(user_session& session)
{
    if (!session.raised || !session.keeps_root)
        return;
    if (::setresgid(0, 0, 0) != 0)
        SW_UPDATE_THROW(sw_update::error_setgid_failed, errno);
    if (::setresuid(0, 0, 0) != 0)
        SW_UPDATE_THROW(sw_update::error_setuid_failed, errno);
    uid_t real = 1, effective = 1, saved = 1;
    if (::getresuid(&real, &effective, &saved) != 0 || real != 0 || effective != 0 || saved != 0)
        SW_UPDATE_THROW(sw_update::error_setuid_failed, EPERM);
    leave_callers_place();
}

void drop_root(user_session& session, uid_t uid, gid_t gid)
{
    std::optional<std::vector<gid_t>> groups;
    if (session.raised && uid == session.uid)
        groups = session.groups;
    drop_to_user_ids(static_cast<std::int32_t>(uid), static_cast<std::int32_t>(gid), groups);
    session.keeps_root = false;
    if (session.raised)
        restore_environment(session.environment);
}

void as_caller(const user_session& session, const std::function<void()>& work)
{
    if (!session.keeps_root) {
        work();
        return;
    }
    if (::setegid(session.gid) != 0)
        SW_UPDATE_THROW(sw_update::error_setgid_failed, errno);
    if (::seteuid(session.uid) != 0) {
        const int error = errno;
        back_to_root();
        SW_UPDATE_THROW(sw_update::error_setuid_failed, error);
    }
    try {
        work();
    } catch (...) {
        back_to_root();
        throw;
    }
    back_to_root();
}
