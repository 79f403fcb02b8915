// Raw DEFLATE over zlib with a 2^13-byte window, in memory.
//
// Inflation grows its output piece by piece and stops at max_inflated_size:
// a package only a few bytes long can claim gigabytes, and the updater must
// refuse it rather than run out of memory. Growing never copies what was
// inflated (see inflate_stream), so the memory a stream takes stays close
// to its output.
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

// One zlib inflate stream, ended on every way out.
class inflate_state {
public:
    inflate_state()
    {
        if (inflateInit2(&stream, window_bits) != Z_OK)
            SW_UPDATE_THROW(error_decompress_failed, 0);
    }
    ~inflate_state() { inflateEnd(&stream); }
    inflate_state(const inflate_state&) = delete;
    inflate_state& operator=(const inflate_state&) = delete;

    z_stream stream{};
};

// Octets are opened (zeroed) and input is fed a piece at a time, so that
// neither is touched long before it is used; output beyond the first room
// grows by pieces of this size.
constexpr std::size_t piece = std::size_t(4) << 20;

} // namespace

void inflate_stream(byte_vector& input, byte_vector& output, bool give_back)
{
    const std::size_t n = input.size();
    if (!fits_uint(n))
        SW_UPDATE_THROW(error_decompress_failed, 0);
    inflate_state state;
    z_stream& stream = state.stream;

    // One byte past the limit shows a stream that inflates to too much.
    const std::size_t limit = max_inflated_size + 1;
    // The output grows in chunks: the first is output itself, with the
    // room the caller expects or a small start; further ones are pieces of
    // their own. Growing thus never copies what is there, and joining the
    // chunks at the end frees each as it is copied: the peak stays within
    // one chunk of the output's own size (doubling one buffer would hold
    // old and new room at once, twice the output).
    const std::size_t expected = output.capacity();
    output.clear();
    output.reserve(std::min(expected > 0 ? expected : std::min(n + n + 1000, piece), limit));
    std::vector<byte_vector> more;
    byte_vector* chunk = &output;
    std::size_t room = output.capacity();
    std::size_t kept = 0;

    std::size_t fed = give_back ? std::min(piece, n) : n;
    std::size_t given_back = 0;
    stream.next_in = input.data();
    stream.avail_in = static_cast<uInt>(fed);

    for (;;) {
        if (stream.avail_out == 0) {
            if (chunk->size() == room) {
                if (kept >= limit)
                    SW_UPDATE_THROW(error_decompress_failed, 0);
                // The room doubles, as one growing buffer's would, up to a
                // piece at a time.
                more.emplace_back();
                chunk = &more.back();
                room = std::min({piece, std::max(kept, std::size_t(4096)), limit - kept});
                chunk->reserve(room);
            }
            const std::size_t done = chunk->size();
            const std::size_t step = std::min(piece, room - done);
            chunk->resize(done + step);
            stream.next_out = chunk->data() + done;
            stream.avail_out = static_cast<uInt>(step);
            kept += step;
        }
        const int rc = inflate(&stream, Z_SYNC_FLUSH);
        if (rc == Z_STREAM_END)
            break;
        // A stream cut off just where the room ran out: nothing more to do.
        if (rc == Z_BUF_ERROR && stream.avail_in == 0 && fed == n && stream.total_in > 0)
            break;
        if (rc != Z_OK)
            SW_UPDATE_THROW(error_decompress_failed, 0);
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
    if (stream.total_out > max_inflated_size)
        SW_UPDATE_THROW(error_decompress_failed, 0);
    // What the last opened step did not get is not output.
    chunk->resize(chunk->size() - stream.avail_out);
    kept -= stream.avail_out;
    if (more.empty())
        return;
    // Each chunk's pages go back to the system as soon as they are copied:
    // freeing alone may keep them with the allocator.
    byte_vector joined;
    joined.reserve(kept);
    const auto move_in = [&joined](byte_vector& part) {
        joined.insert(joined.end(), part.begin(), part.end());
        give_back_pages(part.data(), part.data() + part.size());
        byte_vector().swap(part);
    };
    move_in(output);
    for (byte_vector& part : more)
        move_in(part);
    output.swap(joined);
}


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
