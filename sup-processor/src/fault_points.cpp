// Fault points armed from the environment; see the header.
#include <supprocessor/fault_points.h>

#include <supprocessor/sup_log.h>

#include <swupdate/exception.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string armed_run;
int passed = 0;
int fail_at = 0;
int kill_at = 0;

// The count of "<run>:<n>" in the variable when it names this run, else 0.
int armed_count(const char* variable, const char* run)
{
    const char* value = std::getenv(variable);
    if (value == nullptr)
        return 0;
    const char* colon = std::strchr(value, ':');
    if (colon == nullptr || std::string(value, colon) != run)
        return 0;
    char* end = nullptr;
    const long n = std::strtol(colon + 1, &end, 10);
    return (end != colon + 1 && *end == '\0' && n > 0 && n < 1000000) ? static_cast<int>(n) : 0;
}

} // namespace

void arm_fault_points(const char* run)
{
    armed_run = run;
    passed = 0;
    fail_at = armed_count("QUORLIX_SUP_FAULT_AT", run);
    kill_at = armed_count("QUORLIX_SUP_KILL_AT", run);
}

void fault_point()
{
    ++passed;
    if (passed != kill_at && passed != fail_at)
        return;
    std::fprintf(stderr, "[ fault point ] %s %d\n", armed_run.c_str(), passed);
    std::fflush(stderr);
    if (passed == kill_at) {
        // What the run kept in memory would die with it: the log shows all
        // of the run up to the kill, as it would without a kill.
        release_reports();
        std::raise(SIGKILL);
    }
    if (passed == fail_at)
        SW_UPDATE_THROW(sw_update::error_write_failed, EROFS);
}

int fault_points_passed()
{
    return passed;
}
