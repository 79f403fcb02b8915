// The Fortuna generator: pools, sources, reseeds, output and the gathering
// thread.
//
// Lock order: generator mutex, then pool mutex. The gathering thread takes
// only the pool mutex (inside gather) and the wake mutex (while it waits),
// so stop can join it while holding the generator mutex.
#include "rng/fortuna_implementation.h"

#include "cipher/block_engine.h"

#include <cipherpp/exception.h>
#include <cipherpp/hash.h>
#include <cipherpp/symmetric.h>

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

namespace cipherpp_ng {
namespace internal {

namespace {

constexpr std::int32_t generator_algorithm = 4; // Twofish
constexpr std::uint32_t generator_mode = 7;     // CTR
constexpr std::size_t generator_discard = 80;   // five counter blocks
constexpr std::size_t pool_reserve = 1006;
constexpr std::uint32_t entropy_per_call = 4;

// Counts output bytes without wrapping, so that a huge request still forces
// the reseed it has earned.
std::uint32_t saturating_add(std::uint32_t a, std::size_t b)
{
    const std::uint64_t sum = static_cast<std::uint64_t>(a) + b;
    return sum > std::numeric_limits<std::uint32_t>::max()
               ? std::numeric_limits<std::uint32_t>::max()
               : static_cast<std::uint32_t>(sum);
}

// Holds the generator mutex through the virtual lock and unlock.
class generator_guard {
public:
    explicit generator_guard(fortuna_implementation_base& rng) : rng_(rng) { rng_.lock(); }
    ~generator_guard() { rng_.unlock(); }
    generator_guard(const generator_guard&) = delete;
    generator_guard& operator=(const generator_guard&) = delete;

private:
    fortuna_implementation_base& rng_;
};

} // namespace

bool read_os_random(std::uint8_t* out, std::size_t n)
{
    while (n > 0) {
        const ssize_t got = getrandom(out, n, 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        out += got;
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

// Base ----------------------------------------------------------------------

fortuna_implementation_base::fortuna_implementation_base(entropy_config config)
    : config_(std::move(config)),
      pools_(pool_count),
      reseed_count_(0),
      request_count_(0),
      bytes_since_reseed_(0),
      started_(false),
      running_(false)
{
    for (byte_vector& pool : pools_)
        pool.reserve(pool_reserve);
}

fortuna_implementation_base::~fortuna_implementation_base()
{
    std::lock_guard<std::mutex> guard(generator_mutex_);
    if (started_ || gatherer_.joinable())
        stop_locked();
}

void fortuna_implementation_base::lock() { generator_mutex_.lock(); }
void fortuna_implementation_base::unlock() { generator_mutex_.unlock(); }

bool fortuna_implementation_base::start(const std::string& name)
{
    generator_guard guard(*this);
    return start_locked(name);
}

bool fortuna_implementation_base::stop(const std::string& /*name*/)
{
    generator_guard guard(*this);
    stop_locked();
    return true;
}

void fortuna_implementation_base::register_sources(entropy_source platform)
{
    // A restart registers afresh rather than adding the sources twice.
    std::lock_guard<std::mutex> pools(pool_mutex_);
    sources_.clear();
    sources_.push_back(std::move(platform));
}

bool fortuna_implementation_base::start_locked(const std::string& name)
{
    if (started_)
        stop_locked();
    const bool result = !name.empty();
    {
        std::lock_guard<std::mutex> pools(pool_mutex_);
        sources_.push_back(
            [this](std::vector<byte_vector>& pools, std::uint32_t n) { time_entropy(pools, n); });
        sources_.push_back(
            [this](std::vector<byte_vector>& pools, std::uint32_t n) { null_entropy(pools, n); });
    }
    gather();
    bytes_since_reseed_ = reseed_byte_limit + 1;
    reseed();

    running_ = true;
    if (config_.run_gatherer) {
        try {
            gatherer_ = std::thread(&fortuna_implementation_base::gatherer_loop, this);
        } catch (...) {
            running_ = false;
            throw cipherpp::exception(cipherpp::ERR_RNG_THREAD);
        }
    }
    started_ = true;
    return result;
}

void fortuna_implementation_base::stop_locked()
{
    {
        std::lock_guard<std::mutex> wake(wake_mutex_);
        running_ = false;
    }
    wake_.notify_all();
    // Joined, not detached: the thread reads this object until it returns.
    if (gatherer_.joinable())
        gatherer_.join();
    started_ = false;
}

void fortuna_implementation_base::gatherer_loop()
{
    std::unique_lock<std::mutex> wake(wake_mutex_);
    while (running_) {
        wake.unlock();
        try {
            gather();
        } catch (...) {
            // A pass that failed is made good by the next one; a reseed
            // gathers itself and reports its own failure to its caller.
        }
        wake.lock();
        wake_.wait_for(wake, gather_interval, [this] { return !running_; });
    }
}

void fortuna_implementation_base::gather()
{
    std::lock_guard<std::mutex> pools(pool_mutex_);
    for (const entropy_source& source : sources_)
        source(pools_, entropy_per_call);
    for (byte_vector& pool : pools_)
        if (pool.size() > pool_compress_limit)
            compress_pool(pool);
}

void fortuna_implementation_base::compress_pool(byte_vector& pool)
{
    cipherpp::Hash hash(cipherpp::HASH_SHA256);
    if (!pool.empty())
        hash.update(pool.data(), pool.size());
    const std::uint8_t* digest = hash.final();
    pool.assign(digest, digest + hash.digestSize());
}

// One reading of the clock serves every pool of a pass: seeding the C
// library generator is costly, and within one second it gives the same
// value anyway.
void fortuna_implementation_base::time_entropy(std::vector<byte_vector>& pools, std::uint32_t count)
{
    const auto seed = static_cast<unsigned>(config_.clock());
    const auto value = static_cast<std::uint32_t>(config_.seeded_rand(seed));
    const std::uint8_t bytes[4] = {
        static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
        static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
    for (byte_vector& pool : pools)
        for (std::uint32_t added = 0; added < count;) {
            const std::uint32_t n = std::min<std::uint32_t>(4, count - added);
            pool.insert(pool.end(), bytes, bytes + n);
            added += n;
        }
}

void fortuna_implementation_base::null_entropy(std::vector<byte_vector>& /*pools*/,
                                               std::uint32_t /*count*/)
{
}

std::unique_ptr<cipherpp::SymmetricEncipher>
fortuna_implementation_base::build_generator(const byte_vector& key)
{
    // A reseed replaces the key so that earlier output cannot be worked out
    // from what is in memory later: its schedule is not kept.
    const cipherpp::detail::KeyScheduleNotKept notKept;
    return std::make_unique<cipherpp::SymmetricEncipher>(
        generator_algorithm, generator_mode, key.data(), key.data() + key.size(), nullptr, nullptr);
}

void fortuna_implementation_base::reseed()
{
    if (bytes_since_reseed_ <= reseed_byte_limit && request_count_ <= reseed_request_limit)
        return;
    gather();

    // The pools stay locked until the new generator is in place, so that a
    // failure leaves them, the key and the generator exactly as they were.
    std::lock_guard<std::mutex> pools(pool_mutex_);
    cipherpp::Hash hash(cipherpp::HASH_DOUBLE_SHA256);
    std::vector<std::size_t> used;
    if (!key_.empty())
        hash.update(key_.data(), key_.size());
    auto take = [&](std::size_t i) {
        if (pools_[i].empty())
            return;
        hash.update(pools_[i].data(), pools_[i].size());
        used.push_back(i);
    };
    take(0);
    for (std::size_t i = 1; i < pool_count && (std::uint64_t{1} << i) <= reseed_count_; ++i)
        if (reseed_count_ % (std::uint64_t{1} << i) == 0)
            take(i);
    if (reseed_count_ == std::numeric_limits<std::uint32_t>::max())
        take(pool_count - 1);
    const std::uint8_t* digest = hash.final();
    byte_vector key(digest, digest + cipherpp::SymmetricAlgorithm::defaultKeyLengthOf(generator_algorithm));

    std::unique_ptr<cipherpp::SymmetricEncipher> next;
    try {
        next = build_generator(key);
        std::uint8_t discard[generator_discard] = {};
        next->processInPlace(discard, discard + sizeof discard);
    } catch (...) {
        throw cipherpp::exception(cipherpp::ERR_RNG_FAILURE);
    }

    for (std::size_t i : used)
        pools_[i].clear();
    ++reseed_count_;
    key_.swap(key);
    std::fill(key.begin(), key.end(), 0);
    generator_.swap(next);
    bytes_since_reseed_ = 0;
    request_count_ = 0;
}

void fortuna_implementation_base::require_started() const
{
    if (!started_ || !generator_)
        throw cipherpp::exception(cipherpp::ERR_RNG_NOT_STARTED);
}

void fortuna_implementation_base::next_block(std::uint8_t* block)
{
    const unsigned size = generator_->blockSize();
    std::memset(block, 0, size);
    generator_->processInPlace(block, block + size);
    bytes_since_reseed_ = saturating_add(bytes_since_reseed_, size);
}

std::uint8_t fortuna_implementation_base::generate_byte()
{
    generator_guard guard(*this);
    require_started();
    ++request_count_;
    byte_vector block(generator_->blockSize());
    next_block(block.data());
    reseed();
    // A fixed position: letting the block's own bytes pick the position
    // would favour the values that point at themselves.
    return block[0];
}

std::uint8_t fortuna_implementation_base::generate_nonzero_byte()
{
    generator_guard guard(*this);
    require_started();
    ++request_count_;
    byte_vector block(generator_->blockSize());
    std::uint8_t result = 0;
    while (result == 0) {
        next_block(block.data());
        for (std::uint8_t b : block)
            if (b != 0) {
                result = b;
                break;
            }
    }
    reseed();
    return result;
}

void fortuna_implementation_base::generate_block(std::uint8_t* buffer, std::uint32_t length)
{
    generator_guard guard(*this);
    require_started();
    ++request_count_;
    if (buffer == nullptr || length == 0)
        return;
    const std::uint32_t size = generator_->blockSize();
    const std::uint32_t whole = size * (length / size);
    if (whole > 0) {
        generator_->processInPlace(buffer, buffer + whole);
        bytes_since_reseed_ = saturating_add(bytes_since_reseed_, whole);
    }
    if (length > whole) {
        byte_vector block(size);
        next_block(block.data());
        std::memcpy(buffer + whole, block.data(), length - whole);
    }
    reseed();
}

void fortuna_implementation_base::generate_nonzero_block(std::uint8_t* buffer, std::uint32_t length)
{
    generate_block(buffer, length);
    if (buffer == nullptr)
        return;
    for (std::uint32_t i = 0; i < length; ++i)
        if (buffer[i] == 0)
            buffer[i] = generate_nonzero_byte();
}

fortuna_state fortuna_implementation_base::state()
{
    generator_guard guard(*this);
    std::lock_guard<std::mutex> pools(pool_mutex_);
    fortuna_state s{reseed_count_, request_count_, bytes_since_reseed_, {}, key_, started_, running_};
    for (const byte_vector& pool : pools_)
        s.pool_sizes.push_back(pool.size());
    return s;
}

bool fortuna_implementation_base::started() const { return started_; }

// Platform implementation ----------------------------------------------------

fortuna_implementation_platform_generic::fortuna_implementation_platform_generic(entropy_config config)
    : fortuna_implementation_base(std::move(config))
{
    start(std::string());
}

fortuna_implementation_platform_generic::~fortuna_implementation_platform_generic()
{
    // Stop here, not only in the base: the thread calls platform_entropy,
    // which must not outlive this part of the object.
    generator_guard guard(*this);
    if (started())
        stop_locked();
}

bool fortuna_implementation_platform_generic::start(const std::string& name)
{
    generator_guard guard(*this);
    if (started())
        return true;
    register_sources(
        [this](std::vector<byte_vector>& pools, std::uint32_t n) { platform_entropy(pools, n); });
    return start_locked(name);
}

// One kernel call for the whole pass rather than one per pool: a reseed
// gathers, and the calls were most of what a reseed cost.
void fortuna_implementation_platform_generic::platform_entropy(std::vector<byte_vector>& pools,
                                                               std::uint32_t count)
{
    if (!config_.os_random || pools.empty() || count == 0)
        return;
    byte_vector drawn(pools.size() * count);
    if (!config_.os_random(drawn.data(), drawn.size()))
        throw cipherpp::exception(cipherpp::ERR_RNG_FAILURE);
    const std::uint8_t* next = drawn.data();
    for (byte_vector& pool : pools) {
        pool.insert(pool.end(), next, next + count);
        next += count;
    }
    std::fill(drawn.begin(), drawn.end(), 0);
}

fortuna_implementation_platform_generic* make_platform_implementation()
{
    return new fortuna_implementation_platform_generic();
}

} // namespace internal
} // namespace cipherpp_ng
