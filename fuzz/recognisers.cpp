// Every entry point of the value recognisers, the configuration reader's
// included, must decide any value in time and memory that grow no faster
// than the value: a hostile value of a megabyte has to be settled in a
// fraction of a second, not in minutes and gigabytes. Each entry point is
// timed (CPU time of this thread) and its peak of live heap memory taken
// from the allocator's hooks; either over a budget that grows with the
// value's length ends the run (time after three attempts).
//
// The budgets hold the goal of a megabyte value in 0.25 s and 64 MiB with
// room for the sanitizers and the coverage counters of this build; a parse
// that is quadratic, or that keeps a record per character and nesting
// depth, passes them by far on the seed corpus's larger values.
#include "fuzz_support.h"

#include <value_decisions.h>

#include <sanitizer/allocator_interface.h>

#include <algorithm>
#include <atomic>
#include <ctime>

namespace {

// Per entry point and value.
constexpr double kFixedSeconds = 0.025;
constexpr double kSecondsPerByte = 6e-6;
constexpr int kAttempts = 3;
constexpr std::size_t kFixedBytes = 256 * 1024;
constexpr std::size_t kBytesPerByte = 64;

std::atomic<bool> g_tracking{false};
std::atomic<std::size_t> g_live{0};
std::atomic<std::size_t> g_peak{0};

void onMalloc(const volatile void*, std::size_t size)
{
    if (!g_tracking.load(std::memory_order_relaxed))
        return;
    const std::size_t live = g_live.fetch_add(size, std::memory_order_relaxed) + size;
    if (live > g_peak.load(std::memory_order_relaxed))
        g_peak.store(live, std::memory_order_relaxed);
}

void onFree(const volatile void* p)
{
    if (p == nullptr || !g_tracking.load(std::memory_order_relaxed))
        return;
    // What was allocated before tracking began may be freed during it.
    const std::size_t size = __sanitizer_get_allocated_size(p);
    std::size_t live = g_live.load(std::memory_order_relaxed);
    g_live.store(live > size ? live - size : 0, std::memory_order_relaxed);
}

double threadSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    __sanitizer_install_malloc_and_free_hooks(onMalloc, onFree);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string value(reinterpret_cast<const char*>(data), size);
    const double timeBudget = kFixedSeconds + kSecondsPerByte * static_cast<double>(size);
    const std::size_t memoryBudget = kFixedBytes + kBytesPerByte * size;
    for (const value_decisions::EntryPoint& entry : value_decisions::entryPoints()) {
        // A busy machine can stretch one run; a decision that is really too
        // slow is too slow every time.
        double seconds = 0;
        for (int attempt = 0; attempt < kAttempts; ++attempt) {
            g_live = 0;
            g_peak = 0;
            g_tracking = true;
            const double start = threadSeconds();
            entry.decide(value);
            seconds = threadSeconds() - start;
            g_tracking = false;
            if (seconds <= timeBudget)
                break;
        }
        if (seconds > timeBudget || g_peak > memoryBudget) {
            std::fprintf(stderr, "%s on %zu bytes: %.3f s (budget %.3f s), peak %zu bytes (budget %zu)\n",
                         entry.name, size, seconds, timeBudget, g_peak.load(), memoryBudget);
            FUZZ_CHECK(false, "a value took more time or memory than its length allows");
        }
    }
    return 0;
}
