// A small side-by-side timer for the benchmarks.
//
// Every case pairs our operation with an anchor (the library we wrap, called
// directly, or the plain work a step cannot avoid). Both run in the same
// process, interleaved round by round so that frequency changes and noise
// hit both alike, and the side that runs first changes every round so that
// neither always finds the caches the other left. The medians of the
// rounds are reported with the median of the rounds' ratios ours/anchor
// and, where the case has one, the goal that ratio must meet. Every program's first table is preceded by the
// CPU, the compiler and the flags the figures were measured with.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <malloc.h>
#include <random>
#include <string>
#include <vector>

namespace quorlix_bench {

struct Options {
    int rounds = 11;                // interleaved rounds, median reported
    double min_seconds = 0.03;      // each timing runs at least this long
};

inline Options& options()
{
    static Options o;
    return o;
}

// Keeps the compiler from dropping work whose result is not otherwise used.
template <class T>
inline void keep(T const& value)
{
    asm volatile("" : : "g"(&value) : "memory");
}

// n octets from a seeded generator: the same input on every run.
inline std::vector<std::uint8_t> pseudo_random(std::size_t n, std::uint32_t seed)
{
    std::mt19937 gen(seed);
    std::vector<std::uint8_t> out(n);
    for (auto& b : out)
        b = static_cast<std::uint8_t>(gen());
    return out;
}

// Seconds per call of fn, timed over enough calls to last min_seconds.
inline double time_per_call(std::function<void()> const& fn, long& calls)
{
    using clock = std::chrono::steady_clock;
    if (calls <= 0) {
        calls = 1;
        for (;;) {
            auto t0 = clock::now();
            for (long i = 0; i < calls; ++i) fn();
            double s = std::chrono::duration<double>(clock::now() - t0).count();
            if (s >= options().min_seconds / 4 || calls > (1L << 30)) break;
            calls *= 2;
        }
        calls = std::max(1L, static_cast<long>(calls * 4));
    }
    auto t0 = clock::now();
    for (long i = 0; i < calls; ++i) fn();
    double s = std::chrono::duration<double>(clock::now() - t0).count();
    return s / static_cast<double>(calls);
}

inline double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

inline std::string human_time(double s)
{
    char buf[32];
    if (s < 1e-6)      std::snprintf(buf, sizeof buf, "%.1f ns", s * 1e9);
    else if (s < 1e-3) std::snprintf(buf, sizeof buf, "%.2f us", s * 1e6);
    else if (s < 1)    std::snprintf(buf, sizeof buf, "%.2f ms", s * 1e3);
    else               std::snprintf(buf, sizeof buf, "%.2f s", s);
    return buf;
}

struct Result {
    double ours = 0;        // median time per call
    double anchor = 0;
    double ratioMedian = 0;  // median of the rounds' ratios
    double ratio() const { return ratioMedian; }
};

#ifndef QUORLIX_BENCH_FLAGS
#define QUORLIX_BENCH_FLAGS "(not recorded)"
#endif

// The processor's model name as the kernel reports it.
inline std::string cpu_model()
{
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, 10, "model name") == 0) {
            const std::size_t colon = line.find(':');
            if (colon != std::string::npos)
                return line.substr(line.find_first_not_of(" \t", colon + 1));
        }
    }
    return "unknown";
}

inline std::string compiler_text()
{
#if defined(__clang__)
    return std::string("clang ") + __clang_version__;
#elif defined(__GNUC__)
    return std::string("g++ ") + __VERSION__;
#else
    return "unknown compiler";
#endif
}

// What a figure was measured on: CPU, compiler and flags. Printed once.
inline void print_platform()
{
    static bool printed = false;
    if (printed)
        return;
    printed = true;
    std::printf("cpu:      %s\n", cpu_model().c_str());
    std::printf("compiler: %s\n", compiler_text().c_str());
    std::printf("flags:    %s\n", QUORLIX_BENCH_FLAGS);
    std::printf("malloc:   heap kept between cases (M_TRIM_THRESHOLD 256 MiB)\n");
}

inline void print_header(char const* group)
{
    print_platform();
    std::printf("\n== %s ==\n", group);
    std::printf("%-44s %12s %12s %8s  %s\n", "case", "ours", "anchor", "ratio", "goal");
}

// Times ours against anchor and prints one row. goal <= 0 means no goal;
// otherwise the row says "ok" or "MISSED" for ratio <= goal.
inline Result compare(std::string const& name, std::function<void()> const& ours,
                      std::function<void()> const& anchor, double goal = 0)
{
    long n_ours = 0, n_anchor = 0;
    std::vector<double> t_ours, t_anchor;
    ours();
    anchor();  // warm caches and lazy set-up before timing
    for (int r = 0; r < options().rounds; ++r) {
        if (r % 2 == 0) {
            t_ours.push_back(time_per_call(ours, n_ours));
            t_anchor.push_back(time_per_call(anchor, n_anchor));
        } else {
            t_anchor.push_back(time_per_call(anchor, n_anchor));
            t_ours.push_back(time_per_call(ours, n_ours));
        }
    }
    // Each round's two timings are taken side by side, so their ratio is
    // spared what changes between rounds (the load of other processes, the
    // clock): the median of those ratios is the figure.
    std::vector<double> ratios;
    for (std::size_t r = 0; r < t_ours.size(); ++r)
        ratios.push_back(t_anchor[r] > 0 ? t_ours[r] / t_anchor[r] : 0);
    Result res{median(t_ours), median(t_anchor), median(ratios)};
    char goal_text[48] = "";
    if (goal > 0)
        std::snprintf(goal_text, sizeof goal_text, "<= %.2fx %s", goal,
                      res.ratio() <= goal ? "ok" : "MISSED");
    std::printf("%-44s %12s %12s %7.2fx  %s\n", name.c_str(), human_time(res.ours).c_str(),
                human_time(res.anchor).c_str(), res.ratio(), goal_text);
    std::fflush(stdout);
    return res;
}

// Whether the group was named on the command line, or no group was.
inline bool wanted(int argc, char** argv, char const* group)
{
    if (argc < 2)
        return true;
    for (int i = 1; i < argc; ++i)
        if (std::string(argv[i]) == group)
            return true;
    return false;
}

// Reads QUORLIX_BENCH_ROUNDS / QUORLIX_BENCH_MIN_SECONDS for quick runs.
//
// glibc hands the top of its heap back to the kernel once 128 KiB of it are
// free, and the next large allocation faults those pages in again. Which
// side of a case that hits depends on the order of its frees, not on its
// work, and a page fault costs several microseconds on a virtual machine:
// the heap is kept (M_TRIM_THRESHOLD), for ours and the anchor alike.
inline void init_from_environment()
{
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
    if (char const* r = std::getenv("QUORLIX_BENCH_ROUNDS")) options().rounds = std::max(1, std::atoi(r));
    if (char const* s = std::getenv("QUORLIX_BENCH_MIN_SECONDS")) options().min_seconds = std::atof(s);
}

}  // namespace quorlix_bench
