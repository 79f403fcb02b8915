// Byte vector, allocator growth and the failed-assertion path.
#include <orvteli/vector.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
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
    void releaseHook(unsigned char** buffer, std::uint32_t size) override
    {
        seen.assign(*buffer, *buffer + size);
    }
    std::vector<unsigned char> seen;
};

TEST(Allocator, GrowthTable)
{
    const struct {
        std::int32_t percentage;
        std::uint32_t capacity, newsize;
        bool grow;
        std::uint32_t expected;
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
        std::uint32_t capacity = c.capacity;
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
    std::uint32_t capacity = 7;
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
            std::uint32_t capacity = 4;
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
