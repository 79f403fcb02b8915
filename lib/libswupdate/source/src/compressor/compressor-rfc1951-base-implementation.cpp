// Raw DEFLATE over zlib with a 2^13-byte window, in memory.
//
// Inflation grows its output by doubling and stops at max_inflated_size: a
// package only a few bytes long can claim gigabytes, and the updater must
// refuse it rather than run out of memory.
#include "compressor-rfc1951-base-implementation.h"

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <sys/mman.h>
#include <unistd.h>
#include <utility>
#include <limits>

namespace sw_update {
namespace internal {
namespace {

constexpr int window_bits = -13; // raw stream, 8192-byte window
constexpr int memory_level = 8;

bool fits_uint(std::size_t n)
{
    return n <= std::numeric_limits<uInt>::max();
}

} // namespace

void compressor_rfc1951_base_implementation::compress(const byte_vector& input,
                                                      byte_vector& output)
{
    const std::size_t n = input.size();
    const std::size_t room = n + n / 10 + 100;
    if (!fits_uint(n) || !fits_uint(room))
        SW_UPDATE_THROW(error_compress_failed, 0);
    z_stream stream{};
    if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, window_bits, memory_level,
                     Z_DEFAULT_STRATEGY) != Z_OK)
        SW_UPDATE_THROW(error_compress_failed, 0);
    output.resize(room);
    stream.next_in = const_cast<Bytef*>(input.data()); // zlib does not write through it
    stream.avail_in = static_cast<uInt>(n);
    stream.next_out = output.data();
    stream.avail_out = static_cast<uInt>(room);
    if (deflate(&stream, Z_FINISH) != Z_STREAM_END) {
        deflateEnd(&stream);
        SW_UPDATE_THROW(error_compress_failed, 0);
    }
    const std::size_t produced = stream.total_out;
    deflateEnd(&stream);
    output.resize(produced);
}

namespace {

// Gives the whole pages of [from, to) back to the system. Their content
// reads as zero afterwards; only octets never read again are given back.
void give_back_pages(const std::uint8_t* from, const std::uint8_t* to)
{
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const std::uintptr_t first = (reinterpret_cast<std::uintptr_t>(from) + page - 1) / page * page;
    const std::uintptr_t last = reinterpret_cast<std::uintptr_t>(to) / page * page;
    if (last > first)
        ::madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
}

// Inflates the stream at the front of input into output (see decompress).
// With give_back, input is fed to zlib in pieces and each piece used up is
// given back to the system: the caller owns input and drops it after.
void inflate_stream(byte_vector& input, byte_vector& output, bool give_back)
{
    const std::size_t n = input.size();
    if (!fits_uint(n))
        SW_UPDATE_THROW(error_decompress_failed, 0);
    z_stream stream{};
    if (inflateInit2(&stream, window_bits) != Z_OK)
        SW_UPDATE_THROW(error_decompress_failed, 0);

    // One byte past the limit shows a stream that inflates to too much.
    const std::size_t limit = max_inflated_size + 1;
    // Growing copies everything inflated so far and holds old and new room
    // at once: a size the caller expects is worth taking as it is.
    const std::size_t expected = output.capacity();
    std::size_t room = std::min(expected > 0 ? expected : n + n + 1000, limit);
    output.clear();
    output.reserve(room);
    // Output is opened (its octets zeroed) a piece at a time, and with
    // give_back input is fed a piece at a time, so that neither is touched
    // long before it is used.
    constexpr std::size_t piece = std::size_t(4) << 20;
    std::size_t fed = give_back ? std::min(piece, n) : n;
    std::size_t given_back = 0;
    stream.next_in = input.data();
    stream.avail_in = static_cast<uInt>(fed);

    for (;;) {
        if (stream.avail_out == 0) {
            const std::size_t done = output.size();
            if (done == room) {
                if (room >= limit) {
                    inflateEnd(&stream);
                    SW_UPDATE_THROW(error_decompress_failed, 0);
                }
                room = std::min(room * 2, limit);
                output.reserve(room);
            }
            const std::size_t step = std::min(piece, room - done);
            output.resize(done + step);
            stream.next_out = output.data() + done;
            stream.avail_out = static_cast<uInt>(step);
        }
        const int rc = inflate(&stream, Z_SYNC_FLUSH);
        if (rc == Z_STREAM_END)
            break;
        if (rc != Z_OK) {
            inflateEnd(&stream);
            SW_UPDATE_THROW(error_decompress_failed, 0);
        }
        if (stream.avail_in == 0 && fed < n) {
            // The piece is used up: hand it back and feed the next one.
            give_back_pages(input.data() + given_back, input.data() + fed);
            given_back = fed;
            const std::size_t next = std::min(piece, n - fed);
            stream.next_in = input.data() + fed;
            stream.avail_in = static_cast<uInt>(next);
            fed += next;
            continue;
        }
        if (stream.avail_out != 0)
            break; // the input is used up
    }
    const std::size_t produced = stream.total_out;
    inflateEnd(&stream);
    if (produced > max_inflated_size)
        SW_UPDATE_THROW(error_decompress_failed, 0);
    output.resize(produced);
}

} // namespace

void compressor_rfc1951_base_implementation::decompress(const byte_vector& input,
                                                        byte_vector& output)
{
    // zlib only reads the input; it is not changed here.
    inflate_stream(const_cast<byte_vector&>(input), output, false);
}

void compressor_rfc1951_base_implementation::decompress_consuming(byte_vector&& input,
                                                                  byte_vector& output)
{
    byte_vector owned(std::move(input));
    inflate_stream(owned, output, true);
}

} // namespace internal
} // namespace sw_update
