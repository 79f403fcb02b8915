// Padding, Base64 in place and the other small routines of the packets.
#include <orvcrypt/packet_util.h>
#include <orvcrypt/exception.h>

#include "base64_text.h"
#include "byte_order.h"
#include "random.h"

#include <cipherpp/base64.h>

#include <cstring>
#include <limits>

namespace orvcrypt {

// Returns how many bytes bring n up to the next multiple of b, or 0 when b is 0 or n is already a
// multiple. For example, n = 22 and b = 16 give 22 % 16 = 6, so the result is 10.
std::uint32_t padding_length(std::uint32_t n, std::uint32_t b)
{
    if (b == 0 || n % b == 0)
        return 0;
    return b - n % b;
}

// Writes padding_length(n, b) random bytes at destination and returns that count. n is the length
// being padded, not an offset into destination.
std::uint32_t write_random_padding(std::uint8_t* destination, std::uint32_t n, std::uint32_t b)
{
    const std::uint32_t count = padding_length(n, b);
    if (count != 0) {
        std::memset(destination, 0, count);
        detail::random_block(destination, count);
    }
    return count;
}

// Carries padding bytes over unchanged instead of generating them. memmove tolerates overlap, and
// the copy is skipped when both pointers are the same.
std::uint32_t copy_padding(std::uint8_t* destination, const std::uint8_t* source, std::uint32_t n,
                           std::uint32_t b)
{
    const std::uint32_t count = padding_length(n, b);
    if (count != 0 && destination != source)
        std::memmove(destination, source, count);
    return count;
}

// Uses 4 characters per started group of 3 bytes, plus 2 characters per started 64-character line
// when line_breaks is set. For example, n = 100 gives 4 * 34 = 136 characters, and with breaks 136
// + 2 * 3 = 142. The 64-bit arithmetic lets callers detect results that exceed 32 bits.
std::uint64_t base64_length64(std::uint64_t n, bool line_breaks)
{
    const std::uint64_t chars = 4 * ((n + 2) / 3);
    return line_breaks ? chars + 2 * ((chars + 63) / 64) : chars;
}

std::uint32_t base64_length(std::uint32_t n, bool line_breaks)
{
    return static_cast<std::uint32_t>(base64_length64(n, line_breaks));
}

namespace detail {

// Returns false on any exception from the decoder. When process or finish throws, out is left
// untouched, because out is wiped and refilled only after decoding succeeds.
bool decode_base64(const std::uint8_t* text, std::size_t length, bytes& out)
{
    try {
        cte::Base64Decoder decoder;
        decoder.process(text, text + length);
        decoder.finish();
        wipe(out);
        out.assign(decoder.output_data(), decoder.output_data() + decoder.output_size());
        // The decoder's copy may be a key; it goes with the decoder.
        if (decoder.output_size() != 0)
            wipe(const_cast<std::uint8_t*>(decoder.output_data()), decoder.output_size());
        return true;
    } catch (...) {
        return false;
    }
}

} // namespace detail

// Replaces pointer and length with the decoded bytes, which vector owns, so vector must outlive
// every use of pointer. An empty decode yields nullptr and 0.
void base64_decode_in_place(const std::uint8_t*& pointer, std::uint32_t& length, bytes& vector)
{
    orvcrypt_require(pointer != nullptr);
    orvcrypt_require(length != 0);
    if (!detail::decode_base64(pointer, length, vector))
        throw exception(ERR_BASE64_DECODE);
    pointer = vector.empty() ? nullptr : vector.data();
    length = static_cast<std::uint32_t>(vector.size());
}

// Overwrites buffer with the line-broken Base64 text of its first length bytes and updates length.
// Text longer than capacity throws ERR_BASE64_ROOM. orvcrypt exceptions pass through unchanged,
// and anything else becomes ERR_BASE64_ENCODE.
void base64_encode_in_place(std::uint8_t* buffer, std::uint32_t capacity, std::uint32_t& length)
{
    orvcrypt_require(buffer != nullptr);
    orvcrypt_require(capacity != 0);
    orvcrypt_require(length != 0);
    orvcrypt_require(length < capacity);
    try {
        cte::Base64Encoder encoder(true);
        encoder.process(buffer, buffer + length);
        encoder.finish();
        if (encoder.output_size() > capacity)
            throw exception(ERR_BASE64_ROOM);
        std::memcpy(buffer, encoder.output_data(), encoder.output_size());
        length = static_cast<std::uint32_t>(encoder.output_size());
    } catch (const exception&) {
        throw;
    } catch (...) {
        throw exception(ERR_BASE64_ENCODE);
    }
}

bool bigint_equal(const BigInteger& a, const BigInteger& b)
{
    return BigInteger::compare(a, b) == 0;
}

bool bigint_not_equal(const BigInteger& a, const BigInteger& b)
{
    return BigInteger::compare(a, b) != 0;
}

void fill_random(bytes& vector)
{
    // An empty vector is left as it is.
    if (!vector.empty())
        detail::random_block(vector.data(), static_cast<std::uint32_t>(vector.size()));
}

} // namespace orvcrypt
