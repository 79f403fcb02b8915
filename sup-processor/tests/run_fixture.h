// Shared pieces of the rollback and user-deletion tests: the error stream
// (the processor's log) captured into a file while a step runs, and file
// tools whose stops and rights answers are the test's, so that no test stops
// a process it did not start.
#ifndef SUPPROCESSOR_TESTS_RUN_FIXTURE_H
#define SUPPROCESSOR_TESTS_RUN_FIXTURE_H

#include "test_support.h"

#include <swupdate/file_tools.h>

#include <cstdio>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace run_fixture {

// Points the error stream at path until destroyed; text() reads what was
// written so far.
class captured_log {
public:
    explicit captured_log(std::string path) : path_(std::move(path))
    {
        std::fflush(stderr);
        saved_ = ::dup(STDERR_FILENO);
        const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, STDERR_FILENO);
        ::close(fd);
    }
    ~captured_log()
    {
        std::fflush(stderr);
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
    }
    captured_log(const captured_log&) = delete;
    captured_log& operator=(const captured_log&) = delete;

    std::string text() const
    {
        std::fflush(stderr);
        return sup_test::read_text(path_);
    }
    bool has(const std::string& line) const { return text().find(line) != std::string::npos; }

private:
    std::string path_;
    int saved_ = -1;
};

// The real file tools, except that stops are recorded (or fail from a given
// name on) and the rights answer is the test's.
class test_tools : public sw_update::file_tools {
public:
    int kill_process(const std::string& name, const std::string& folder) override
    {
        if (name == fail_stop_at)
            SW_UPDATE_THROW(sw_update::error_no_such_path, 0);
        stopped.push_back(name + " in " + folder);
        return 1;
    }
    int kill_process_of(const std::string& name, uid_t owner) override
    {
        return kill_process(name, "user " + std::to_string(owner));
    }
    bool has_sup_rights(const std::string& folder) override
    {
        return rights && file_tools::has_sup_rights(folder);
    }

    bool rights = true;
    std::string fail_stop_at;
    std::vector<std::string> stopped;
};

// The five programs stopped before a rollback or a user deletion.
inline std::vector<std::string> stops_in(const std::string& folder)
{
    std::vector<std::string> out;
    for (const char* name :
         {"quorlix-gui", "quorlix-ctl", "quorlix-launcher", "quorlix-mail", "quorlix-msg"})
        out.push_back(std::string(name) + " in " + folder);
    return out;
}

} // namespace run_fixture

#endif
