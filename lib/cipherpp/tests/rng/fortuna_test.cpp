// Tests of the Fortuna generator. With the platform source off and the clock
// and C library generator fixed, the generator is deterministic, and its
// output is checked against a model built here from Crypto++'s SHA-256 and
// Twofish: key = SHA-256(SHA-256(old key | pools))[0..16], output = the
// Twofish keystream of the counter blocks 0^12 | counter (big-endian).
#include "../../src/rng/fortuna_implementation.h"

#include <cipherpp/exception.h>
#include <cipherpp/rng.h>

#include <cryptopp/sha.h>
#include <cryptopp/twofish.h>
#include <gtest/gtest.h>

#include "../common/crypto_test_util.h"

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using cipherpp_ng::internal::byte_vector;
using cipherpp_ng::internal::entropy_config;
using cipherpp_ng::internal::fortuna_implementation_platform_generic;
using crypto_test::expectCode;

constexpr std::time_t fixed_time = 1200000000;
constexpr std::uint32_t fixed_rand = static_cast<std::uint32_t>(fixed_time) ^ 0x5A5A1234u;

entropy_config fixed_config(bool os_source = false)
{
    entropy_config c;
    if (!os_source)
        c.os_random = nullptr;
    c.clock = [] { return fixed_time; };
    c.seeded_rand = [](unsigned seed) { return static_cast<int>(seed ^ 0x5A5A1234u); };
    c.run_gatherer = false;
    return c;
}

// The model ------------------------------------------------------------------

// What time_entropy appends per call under fixed_config.
byte_vector rand_bytes(int calls)
{
    byte_vector out;
    for (int i = 0; i < calls; ++i)
        for (int shift = 24; shift >= 0; shift -= 8)
            out.push_back(static_cast<std::uint8_t>(fixed_rand >> shift));
    return out;
}

byte_vector next_key(const byte_vector& seed_material)
{
    std::uint8_t first[32], second[32];
    CryptoPP::SHA256().CalculateDigest(first, seed_material.data(), seed_material.size());
    CryptoPP::SHA256().CalculateDigest(second, first, sizeof first);
    return byte_vector(second, second + 16);
}

byte_vector concat(std::initializer_list<byte_vector> parts)
{
    byte_vector out;
    for (const byte_vector& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

byte_vector keystream(const byte_vector& key, std::uint32_t counter)
{
    std::uint8_t block[16] = {};
    block[12] = static_cast<std::uint8_t>(counter >> 24);
    block[13] = static_cast<std::uint8_t>(counter >> 16);
    block[14] = static_cast<std::uint8_t>(counter >> 8);
    block[15] = static_cast<std::uint8_t>(counter);
    CryptoPP::Twofish::Encryption cipher(key.data(), key.size());
    std::uint8_t out[16];
    cipher.ProcessBlock(block, out);
    return byte_vector(out, out + 16);
}

// Helpers ----------------------------------------------------------------------


void expect_all_generate_calls_fail(cipherpp_ng::rng_interface& rng, std::int32_t code)
{
    std::uint8_t buffer[8];
    expectCode([&] { rng.generate_byte(); }, code);
    expectCode([&] { rng.generate_nonzero_byte(); }, code);
    expectCode([&] { rng.generate_block(buffer, sizeof buffer); }, code);
    expectCode([&] { rng.generate_nonzero_block(buffer, sizeof buffer); }, code);
}

byte_vector draw(cipherpp_ng::rng_interface& rng, std::uint32_t n)
{
    byte_vector out(n);
    rng.generate_block(out.data(), n);
    return out;
}

std::size_t thread_count()
{
    std::size_t n = 0;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(dir))
            if (entry->d_name[0] != '.')
                ++n;
        closedir(dir);
    }
    return n;
}

// Deterministic behaviour ---------------------------------------------------------

TEST(Fortuna, StartReseedsOnceFromPoolZero)
{
    fortuna_implementation_platform_generic rng(fixed_config());
    const auto s = rng.state();
    EXPECT_TRUE(s.started);
    EXPECT_EQ(s.reseed_count, 1u);
    EXPECT_EQ(s.request_count, 0u);
    EXPECT_EQ(s.bytes_since_reseed, 0u);
    // Pool 0 held two time samples (start's gather and the reseed's) and
    // was used up; every other pool keeps its two.
    EXPECT_EQ(s.key, next_key(rand_bytes(2)));
    EXPECT_EQ(s.pool_sizes[0], 0u);
    for (std::size_t i = 1; i < s.pool_sizes.size(); ++i)
        EXPECT_EQ(s.pool_sizes[i], 8u) << "pool " << i;
    EXPECT_EQ(s.pool_sizes.size(), 32u);
}

TEST(Fortuna, OutputIsTheCounterKeystreamAfterFiveDiscardedBlocks)
{
    fortuna_implementation_platform_generic rng(fixed_config());
    const byte_vector key = next_key(rand_bytes(2));

    // 20 bytes: one block in place and four bytes of a scratch block.
    byte_vector out = draw(rng, 20);
    EXPECT_EQ(byte_vector(out.begin(), out.begin() + 16), keystream(key, 6));
    const byte_vector scratch = keystream(key, 7);
    EXPECT_EQ(byte_vector(out.begin() + 16, out.end()),
              byte_vector(scratch.begin(), scratch.begin() + 4));
    EXPECT_EQ(rng.state().bytes_since_reseed, 32u);
    EXPECT_EQ(rng.state().request_count, 1u);

    EXPECT_EQ(rng.generate_byte(), keystream(key, 8)[0]);

    // The buffer's own contents are encrypted, not overwritten.
    byte_vector given(16, 0xA5);
    rng.generate_block(given.data(), 16);
    const byte_vector ks = keystream(key, 9);
    for (std::size_t i = 0; i < 16; ++i)
        EXPECT_EQ(given[i], static_cast<std::uint8_t>(0xA5 ^ ks[i]));

    std::uint8_t first_nonzero = 0;
    for (std::uint8_t b : keystream(key, 10))
        if (b != 0) {
            first_nonzero = b;
            break;
        }
    EXPECT_EQ(rng.generate_nonzero_byte(), first_nonzero);
}

TEST(Fortuna, EighthRequestReseedsWithKeyAndScheduledPools)
{
    fortuna_implementation_platform_generic rng(fixed_config());
    const byte_vector key1 = next_key(rand_bytes(2));

    for (int i = 0; i < 7; ++i)
        rng.generate_byte();
    EXPECT_EQ(rng.state().reseed_count, 1u);
    rng.generate_byte();
    // Reseed count 1 uses the old key and pool 0 (one fresh sample).
    const byte_vector key2 = next_key(concat({key1, rand_bytes(1)}));
    EXPECT_EQ(rng.state().reseed_count, 2u);
    EXPECT_EQ(rng.state().key, key2);
    EXPECT_EQ(rng.state().request_count, 0u);
    EXPECT_EQ(rng.generate_byte(), keystream(key2, 6)[0]);

    for (int i = 0; i < 7; ++i)
        rng.generate_byte();
    // Reseed count 2 adds pool 1, which has gathered four samples by now.
    EXPECT_EQ(rng.state().key, next_key(concat({key2, rand_bytes(1), rand_bytes(4)})));

    // Pools used by the reseed with count k are 0 and every i with 2^i | k.
    for (std::uint32_t k = 3; k <= 8; ++k) {
        for (int i = 0; i < 8; ++i)
            rng.generate_byte();
        const auto s = rng.state();
        ASSERT_EQ(s.reseed_count, k + 1);
        EXPECT_EQ(s.pool_sizes[0], 0u);
        for (std::uint32_t i = 1; i < 32; ++i)
            EXPECT_EQ(s.pool_sizes[i] == 0, (1u << i) <= k && k % (1u << i) == 0)
                << "reseed count " << k << ", pool " << i;
    }
}

// The platform source draws once per pass for all 32 pools and gives pool i
// the draw's bytes [4i, 4i + 4), each followed by that pass's time sample.
TEST(Fortuna, OneOperatingSystemDrawPerPassFillsEveryPool)
{
    auto draws = std::make_shared<std::vector<byte_vector>>();
    entropy_config config = fixed_config(true);
    config.os_random = [draws](std::uint8_t* out, std::size_t n) {
        byte_vector d(n);
        for (std::size_t i = 0; i < n; ++i)
            d[i] = static_cast<std::uint8_t>(draws->size() * 61 + i * 7);
        std::copy(d.begin(), d.end(), out);
        draws->push_back(d);
        return true;
    };
    auto share = [&](std::size_t draw, std::size_t pool) {
        const byte_vector& d = (*draws)[draw];
        return concat({byte_vector(d.begin() + 4 * pool, d.begin() + 4 * pool + 4), rand_bytes(1)});
    };

    fortuna_implementation_platform_generic rng(config);
    // The start's gather and its reseed's gather.
    ASSERT_EQ(draws->size(), 2u);
    EXPECT_EQ((*draws)[0].size(), 32u * 4);
    const byte_vector key1 = next_key(concat({share(0, 0), share(1, 0)}));
    EXPECT_EQ(rng.state().key, key1);

    for (int i = 0; i < 16; ++i)
        rng.generate_byte();
    // Two more reseeds, one draw each; the second takes pool 1 as well.
    ASSERT_EQ(draws->size(), 4u);
    const byte_vector key2 = next_key(concat({key1, share(2, 0)}));
    EXPECT_EQ(rng.state().key,
              next_key(concat({key2, share(3, 0), share(0, 1), share(1, 1), share(2, 1), share(3, 1)})));
}

TEST(Fortuna, ByteCountForcesReseedAboveFFFFF)
{
    struct Case { std::uint32_t length; std::uint32_t reseeds; };
    // 0xFFFFF bytes count as 0x100000: whole blocks plus a full scratch block.
    const Case cases[] = {{0xFFFF0, 1}, {0xFFFFF, 2}, {0x100000, 2}};
    for (const Case& c : cases) {
        fortuna_implementation_platform_generic rng(fixed_config());
        draw(rng, c.length);
        EXPECT_EQ(rng.state().reseed_count, c.reseeds) << c.length;
    }
}

TEST(Fortuna, EmptyRequestsCountButDoNotReseed)
{
    fortuna_implementation_platform_generic rng(fixed_config());
    std::uint8_t byte = 0;
    for (int i = 0; i < 4; ++i) {
        rng.generate_block(nullptr, 5);
        rng.generate_block(&byte, 0);
    }
    auto s = rng.state();
    EXPECT_EQ(s.request_count, 8u);
    EXPECT_EQ(s.bytes_since_reseed, 0u);
    EXPECT_EQ(s.reseed_count, 1u);
    rng.generate_byte();
    EXPECT_EQ(rng.state().reseed_count, 2u);
}

TEST(Fortuna, PoolsAreFoldedAbove749Bytes)
{
    fortuna_implementation_platform_generic rng(fixed_config());
    bool folded = false;
    for (int pass = 0; pass < 200; ++pass) {
        rng.gather();
        const auto sizes = rng.state().pool_sizes;
        for (std::size_t size : sizes)
            ASSERT_LE(size, 749u);
        folded = folded || sizes[1] == 32;
    }
    EXPECT_TRUE(folded);
}

TEST(Fortuna, GenerateByteIsUnbiased)
{
    // Picking scratch[scratch[0] mod 16] returns a multiple of 16 almost
    // twice as often as it should (31/256 instead of 16/256).
    fortuna_implementation_platform_generic rng(fixed_config());
    const int draws = 16384;
    int multiples_of_16 = 0;
    for (int i = 0; i < draws; ++i)
        multiples_of_16 += rng.generate_byte() % 16 == 0;
    EXPECT_NEAR(multiples_of_16, draws / 16, 150);
}

TEST(Fortuna, NonzeroOperationsNeverGiveZero)
{
    fortuna_implementation_platform_generic rng(fixed_config());
    byte_vector raw = draw(rng, 4096);
    ASSERT_NE(std::count(raw.begin(), raw.end(), 0), 0);

    byte_vector out(4096);
    rng.generate_nonzero_block(out.data(), 4096);
    EXPECT_EQ(std::count(out.begin(), out.end(), 0), 0);
    for (int i = 0; i < 256; ++i)
        ASSERT_NE(rng.generate_nonzero_byte(), 0);
}

// Entropy from the operating system ---------------------------------------------

TEST(Fortuna, GeneratorsStartedInTheSameSecondDiffer)
{
    // Without the platform source, equal clock and rand give equal output.
    fortuna_implementation_platform_generic a(fixed_config(false));
    fortuna_implementation_platform_generic b(fixed_config(false));
    EXPECT_EQ(draw(a, 32), draw(b, 32));

    fortuna_implementation_platform_generic c(fixed_config(true));
    fortuna_implementation_platform_generic d(fixed_config(true));
    EXPECT_NE(draw(c, 32), draw(d, 32));

    cipherpp_ng::fortuna_rng e, f;
    EXPECT_NE(draw(e, 32), draw(f, 32));
}

TEST(Fortuna, PlatformSourceFailureRaises152)
{
    entropy_config failing = fixed_config();
    failing.os_random = [](std::uint8_t*, std::size_t) { return false; };
    expectCode([&] { fortuna_implementation_platform_generic rng(failing); },
                cipherpp::ERR_RNG_FAILURE);

    // Failing later, inside a reseed: the request reports it, the pools are
    // not left locked and the next request reseeds normally.
    auto broken = std::make_shared<std::atomic<bool>>(false);
    entropy_config flaky = fixed_config();
    flaky.os_random = [broken](std::uint8_t* out, std::size_t n) {
        return !*broken && cipherpp_ng::internal::read_os_random(out, n);
    };
    fortuna_implementation_platform_generic rng(flaky);
    for (int i = 0; i < 7; ++i)
        rng.generate_byte();
    *broken = true;
    expectCode([&] { rng.generate_byte(); }, cipherpp::ERR_RNG_FAILURE);
    EXPECT_EQ(rng.state().reseed_count, 1u);
    *broken = false;
    rng.generate_byte();
    EXPECT_EQ(rng.state().reseed_count, 2u);
}

class failing_rekey : public fortuna_implementation_platform_generic {
public:
    using fortuna_implementation_platform_generic::fortuna_implementation_platform_generic;
    bool fail = false;

protected:
    std::unique_ptr<cipherpp::SymmetricEncipher> build_generator(const byte_vector& key) override
    {
        if (fail)
            throw std::runtime_error("no cipher");
        return fortuna_implementation_platform_generic::build_generator(key);
    }
};

TEST(Fortuna, FailedReseedKeepsTheOldGenerator)
{
    failing_rekey rng(fixed_config());
    const byte_vector key1 = next_key(rand_bytes(2));
    for (int i = 0; i < 7; ++i)
        rng.generate_byte(); // counter blocks 6 to 12
    rng.fail = true;
    expectCode([&] { rng.generate_byte(); }, cipherpp::ERR_RNG_FAILURE); // block 13
    const auto s = rng.state();
    EXPECT_EQ(s.reseed_count, 1u);
    EXPECT_EQ(s.key, key1);
    EXPECT_NE(s.pool_sizes[0], 0u);

    // The old keystream goes on; the next request reseeds once it can.
    rng.fail = false;
    EXPECT_EQ(draw(rng, 16), keystream(key1, 14));
    EXPECT_EQ(rng.state().reseed_count, 2u);
}

// Life cycle ---------------------------------------------------------------------------

TEST(Fortuna, StoppedImplementationRaises153)
{
    fortuna_implementation_platform_generic rng(fixed_config());
    EXPECT_TRUE(rng.stop(""));
    EXPECT_FALSE(rng.state().started);
    expect_all_generate_calls_fail(rng, cipherpp::ERR_RNG_NOT_STARTED);
    EXPECT_FALSE(rng.start(""));
    EXPECT_TRUE(rng.start("again")); // already started
    EXPECT_EQ(draw(rng, 4).size(), 4u);
}

TEST(Fortuna, FrontEndStopAndStart)
{
    cipherpp_ng::fortuna_rng rng;
    EXPECT_FALSE(rng.start("")); // running: nothing changes
    const std::size_t running = thread_count();

    EXPECT_TRUE(rng.stop(""));
    EXPECT_EQ(thread_count(), running - 1);
    expect_all_generate_calls_fail(rng, cipherpp::ERR_RNG_NO_IMPLEMENTATION);
    EXPECT_FALSE(rng.stop(""));

    EXPECT_TRUE(rng.start("")); // a new implementation, started by its constructor
    EXPECT_EQ(thread_count(), running);
    EXPECT_EQ(draw(rng, 64).size(), 64u);
}

TEST(Fortuna, GatheringThreadFeedsThePools)
{
    entropy_config live;
    live.run_gatherer = true;
    fortuna_implementation_platform_generic rng(live);
    EXPECT_TRUE(rng.state().running);
    // Each pool ends the start with two samples of both sources.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (rng.state().pool_sizes[1] <= 16 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_GT(rng.state().pool_sizes[1], 16u);
}

TEST(Fortuna, HolderJoinsTheGatheringThread)
{
    const std::size_t before = thread_count();
    for (int cycle = 0; cycle < 20; ++cycle) {
        RngHolder holder;
        ensureGlobalRng(holder);
        cipherpp_ng::rng_interface* first = holder.get();
        ASSERT_NE(first, nullptr);
        ensureGlobalRng(holder);
        EXPECT_EQ(holder.get(), first);
        EXPECT_EQ(thread_count(), before + 1);
        holder->generate_byte();
    }
    EXPECT_EQ(thread_count(), before);
}

TEST(Fortuna, GlobalGeneratorServesConcurrentThreads)
{
    ensureGlobalRng(globalRng);
    const int per_thread = 2000;
    std::vector<byte_vector> blocks[2];
    std::atomic<int> failures{0};
    auto worker = [&](std::vector<byte_vector>& out) {
        try {
            for (int i = 0; i < per_thread; ++i) {
                out.push_back(draw(*globalRng.get(), 16));
                globalRng->generate_nonzero_byte();
            }
        } catch (...) {
            ++failures;
        }
    };
    std::thread t1(worker, std::ref(blocks[0]));
    std::thread t2(worker, std::ref(blocks[1]));
    t1.join();
    t2.join();
    EXPECT_EQ(failures, 0);
    std::set<byte_vector> distinct(blocks[0].begin(), blocks[0].end());
    distinct.insert(blocks[1].begin(), blocks[1].end());
    EXPECT_EQ(distinct.size(), 2u * per_thread);
}

TEST(FortunaDeathTest, ExitWithLiveGlobalGeneratorIsClean)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ensureGlobalRng(globalRng);
            globalRng->generate_byte();
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace
