// Every way a configuration value reaches the address, number and path
// recognisers, fed values of one megabyte in many shapes, the hostile ones
// among them: "(" that is plain text inside a quoted string or a domain
// literal, where the comment skipper could start a scan at each one.
//
// Each decision runs in a child process of its own, which reports how long
// the decision took; the parent takes the child's peak resident size from
// the kernel, so the figure holds everything the decision needed, the
// value itself and the program included. The goal is absolute: every
// decision within 0.25 s and 64 MiB.
//
//   quorlix-bench-recognisers [-v] [size]   -v: a row per entry point
#include <bench_runner.h>

#include <value_decisions.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr double kGoalSeconds = 0.25;
constexpr double kGoalMiB = 64;
// A child still running after this long is stopped and its row MISSED.
constexpr int kLimitSeconds = 20;

struct Shape {
    const char* name;
    std::string (*make)(std::size_t size);
};

std::string repeat(const std::string& unit, std::size_t size)
{
    std::string s;
    s.reserve(size + unit.size());
    while (s.size() < size)
        s += unit;
    return s;
}

// Runs of 1, 2, ... 63 "(" (then 1 again), each followed by "\(".
std::string parenRuns(std::size_t size)
{
    std::string s;
    for (int run = 1; s.size() < size; run = run % 63 + 1)
        s += std::string(static_cast<std::size_t>(run), '(') + "\\(";
    return s;
}

std::string randomText(std::size_t size, unsigned lo, unsigned hi)
{
    std::mt19937 gen(7);
    std::string s(size, ' ');
    for (char& c : s)
        c = static_cast<char>(lo + gen() % (hi - lo + 1));
    return s;
}

const Shape kShapes[] = {
    // The three hostile shapes, and their relatives.
    {"domain literal: runs of ( each then \\(", [](std::size_t n) { return "a@[" + parenRuns(n) + "]"; }},
    {"quoted local part: 63 ( then quoted pairs",
     [](std::size_t n) { return "\"" + std::string(63, '(') + repeat("\\a", n) + "\"@x"; }},
    {"quoted local part: runs of ( each then \\(", [](std::size_t n) { return "\"" + parenRuns(n) + "\"@x"; }},
    {"domain literal: 63 ( then quoted pairs",
     [](std::size_t n) { return "a@[" + std::string(63, '(') + repeat("\\a", n) + "]"; }},
    {"quoted string of (", [](std::size_t n) { return "\"" + std::string(n, '(') + "\"@x"; }},
    {"domain literal of (", [](std::size_t n) { return "a@[" + std::string(n, '(') + "]"; }},
    {"quoted string of (a)", [](std::size_t n) { return "\"" + repeat("(a)", n) + "\"@x"; }},
    {"comment of \\(", [](std::size_t n) { return "(" + repeat("\\(", n) + ")a@b"; }},
    {"unclosed comment of \\(", [](std::size_t n) { return "(" + repeat("\\(", n) + "a@b"; }},
    {"63 ( then a long comment", [](std::size_t n) { return "a@b" + std::string(63, '(') + std::string(n, 'x') + std::string(63, ')'); }},
    {"nesting: ( all the way", [](std::size_t n) { return "a@b" + std::string(n, '('); }},
    {"nesting: balanced 63 deep, repeated",
     [](std::size_t n) { return "a@b" + repeat(std::string(63, '(') + std::string(63, ')'), n); }},
    {"comments: (x) repeated", [](std::size_t n) { return "a@" + repeat("(x)", n) + "b"; }},
    {"comment: ( ( repeated", [](std::size_t n) { return "a@b" + repeat("( ", n); }},
    // Long values of ordinary shape.
    {"long atom", [](std::size_t n) { return std::string(n, 'a') + "@b"; }},
    {"long dotted local part", [](std::size_t n) { return repeat("a.", n) + "a@b"; }},
    {"long dotted domain", [](std::size_t n) { return "a@" + repeat("b.", n) + "c"; }},
    {"long quoted string", [](std::size_t n) { return "\"" + std::string(n, 'a') + "\"@x"; }},
    {"long domain literal", [](std::size_t n) { return "a@[" + std::string(n, '1') + "]"; }},
    {"long comment", [](std::size_t n) { return "(" + std::string(n, 'x') + ")a@b"; }},
    {"blanks between atom characters", [](std::size_t n) { return repeat("a ", n) + "@b"; }},
    {"folded lines", [](std::size_t n) { return "a@b" + repeat(" \r\n", n); }},
    {"line breaks without blanks", [](std::size_t n) { return "a@b" + repeat("\r\n", n); }},
    {"quoted pairs in a quoted string", [](std::size_t n) { return "\"" + repeat("\\\"", n) + "\"@x"; }},
    {"only (", [](std::size_t n) { return std::string(n, '('); }},
    {"only )", [](std::size_t n) { return std::string(n, ')'); }},
    {"only \"", [](std::size_t n) { return std::string(n, '"'); }},
    {"only [", [](std::size_t n) { return std::string(n, '['); }},
    {"only \\", [](std::size_t n) { return std::string(n, '\\'); }},
    {"only @", [](std::size_t n) { return std::string(n, '@'); }},
    {"only .", [](std::size_t n) { return std::string(n, '.'); }},
    {"only blanks", [](std::size_t n) { return std::string(n, ' '); }},
    {"digits and commas", [](std::size_t n) { return repeat("1,000", n) + "s"; }},
    {"path of names", [](std::size_t n) { return repeat("/name", n); }},
    {"list of addresses", [](std::size_t n) { return repeat("a@b=try;", n); }},
    {"random printable", [](std::size_t n) { return randomText(n, 32, 126); }},
    {"random bytes", [](std::size_t n) { return randomText(n, 1, 255); }},
};

struct Measure {
    bool finished = false;
    double seconds = 0;   // the median of three decisions
    double peakMiB = 0;   // the child's peak resident size
};

// Makes the value and decides it three times in a child.
Measure measure(const Shape& shape, const value_decisions::EntryPoint& entry, std::size_t size)
{
    int fds[2];
    if (::pipe(fds) != 0) {
        std::perror("pipe");
        std::exit(2);
    }
    std::fflush(stdout);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        const std::string value = shape.make(size);
        double t[3];
        for (double& one : t) {
            const auto start = std::chrono::steady_clock::now();
            entry.decide(value);
            one = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        }
        std::sort(t, t + 3);
        const ssize_t ignored = ::write(fds[1], &t[1], sizeof t[1]);
        (void)ignored;
        ::_exit(0);
    }
    ::close(fds[1]);
    Measure m;
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, kLimitSeconds * 1000) == 1
        && ::read(fds[0], &m.seconds, sizeof m.seconds) == static_cast<ssize_t>(sizeof m.seconds))
        m.finished = true;
    else
        ::kill(pid, SIGKILL);
    ::close(fds[0]);
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    m.peakMiB = static_cast<double>(usage.ru_maxrss) / 1024.0;
    return m;
}

bool meetsGoal(const Measure& m) { return m.finished && m.seconds <= kGoalSeconds && m.peakMiB <= kGoalMiB; }

std::string timeText(const Measure& m)
{
    return m.finished ? quorlix_bench::human_time(m.seconds) : "> " + std::to_string(kLimitSeconds) + " s";
}

} // namespace

int main(int argc, char** argv)
{
    bool verbose = false;
    std::size_t size = 1000000;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-v") == 0)
            verbose = true;
        else
            size = static_cast<std::size_t>(std::strtoul(argv[i], nullptr, 10));
    }
    quorlix_bench::init_from_environment();
    quorlix_bench::print_platform();
    std::printf("\n== recognisers: values of %zu bytes, %zu entry points each"
                " (goal: every decision <= %.2f s and <= %.0f MiB peak) ==\n",
                size, value_decisions::entryPoints().size(), kGoalSeconds, kGoalMiB);
    std::printf("%-44s %-28s %10s %-28s %9s  %s\n", "shape", "slowest entry point", "time",
                "largest entry point", "peak", "goal");

    int missed = 0;
    for (const Shape& shape : kShapes) {
        Measure slowest, largest;
        const char* slowestName = "";
        const char* largestName = "";
        bool all = true;
        for (const value_decisions::EntryPoint& entry : value_decisions::entryPoints()) {
            const Measure m = measure(shape, entry, size);
            all = all && meetsGoal(m);
            const bool slower = slowestName[0] == '\0' || (slowest.finished && (!m.finished || m.seconds > slowest.seconds));
            if (slower) {
                slowest = m;
                slowestName = entry.name;
            }
            if (m.peakMiB > largest.peakMiB) {
                largest = m;
                largestName = entry.name;
            }
            if (verbose)
                std::printf("  %-42s %-28s %10s %-28s %5.1f MiB  %s\n", shape.name, entry.name,
                            timeText(m).c_str(), "", m.peakMiB, meetsGoal(m) ? "ok" : "MISSED");
        }
        missed += all ? 0 : 1;
        std::printf("%-44s %-28s %10s %-28s %5.1f MiB  %s\n", shape.name, slowestName, timeText(slowest).c_str(),
                    largestName, largest.peakMiB, all ? "ok" : "MISSED");
        std::fflush(stdout);
    }
    std::printf("%d of %zu shapes missed the goal\n", missed, sizeof kShapes / sizeof kShapes[0]);
    return 0;
}
