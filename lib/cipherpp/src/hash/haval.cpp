// HAVAL-256/3 after Zheng, Pieprzyk and Seberry (AUSCRYPT '92), in the byte
// conventions of the authors' reference code: little-endian words, a padding
// byte of 0x01, and a trailer with version, passes, digest length and the
// 64-bit bit count.
#include "hash/haval.h"

#include <cryptopp/misc.h>

#include <algorithm>

#include <cstring>

namespace cipherpp {
namespace {

constexpr std::uint8_t HAVAL_VERSION = 1;
constexpr unsigned PASSES = 3;
constexpr unsigned DIGEST_BITS = 256;

inline std::uint32_t rotr(std::uint32_t x, unsigned n)
{
    return (x >> n) | (x << (32 - n));
}

// Message word order of each pass.
constexpr std::uint8_t WORD_ORDER[PASSES][32] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15,
     16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31},
    {5, 14, 26, 18, 11, 28, 7, 16, 0, 23, 20, 22, 1, 10, 4, 8,
     30, 3, 21, 9, 17, 24, 29, 6, 19, 12, 15, 13, 2, 25, 31, 27},
    {19, 9, 4, 20, 28, 17, 8, 22, 29, 14, 25, 12, 24, 30, 16, 26,
     31, 15, 7, 3, 1, 0, 18, 27, 13, 6, 21, 10, 23, 11, 5, 2}};

// Round constants: the fraction of pi continuing after the initial value.
constexpr std::uint32_t ROUND_CONSTANTS[PASSES][32] = {
    {0},
    {0x452821E6, 0x38D01377, 0xBE5466CF, 0x34E90C6C, 0xC0AC29B7, 0xC97C50DD, 0x3F84D5B5, 0xB5470917,
     0x9216D5D9, 0x8979FB1B, 0xD1310BA6, 0x98DFB5AC, 0x2FFD72DB, 0xD01ADFB7, 0xB8E1AFED, 0x6A267E96,
     0xBA7C9045, 0xF12C7F99, 0x24A19947, 0xB3916CF7, 0x0801F2E2, 0x858EFC16, 0x636920D8, 0x71574E69,
     0xA458FEA3, 0xF4933D7E, 0x0D95748F, 0x728EB658, 0x718BCD58, 0x82154AEE, 0x7B54A41D, 0xC25A59B5},
    {0x9C30D539, 0x2AF26013, 0xC5D1B023, 0x286085F0, 0xCA417918, 0xB8DB38EF, 0x8E79DCB0, 0x603A180E,
     0x6C9E0E8B, 0xB01E8A3E, 0xD71577C1, 0xBD314B27, 0x78AF2FDA, 0x55605C60, 0xE65525F3, 0xAA55AB94,
     0x57489862, 0x63E81440, 0x55CA396A, 0x2AAB10B6, 0xB4CC5C34, 0x1141E8CE, 0xA15486AF, 0x7C72E993,
     0xB3EE1411, 0x636FBC2A, 0x2BA9C55D, 0x741831F6, 0xCE5C3E16, 0x9B87931E, 0xAFD6BA33, 0x6C24CF5C}};

constexpr std::uint32_t INITIAL_STATE[8] = {0x243F6A88, 0x85A308D3, 0x13198A2E, 0x03707344,
                                            0xA4093822, 0x299F31D0, 0x082EFA98, 0xEC4E6C89};

// One step: x7 is the register the step updates, x6..x0 the others as they
// play x_6..x_0 in it. Steps rotate through the registers with a fixed
// pattern, so each pass is written out with the names already rotated
// rather than copying the registers through a computed index.
//
// The boolean function of each pass is the reference's f1, f2 or f3 applied
// to its input permutation phi(3,1), phi(3,2) or phi(3,3), rearranged (by
// the identities a & (b ^ c) = (a & b) ^ (a & c) and (a & b) ^ b = b & ~a)
// so that x0, the register the previous step has just written, enters
// last: the rest is computed while that step finishes.
template <unsigned Pass>
inline void step(std::uint32_t& x7, std::uint32_t x6, std::uint32_t x5, std::uint32_t x4,
                 std::uint32_t x3, std::uint32_t x2, std::uint32_t x1, std::uint32_t x0,
                 std::uint32_t word, std::uint32_t constant)
{
    std::uint32_t p;
    if constexpr (Pass == 0) {
        // f1(x1, x0, x3, x5, x6, x2, x4)
        const std::uint32_t early = (x2 & (x4 ^ x3)) ^ (x5 & x1) ^ x4;
        p = early ^ (x6 & x0);
    } else if constexpr (Pass == 1) {
        // f2(x4, x2, x1, x0, x5, x3, x6)
        const std::uint32_t early = (x5 & ((x1 & x2) ^ x4 ^ x6)) ^ (x1 & (x3 ^ x2)) ^ x6;
        p = early ^ (((x3 & x5) & ~x0) ^ (x0 & x2));
    } else {
        // f3(x6, x1, x2, x3, x4, x5, x0)
        const std::uint32_t early = (x3 & ((x5 & x4) ^ x6)) ^ (x5 & x2) ^ (x4 & x1);
        p = early ^ (x0 & ~x3);
    }
    x7 = rotr(p, 7) + (rotr(x7, 11) + word + constant);
}

template <unsigned Pass>
inline void runPass(std::uint32_t t[8], const std::uint32_t w[32])
{
    std::uint32_t t0 = t[0], t1 = t[1], t2 = t[2], t3 = t[3];
    std::uint32_t t4 = t[4], t5 = t[5], t6 = t[6], t7 = t[7];
    const std::uint8_t* order = WORD_ORDER[Pass];
    const std::uint32_t* constants = ROUND_CONSTANTS[Pass];
    // Unrolled whole, so that the word order and the constants are
    // compile-time values.
#pragma GCC unroll 4
    for (unsigned j = 0; j < 32; j += 8) {
        step<Pass>(t7, t6, t5, t4, t3, t2, t1, t0, w[order[j + 0]], constants[j + 0]);
        step<Pass>(t6, t5, t4, t3, t2, t1, t0, t7, w[order[j + 1]], constants[j + 1]);
        step<Pass>(t5, t4, t3, t2, t1, t0, t7, t6, w[order[j + 2]], constants[j + 2]);
        step<Pass>(t4, t3, t2, t1, t0, t7, t6, t5, w[order[j + 3]], constants[j + 3]);
        step<Pass>(t3, t2, t1, t0, t7, t6, t5, t4, w[order[j + 4]], constants[j + 4]);
        step<Pass>(t2, t1, t0, t7, t6, t5, t4, t3, w[order[j + 5]], constants[j + 5]);
        step<Pass>(t1, t0, t7, t6, t5, t4, t3, t2, w[order[j + 6]], constants[j + 6]);
        step<Pass>(t0, t7, t6, t5, t4, t3, t2, t1, w[order[j + 7]], constants[j + 7]);
    }
    t[0] = t0; t[1] = t1; t[2] = t2; t[3] = t3;
    t[4] = t4; t[5] = t5; t[6] = t6; t[7] = t7;
}

} // namespace

void Haval256Pass3::Restart()
{
    std::memcpy(state_, INITIAL_STATE, sizeof state_);
    bitCount_ = 0;
    buffered_ = 0;
}

void Haval256Pass3::compress(const std::uint8_t block[BLOCK_SIZE])
{
    std::uint32_t w[32];
    for (int i = 0; i < 32; ++i)
        w[i] = std::uint32_t(block[4 * i]) | (std::uint32_t(block[4 * i + 1]) << 8) |
               (std::uint32_t(block[4 * i + 2]) << 16) | (std::uint32_t(block[4 * i + 3]) << 24);

    std::uint32_t t[8];
    std::memcpy(t, state_, sizeof t);
    runPass<0>(t, w);
    runPass<1>(t, w);
    runPass<2>(t, w);
    for (int i = 0; i < 8; ++i)
        state_[i] += t[i];
}

void Haval256Pass3::Update(const CryptoPP::byte* input, std::size_t length)
{
    if (length == 0)
        return;
    bitCount_ += std::uint64_t(length) << 3;
    if (buffered_ > 0) {
        const std::size_t take = std::min(length, BLOCK_SIZE - buffered_);
        std::memcpy(buffer_ + buffered_, input, take);
        buffered_ += take;
        input += take;
        length -= take;
        if (buffered_ < BLOCK_SIZE)
            return;
        compress(buffer_);
        buffered_ = 0;
    }
    while (length >= BLOCK_SIZE) {
        compress(input);
        input += BLOCK_SIZE;
        length -= BLOCK_SIZE;
    }
    std::memcpy(buffer_, input, length);
    buffered_ = length;
}

void Haval256Pass3::TruncatedFinal(CryptoPP::byte* digest, std::size_t digestSize)
{
    ThrowIfInvalidTruncatedSize(digestSize);

    std::uint8_t tail[10];
    tail[0] = static_cast<std::uint8_t>(((DIGEST_BITS & 0x3) << 6) | ((PASSES & 0x7) << 3) |
                                        (HAVAL_VERSION & 0x7));
    tail[1] = static_cast<std::uint8_t>((DIGEST_BITS >> 2) & 0xFF);
    for (int i = 0; i < 8; ++i)
        tail[2 + i] = static_cast<std::uint8_t>(bitCount_ >> (8 * i));

    // A 0x01 byte, zeros up to 118 mod 128, then the ten-byte trailer.
    std::uint8_t padding[BLOCK_SIZE * 2] = {0x01};
    const std::size_t padLength = buffered_ < 118 ? 118 - buffered_ : 246 - buffered_;
    Update(padding, padLength);
    Update(tail, sizeof tail);

    std::uint8_t full[DIGEST_SIZE];
    for (int i = 0; i < 8; ++i)
        for (int b = 0; b < 4; ++b)
            full[4 * i + b] = static_cast<std::uint8_t>(state_[i] >> (8 * b));
    std::memcpy(digest, full, digestSize);
    Restart();
}

} // namespace cipherpp
