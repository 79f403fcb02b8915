// Byte vector, allocator growth and the failed-assertion path.
#include <orvteli/vector.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

namespace {

typedef orvteli::vector<unsigned char> bytes;

bytes makeBytes(std::size_t n, unsigned char first)
{
    std::vector<unsigned char> v(n);
    for (std::size_t i = 0; i < n; ++i)
        v[i] = static_cast<unsigned char>(first + i);
    bytes b;
    b.assign(v.data(), v.data() + n);
    return b;
}

// Records what the buffer held when the hook ran.
class RecordingAllocator : public orvteli::std_allocator<unsigned char> {
public:
    void releaseHook(unsigned char** buffer, std::size_t size) override
    {
        seen.assign(*buffer, *buffer + size);
    }
    std::vector<unsigned char> seen;
};

TEST(Allocator, GrowthTable)
{
    const struct {
        std::int32_t percentage;
        std::size_t capacity, newsize;
        bool grow;
        std::size_t expected;
    } cases[] = {
        {100, 16, 20, true, 32},  // the old capacity doubled suffices
        {100, 16, 40, true, 80},  // otherwise newsize doubled
        {100, 16, 20, false, 20}, // exactly newsize without the grow flag
        {50, 16, 20, true, 24},   // 16 + 8
        {50, 16, 30, true, 45},   // 24 < 30: 30 + 15
        {33, 3, 4, true, 4},      // 3 + 0.99 + 0.5 truncates to 4
    };
    for (const auto& c : cases) {
        RecordingAllocator a;
        a.setGrowthPercentage(c.percentage);
        unsigned char* p = static_cast<unsigned char*>(std::malloc(c.capacity));
        for (std::uint32_t i = 0; i < c.capacity; ++i)
            p[i] = static_cast<unsigned char>(i + 1);
        std::size_t capacity = c.capacity;
        a.reallocate(&p, &capacity, c.newsize, c.grow, false);
        EXPECT_EQ(c.expected, capacity) << c.percentage << "% " << c.capacity << "->" << c.newsize;
        ASSERT_EQ(c.capacity, a.seen.size()) << "hook sees the old buffer";
        for (std::uint32_t i = 0; i < c.capacity; ++i) {
            EXPECT_EQ(i + 1, p[i]) << "contents kept at " << i;
            EXPECT_EQ(i + 1, a.seen[i]);
        }
        std::free(p);
    }
}

TEST(Allocator, FirstBufferHasExactlyNewsizeAndZeroAllocatesNothing)
{
    orvteli::std_allocator<unsigned char> a;
    unsigned char* p = nullptr;
    std::size_t capacity = 7;
    a.reallocate(&p, &capacity, 0, true, false);
    EXPECT_EQ(nullptr, p);
    EXPECT_EQ(7u, capacity);

    a.reallocate(&p, &capacity, 5, true, false);
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(5u, capacity);
    std::free(p);
}

TEST(AllocatorDeathTest, ZeroTargetAborts)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            orvteli::std_allocator<unsigned char> a;
            unsigned char* p = static_cast<unsigned char*>(std::malloc(4));
            std::size_t capacity = 4;
            a.reallocate(&p, &capacity, 0, false, false);
        },
        "^lib/orvteli/vector-impl/allocator:65: failed assertion `newsize > 0'\n");
}

TEST(Vector, AssignmentSizesCapacityExactlyAndNeverShrinks)
{
    bytes v;
    EXPECT_TRUE(v.empty());
    EXPECT_EQ(0u, v.capacity());

    const bytes digest = makeBytes(32, 0x10);
    v = digest;
    EXPECT_EQ(32u, v.size());
    EXPECT_EQ(32u, v.capacity());
    EXPECT_TRUE(v == digest);

    v = makeBytes(40, 0x80);
    EXPECT_EQ(40u, v.capacity());
    EXPECT_EQ(0x80, v.begin()[0]);
    EXPECT_EQ(0x80 + 39, v.begin()[39]);

    v = makeBytes(3, 1);
    EXPECT_EQ(3u, v.size());
    EXPECT_EQ(40u, v.capacity());

    v = bytes();
    EXPECT_TRUE(v.empty());
    EXPECT_EQ(40u, v.capacity());
}

TEST(Vector, CopiesAreIndependentAndCompareByBytes)
{
    bytes a = makeBytes(4, 1);
    const bytes& same = a;
    a = same; // self-assignment keeps the bytes
    EXPECT_EQ(4u, a.size());
    EXPECT_EQ(1, a.begin()[0]);

    bytes b(a);
    EXPECT_TRUE(a == b);
    b.begin()[0] = 9;
    EXPECT_EQ(1, a.begin()[0]);
    EXPECT_TRUE(a != b);
    EXPECT_TRUE(a != makeBytes(3, 1)); // a prefix is not equal
    EXPECT_TRUE(bytes() == bytes());

    a.clear();
    EXPECT_TRUE(a.empty());
    EXPECT_EQ(4u, a.capacity());
}

} // namespace

namespace {

// Sees the size a vector asks for and refuses it, so that a size beyond
// 4 GiB can be checked without the memory behind it.
class RefusingAllocator : public orvteli::std_allocator<unsigned char> {
public:
    void reallocate(unsigned char**, std::size_t*, std::size_t newsize, bool, bool)
    {
        asked = newsize;
        throw std::bad_alloc();
    }
    std::size_t asked = 0;
};

} // namespace

TEST(Vector, SizesBeyond32BitsReachTheAllocatorWhole)
{
    orvteli::vector<unsigned char, RefusingAllocator> v;
    const unsigned char small[1] = {0};
    const std::size_t huge = (std::size_t(1) << 32) + 16;  // cut to 32 bits: 16
    // Only the distance between the pointers is used: nothing is read.
    const unsigned char* last = reinterpret_cast<const unsigned char*>(
        reinterpret_cast<std::uintptr_t>(small) + huge);
    EXPECT_THROW(v.assign(small, last), std::bad_alloc);
    EXPECT_EQ(huge, v.allocator().asked);
    EXPECT_TRUE(v.empty());

    typedef orvteli::vector<std::uint64_t> words;
    EXPECT_EQ(std::size_t(1) << 35, words::bytesFor(std::size_t(1) << 32));
    EXPECT_THROW(words::bytesFor(SIZE_MAX / 8 + 1), std::bad_alloc);

    orvteli::std_allocator<unsigned char> a;
    // 3 GiB about doubles (the percentage is a float, hence not exactly)
    // instead of stopping at the 32-bit maximum; only the largest size caps.
    EXPECT_GT(a.enlarge(std::size_t(3) << 30), std::size_t(5) << 30);
    EXPECT_EQ(SIZE_MAX, a.enlarge(SIZE_MAX - 1));
}
