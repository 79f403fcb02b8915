// The working Fortuna generator behind cipherpp_ng::fortuna_rng.
//
// Entropy arrives through sources, each called once per gathering pass with
// all the pools and a byte count to add to every pool: the platform source
// (operating-system random bytes, one kernel call for all pools), the clock
// source (time_entropy) and a source that adds nothing. A reseed hashes the old key
// with a schedule of pools (pool i joins every 2^i-th reseed) into a new
// 16-byte Twofish key; output is the cipher's counter-mode keystream.
//
// entropy_config is the seam for tests: it replaces the operating-system
// source, the clock and the C library generator, and can leave the
// gathering thread unstarted so that pool contents stay put.
#ifndef CIPHERPP_SRC_FORTUNA_IMPLEMENTATION_H
#define CIPHERPP_SRC_FORTUNA_IMPLEMENTATION_H

#include <cipherpp/modes.h>
#include <cipherpp/rng.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace cipherpp_ng {
namespace internal {

using byte_vector = std::vector<std::uint8_t>;

// Reads n bytes from the kernel's random source (getrandom); false when the
// kernel cannot give them.
bool read_os_random(std::uint8_t* out, std::size_t n);

struct entropy_config {
    // Operating-system random bytes; an empty function switches the
    // platform source off.
    std::function<bool(std::uint8_t*, std::size_t)> os_random = read_os_random;
    // The clock in seconds and the C library generator seeded with it.
    std::function<std::time_t()> clock = [] { return std::time(nullptr); };
    std::function<int(unsigned)> seeded_rand = [](unsigned seed) {
        std::srand(seed);
        return std::rand();
    };
    bool run_gatherer = true;
};

// State read back by tests.
struct fortuna_state {
    std::uint32_t reseed_count;
    std::uint32_t request_count;
    std::uint32_t bytes_since_reseed;
    std::vector<std::size_t> pool_sizes;
    byte_vector key;
    bool started;
    bool running;
};

class fortuna_implementation_base : public rng_interface {
public:
    static constexpr std::size_t pool_count = 32;
    static constexpr std::uint32_t reseed_byte_limit = 0xFFFFF;
    static constexpr std::uint32_t reseed_request_limit = 7;
    static constexpr std::size_t pool_compress_limit = 749;
    static constexpr std::chrono::milliseconds gather_interval{100};

    ~fortuna_implementation_base() override;

    // Returns true when name is non-empty; the name is not otherwise used.
    bool start(const std::string& name) override;
    bool stop(const std::string& name) override;

    std::uint8_t generate_byte() override;
    std::uint8_t generate_nonzero_byte() override;
    void generate_block(std::uint8_t* buffer, std::uint32_t length) override;
    void generate_nonzero_block(std::uint8_t* buffer, std::uint32_t length) override;

    // Reseeds when 8 requests or more than 0xFFFFF bytes have passed since
    // the last reseed. The caller holds the generator mutex. On failure the
    // old key and generator stay in use and the pools keep their bytes.
    virtual void reseed();
    // One pass of every source over every pool.
    virtual void gather();
    virtual void compress_pool(byte_vector& pool);
    // The generator mutex.
    virtual void lock();
    virtual void unlock();

    fortuna_state state();

protected:
    explicit fortuna_implementation_base(entropy_config config);

    // Builds the keyed output cipher; a reseed installs it only when this
    // and the discard of its first blocks succeed.
    virtual std::unique_ptr<cipherpp::SymmetricEncipher> build_generator(const byte_vector& key);

    // Each source appends count bytes to every pool, pool 0 first.
    void time_entropy(std::vector<byte_vector>& pools, std::uint32_t count);
    void null_entropy(std::vector<byte_vector>& pools, std::uint32_t count);

    using entropy_source = std::function<void(std::vector<byte_vector>&, std::uint32_t)>;
    void register_sources(entropy_source platform);
    bool start_locked(const std::string& name);
    void stop_locked();
    bool started() const;

    entropy_config config_;

private:
    void gatherer_loop();
    // Encrypts one zeroed block with the generator and counts it.
    void next_block(std::uint8_t* block);
    void require_started() const;

    std::vector<byte_vector> pools_;
    std::vector<entropy_source> sources_;
    std::uint32_t reseed_count_;
    std::uint32_t request_count_;
    std::unique_ptr<cipherpp::SymmetricEncipher> generator_;
    std::uint32_t bytes_since_reseed_;
    byte_vector key_;
    bool started_;
    std::atomic<bool> running_;
    std::thread gatherer_;

    std::mutex generator_mutex_;
    std::mutex pool_mutex_;
    // Wakes the gathering thread from its wait when it must end.
    std::mutex wake_mutex_;
    std::condition_variable wake_;
};

class fortuna_implementation_platform_generic : public fortuna_implementation_base {
public:
    // Builds and starts the generator; on failure the exception passes and
    // nothing is left running.
    explicit fortuna_implementation_platform_generic(entropy_config config = entropy_config());
    ~fortuna_implementation_platform_generic() override;

    // Returns true when already started, else the base start's result.
    bool start(const std::string& name) override;

    // Appends count operating-system random bytes to every pool, all of
    // them drawn in one call; raises 152, with no pool changed, when the
    // system has none to give.
    virtual void platform_entropy(std::vector<byte_vector>& pools, std::uint32_t count);
};

// The implementation a fortuna_rng creates.
fortuna_implementation_platform_generic* make_platform_implementation();

} // namespace internal
} // namespace cipherpp_ng

#endif
