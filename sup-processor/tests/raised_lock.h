// What the tests of a recovery started by an ordinary user share: the
// installation's lock taken by the test, so that the run is seen waiting
// for it with everything it does before the lock done, and the run started
// as the test user, as a caller of the user's choosing would start it.
#ifndef SUPPROCESSOR_TESTS_RAISED_LOCK_H
#define SUPPROCESSOR_TESTS_RAISED_LOCK_H

#include "raised_rights.h"

#include <swupdate/unique_fd.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

namespace raised_lock {

using raised_rights::INSTALLED;

// Whether the run on inst is seen waiting for the lock (its log says so).
inline bool waits_for_the_lock(const staged_install::installation& inst)
{
    return raised_sandbox::await([&] { return inst.log().find("waiting for it ...") != std::string::npos; });
}

// The installation's lock, taken by the test (root may); invalid when a
// run holds it and `wait` is false.
inline sw_update::unique_fd take_lock(bool wait = true)
{
    sw_update::unique_fd fd(::open((INSTALLED + "/quorlix-sup.lock").c_str(),
                                   O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (fd && ::flock(fd.get(), wait ? LOCK_EX : LOCK_EX | LOCK_NB) != 0)
        fd.reset();
    return fd;
}

// The recovery started as the test user, not waited for.
inline pid_t start_recovery(const std::vector<std::string>& arguments,
                            const std::vector<std::string>& environment)
{
    platformprocess::spawn_options options;
    options.as.uid = raised_sandbox::USER_ID;
    options.as.gid = raised_sandbox::GROUP_ID;
    options.as.groups = std::vector<gid_t>{};
    options.environment = environment;
    options.clean = platformprocess::clean_state::never;
    return platformprocess::spawn(INSTALLED + "/" + staged_install::PROGRAM_NAME, arguments, options);
}

// The processor started with arguments and environment as user `uid`
// (group of the same number) with supplementary `groups`, after `prepare`
// ran in the child as root (the caller's choice of where and how the run
// starts; false: the child ends with 120). Nothing of the test's is
// closed: descriptors without close-on-exec reach the run. Not waited for.
inline pid_t start_prepared(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
                            uid_t uid, const std::vector<gid_t>& groups, const std::function<bool()>& prepare)
{
    std::vector<std::string> argv_words = {INSTALLED + "/" + staged_install::PROGRAM_NAME};
    argv_words.insert(argv_words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv = sup_test::argv_of(argv_words);
    std::vector<std::string> environment_words = environment;
    std::vector<char*> env = sup_test::argv_of(environment_words);
    const pid_t run = ::fork();
    if (run == 0) {
        if (!prepare() || ::setgroups(groups.size(), groups.data()) != 0 ||
            ::setresgid(static_cast<gid_t>(uid), static_cast<gid_t>(uid), static_cast<gid_t>(uid)) != 0 ||
            ::setresuid(uid, uid, uid) != 0)
            ::_exit(120);
        ::execve(argv[0], argv.data(), env.data());
        ::_exit(121);
    }
    return run;
}

inline int end_of(pid_t pid)
{
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

} // namespace raised_lock

#endif
