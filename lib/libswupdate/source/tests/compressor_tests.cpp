// The raw DEFLATE compressor: streams made by zlib directly in the test,
// round trips, cut and trailing data, the 2^13 window and the size limit.
#include <swupdate/compressor.h>

#include <gtest/gtest.h>
#include <zlib.h>

#include <functional>

namespace {

using sw_update::byte_vector;

// The (code, sub-code) of the sw_update::exception f raised, or (0, 0).
std::pair<int, int> failure_of(const std::function<void()>& f)
{
    try {
        f();
    } catch (const sw_update::exception& e) {
        return {e.get_code(), e.get_sub_code()};
    }
    return {0, 0};
}

// Raw deflate of the parts with zlib itself; a full flush after every part
// but the last, so that the stream can be cut at a part boundary. Returns
// the stream and the offsets where each flushed part ends.
byte_vector zlib_deflate(const std::vector<byte_vector>& parts, int window_bits,
                         std::vector<std::size_t>* boundaries = nullptr)
{
    z_stream s{};
    EXPECT_EQ(deflateInit2(&s, Z_DEFAULT_COMPRESSION, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY), Z_OK);
    byte_vector out;
    std::uint8_t buffer[16384];
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const int flush = i + 1 == parts.size() ? Z_FINISH : Z_FULL_FLUSH;
        s.next_in = const_cast<Bytef*>(parts[i].data());
        s.avail_in = static_cast<uInt>(parts[i].size());
        int rc;
        do {
            s.next_out = buffer;
            s.avail_out = sizeof buffer;
            rc = deflate(&s, flush);
            out.insert(out.end(), buffer, buffer + (sizeof buffer - s.avail_out));
        } while (s.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
        if (boundaries)
            boundaries->push_back(out.size());
    }
    deflateEnd(&s);
    return out;
}

byte_vector sample(std::size_t n)
{
    byte_vector data(n);
    std::uint32_t x = 12345;
    for (std::size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        data[i] = static_cast<std::uint8_t>((i % 7 == 0) ? (x >> 16) : 'a' + i % 26);
    }
    return data;
}

TEST(Compressor, InflatesStreamsMadeByZlib)
{
    struct Case {
        const char* name;
        byte_vector data;
    };
    const Case cases[] = {
        {"empty", {}},
        {"small", {'h', 'e', 'l', 'l', 'o'}},
        {"mixed 100 KiB", sample(100 * 1024)},
        // Far more than twice the stream plus 1000: several doublings.
        {"4 MiB of zeros", byte_vector(4 * 1024 * 1024, 0)},
    };
    for (const auto& c : cases) {
        sw_update::compressor z;
        byte_vector out{1, 2, 3}; // whatever it held is replaced
        z.decompress(zlib_deflate({c.data}, -13), out);
        EXPECT_EQ(out, c.data) << c.name;

        byte_vector packed;
        z.compress(c.data, packed);
        byte_vector back;
        z.decompress(packed, back);
        EXPECT_EQ(back, c.data) << c.name;
    }
}

TEST(Compressor, EmptyInputGivesTheEmptyFinalBlock)
{
    sw_update::compressor z;
    byte_vector packed;
    z.compress({}, packed);
    EXPECT_EQ(packed, (byte_vector{0x03, 0x00}));
}

TEST(Compressor, CutAndTrailingData)
{
    const byte_vector first = sample(5000);
    const byte_vector second = sample(7000);
    std::vector<std::size_t> boundaries;
    const byte_vector stream = zlib_deflate({first, second}, -13, &boundaries);

    sw_update::compressor z;
    // Cut after the first part: what was decoded up to the cut, no error.
    byte_vector out;
    z.decompress(byte_vector(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(boundaries[0])), out);
    EXPECT_EQ(out, first);

    // Bytes after the end of the stream (a signature block, say) are ignored.
    byte_vector with_tail = stream;
    with_tail.insert(with_tail.end(), 300, 0xEE);
    z.decompress(with_tail, out);
    byte_vector whole = first;
    whole.insert(whole.end(), second.begin(), second.end());
    EXPECT_EQ(out, whole);
}

// Room reserved by the caller is where inflating starts: a guess that is
// too small still grows to the whole result, one that is right needs no
// growing.
TEST(Compressor, ReservedRoomIsTheExpectedSize)
{
    const byte_vector data(300000, 'z');
    const byte_vector stream = zlib_deflate({data}, -13);
    for (const std::size_t reserved : {std::size_t(1), data.size() + 64, data.size() * 3}) {
        SCOPED_TRACE(reserved);
        byte_vector out;
        out.reserve(reserved);
        const std::uint8_t* before = out.data();
        sw_update::compressor().decompress(stream, out);
        EXPECT_EQ(out, data);
        if (reserved >= data.size() + 64) {
            EXPECT_EQ(out.data(), before) << "no growing when the guess holds";
        }
    }
}

TEST(Compressor, Failures)
{
    // A stream with a back-reference farther than 8192 bytes needs a larger
    // window than packages use.
    byte_vector far = sample(10000);
    far.insert(far.end(), far.begin(), far.begin() + 10000);
    const byte_vector wide = zlib_deflate({far}, -15);

    struct Case {
        const char* name;
        byte_vector input;
    };
    const Case cases[] = {
        {"empty input", {}},
        {"not deflate", {0xFF, 0xFF, 0xFF, 0xFF}},
        {"zlib header", {0x78, 0x9C, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01}},
        {"distance beyond the 8 KiB window", wide},
    };
    for (const auto& c : cases) {
        sw_update::compressor z;
        byte_vector out;
        EXPECT_EQ(failure_of([&] { z.decompress(c.input, out); }), std::make_pair(501, 0)) << c.name;
    }
}

TEST(Compressor, RefusesStreamsThatInflatePastTheLimit)
{
    // Just over the limit of zeros: a stream of a few hundred KiB.
    const byte_vector chunk(1024 * 1024, 0);
    z_stream s{};
    ASSERT_EQ(deflateInit2(&s, 1, Z_DEFLATED, -13, 8, Z_DEFAULT_STRATEGY), Z_OK);
    byte_vector bomb;
    std::uint8_t buffer[65536];
    const std::size_t chunks = sw_update::max_inflated_size / chunk.size() + 1;
    for (std::size_t i = 0; i < chunks; ++i) {
        s.next_in = const_cast<Bytef*>(chunk.data());
        s.avail_in = static_cast<uInt>(chunk.size());
        const int flush = i + 1 == chunks ? Z_FINISH : Z_NO_FLUSH;
        do {
            s.next_out = buffer;
            s.avail_out = sizeof buffer;
            deflate(&s, flush);
            bomb.insert(bomb.end(), buffer, buffer + (sizeof buffer - s.avail_out));
        } while (s.avail_out == 0);
    }
    deflateEnd(&s);
    ASSERT_LT(bomb.size(), 2u * 1024 * 1024);

    sw_update::compressor z;
    byte_vector out;
    EXPECT_EQ(failure_of([&] { z.decompress(bomb, out); }), std::make_pair(501, 0));
}

// Octets that do not compress: the stream is as long as they are.
byte_vector noise(std::size_t n, std::uint32_t x)
{
    byte_vector data(n);
    for (auto& b : data) {
        x = x * 1103515245u + 12345u;
        b = static_cast<std::uint8_t>(x >> 23);
    }
    return data;
}

// Taking the input over (it is fed and freed in pieces of a few MiB) gives
// what decompress gives: a stream over many pieces, one cut past the first
// piece, trailing bytes, a fault past the first piece; the input is left
// empty in every case.
TEST(Compressor, TakenOverInputInflatesLikeDecompress)
{
    const byte_vector first = noise(std::size_t(5) << 20, 1);
    const byte_vector second = noise(std::size_t(6) << 20, 2);
    std::vector<std::size_t> boundaries;
    const byte_vector stream = zlib_deflate({first, second}, -13, &boundaries);
    ASSERT_GT(boundaries[0], std::size_t(4) << 20);
    byte_vector whole = first;
    whole.insert(whole.end(), second.begin(), second.end());

    byte_vector with_tail = stream;
    with_tail.insert(with_tail.end(), 300, 0xEE);
    // A stored block header made invalid (block type 3) inside the second part.
    byte_vector damaged = stream;
    damaged[boundaries[0]] = 0x07;

    struct Case {
        const char* name;
        byte_vector input;
        std::size_t reserved;
        byte_vector expected;
        int code;
    };
    const Case cases[] = {
        {"whole, no size expected", stream, 0, whole, 0},
        {"whole, size expected", stream, whole.size(), whole, 0},
        {"cut after the first part",
         byte_vector(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(boundaries[0])),
         0, first, 0},
        {"trailing bytes", with_tail, whole.size(), whole, 0},
        {"damaged past the first piece", damaged, 0, {}, 501},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sw_update::compressor z;
        byte_vector reference;
        reference.reserve(c.reserved);
        const auto reference_failure = failure_of([&] { z.decompress(c.input, reference); });

        byte_vector input = c.input;
        byte_vector out;
        out.reserve(c.reserved);
        const auto failure = failure_of([&] { z.decompress_consuming(std::move(input), out); });
        EXPECT_TRUE(input.empty());
        EXPECT_EQ(failure, reference_failure);
        EXPECT_EQ(failure, std::make_pair(c.code, 0));
        if (c.code == 0) {
            EXPECT_TRUE(out == c.expected);
            EXPECT_TRUE(reference == c.expected);
        }
    }
}

struct NullCompressor : sw_update::compressor {
    NullCompressor() : sw_update::compressor(nullptr) {}
};

TEST(Compressor, FacadeAndFactory)
{
    NullCompressor empty;
    byte_vector out;
    EXPECT_EQ(failure_of([&] { empty.compress({1}, out); }), std::make_pair(1, 0));
    EXPECT_EQ(failure_of([&] { empty.decompress({1}, out); }), std::make_pair(1, 0));
    EXPECT_EQ(failure_of([] { delete sw_update::create_compressor_implementation(1); }),
              std::make_pair(15, 0));
}

} // namespace
