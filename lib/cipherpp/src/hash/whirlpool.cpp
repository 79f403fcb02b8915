// Whirlpool compression, absorb and padding. The eight 256-entry tables and
// the round constants are derived at compile time from the S-box mini-boxes
// and the diffusion matrix circ(1, 1, 4, 1, 8, 5, 2, 9) over GF(2^8) modulo
// x^8 + x^4 + x^3 + x^2 + 1, which gives the reference code's tables exactly.
#include <cipherpp/whirlpool.h>

#include "hash/whirlpool_seam.h"

#include <cstring>

namespace cipherpp {
namespace {

constexpr int ROUNDS = 10;

struct Tables {
    std::uint64_t c[8][256];
    std::uint64_t rc[ROUNDS + 1];
};

constexpr std::uint8_t gfMul(std::uint8_t a, std::uint8_t b)
{
    unsigned result = 0;
    unsigned x = a;
    for (int i = 0; i < 8; ++i) {
        if (b & (1u << i))
            result ^= x;
        x <<= 1;
        if (x & 0x100u)
            x ^= 0x11Du;
    }
    return static_cast<std::uint8_t>(result);
}

constexpr std::uint8_t sbox(unsigned u)
{
    constexpr std::uint8_t e[16] = {0x1, 0xB, 0x9, 0xC, 0xD, 0x6, 0xF, 0x3,
                                    0xE, 0x8, 0x7, 0x4, 0xA, 0x2, 0x5, 0x0};
    constexpr std::uint8_t r[16] = {0x7, 0xC, 0xB, 0xD, 0xE, 0x4, 0x9, 0xF,
                                    0x6, 0x3, 0x8, 0xA, 0x2, 0x5, 0x1, 0x0};
    std::uint8_t eInv[16] = {};
    for (unsigned i = 0; i < 16; ++i)
        eInv[e[i]] = static_cast<std::uint8_t>(i);
    const std::uint8_t a = e[u >> 4];
    const std::uint8_t b = eInv[u & 0xF];
    const std::uint8_t m = r[a ^ b];
    return static_cast<std::uint8_t>((e[a ^ m] << 4) | eInv[b ^ m]);
}

constexpr Tables makeTables()
{
    Tables t{};
    constexpr std::uint8_t row[8] = {1, 1, 4, 1, 8, 5, 2, 9};
    for (unsigned x = 0; x < 256; ++x) {
        const std::uint8_t s = sbox(x);
        std::uint64_t w = 0;
        for (int j = 0; j < 8; ++j)
            w = (w << 8) | gfMul(s, row[j]);
        t.c[0][x] = w;
        for (int k = 1; k < 8; ++k)
            t.c[k][x] = (t.c[k - 1][x] >> 8) | (t.c[k - 1][x] << 56);
    }
    t.rc[0] = 0;
    for (int r = 1; r <= ROUNDS; ++r) {
        std::uint64_t w = 0;
        for (int j = 0; j < 8; ++j)
            w = (w << 8) | sbox(static_cast<unsigned>(8 * (r - 1) + j));
        t.rc[r] = w;
    }
    return t;
}

constexpr Tables TABLES = makeTables();

// One round transformation: out[i] ^= the XOR over t of table t at byte t
// (from the most significant) of in[(i - t) mod 8].
//
// The arithmetic is fixed; how it is laid out decides the speed, and the two
// compilers the program is built with prefer opposite layouts (measured
// against Crypto++'s Whirlpool, bench/crypto): g++ keeps eight accumulators
// in registers while each input word is taken apart once, in two 32-bit
// halves; clang spills those and does best building each output word on its
// own from byte loads of the input where it lies in memory (little-endian:
// byte t from the top of word j is byte 8j + 7 - t).
#if defined(__clang__)

[[gnu::always_inline]] inline void roundTransform(const std::uint64_t in[8], std::uint64_t out[8])
{
    const unsigned char* b = reinterpret_cast<const unsigned char*>(in);
#define QUORLIX_WHIRLPOOL_T(t, j) TABLES.c[t][b[8 * ((j) & 7) + 7 - (t)]]
#define QUORLIX_WHIRLPOOL_ROW(i)                                                               \
    (QUORLIX_WHIRLPOOL_T(0, i) ^ QUORLIX_WHIRLPOOL_T(1, (i) + 7) ^ QUORLIX_WHIRLPOOL_T(2, (i) + 6) \
     ^ QUORLIX_WHIRLPOOL_T(3, (i) + 5) ^ QUORLIX_WHIRLPOOL_T(4, (i) + 4) ^ QUORLIX_WHIRLPOOL_T(5, (i) + 3) \
     ^ QUORLIX_WHIRLPOOL_T(6, (i) + 2) ^ QUORLIX_WHIRLPOOL_T(7, (i) + 1))
    out[0] ^= QUORLIX_WHIRLPOOL_ROW(0);
    out[1] ^= QUORLIX_WHIRLPOOL_ROW(1);
    out[2] ^= QUORLIX_WHIRLPOOL_ROW(2);
    out[3] ^= QUORLIX_WHIRLPOOL_ROW(3);
    out[4] ^= QUORLIX_WHIRLPOOL_ROW(4);
    out[5] ^= QUORLIX_WHIRLPOOL_ROW(5);
    out[6] ^= QUORLIX_WHIRLPOOL_ROW(6);
    out[7] ^= QUORLIX_WHIRLPOOL_ROW(7);
#undef QUORLIX_WHIRLPOOL_ROW
#undef QUORLIX_WHIRLPOOL_T
}

#else

[[gnu::always_inline]] inline void roundTransform(const std::uint64_t in[8], std::uint64_t out[8])
{
    std::uint64_t o0 = out[0], o1 = out[1], o2 = out[2], o3 = out[3];
    std::uint64_t o4 = out[4], o5 = out[5], o6 = out[6], o7 = out[7];
    // Input word i feeds output words i, i + 1, ..., i + 7 (mod 8) with
    // tables 0 to 7; every index is a constant.
#define QUORLIX_WHIRLPOOL_WORD(i, a0, a1, a2, a3, a4, a5, a6, a7)                                  \
    {                                                                                              \
        const std::uint32_t lo = static_cast<std::uint32_t>(in[i]);                                \
        const std::uint32_t hi = static_cast<std::uint32_t>(in[i] >> 32);                          \
        a7 ^= TABLES.c[7][lo & 0xFF];                                                              \
        a6 ^= TABLES.c[6][(lo >> 8) & 0xFF];                                                       \
        a5 ^= TABLES.c[5][(lo >> 16) & 0xFF];                                                      \
        a4 ^= TABLES.c[4][lo >> 24];                                                               \
        a3 ^= TABLES.c[3][hi & 0xFF];                                                              \
        a2 ^= TABLES.c[2][(hi >> 8) & 0xFF];                                                       \
        a1 ^= TABLES.c[1][(hi >> 16) & 0xFF];                                                      \
        a0 ^= TABLES.c[0][hi >> 24];                                                               \
    }
    QUORLIX_WHIRLPOOL_WORD(0, o0, o1, o2, o3, o4, o5, o6, o7)
    QUORLIX_WHIRLPOOL_WORD(1, o1, o2, o3, o4, o5, o6, o7, o0)
    QUORLIX_WHIRLPOOL_WORD(2, o2, o3, o4, o5, o6, o7, o0, o1)
    QUORLIX_WHIRLPOOL_WORD(3, o3, o4, o5, o6, o7, o0, o1, o2)
    QUORLIX_WHIRLPOOL_WORD(4, o4, o5, o6, o7, o0, o1, o2, o3)
    QUORLIX_WHIRLPOOL_WORD(5, o5, o6, o7, o0, o1, o2, o3, o4)
    QUORLIX_WHIRLPOOL_WORD(6, o6, o7, o0, o1, o2, o3, o4, o5)
    QUORLIX_WHIRLPOOL_WORD(7, o7, o0, o1, o2, o3, o4, o5, o6)
#undef QUORLIX_WHIRLPOOL_WORD
    out[0] = o0; out[1] = o1; out[2] = o2; out[3] = o3;
    out[4] = o4; out[5] = o5; out[6] = o6; out[7] = o7;
}

#endif

inline std::uint64_t loadBigEndian64(const std::uint8_t* p)
{
    return (std::uint64_t(p[0]) << 56) | (std::uint64_t(p[1]) << 48) |
           (std::uint64_t(p[2]) << 40) | (std::uint64_t(p[3]) << 32) |
           (std::uint64_t(p[4]) << 24) | (std::uint64_t(p[5]) << 16) |
           (std::uint64_t(p[6]) << 8) | std::uint64_t(p[7]);
}

// The compression function over one 64-byte block, which need not be the
// state's buffer: whole blocks of the input are mixed where they lie.
void mixBlock(std::uint64_t hash[8], const std::uint8_t* data)
{
    std::uint64_t block[8];
    std::uint64_t key[8];
    std::uint64_t state[8];
    for (int i = 0; i < 8; ++i) {
        block[i] = loadBigEndian64(data + 8 * i);
        key[i] = hash[i];
        state[i] = block[i] ^ key[i];
    }
    for (int r = 1; r <= ROUNDS; ++r) {
        std::uint64_t next[8] = {TABLES.rc[r], 0, 0, 0, 0, 0, 0, 0};
        roundTransform(key, next);
        std::memcpy(key, next, sizeof key);
        // Kept apart from the key's transform: scheduled together they need
        // more registers than there are.
        asm volatile("" ::: "memory");
        roundTransform(state, next); // the new key is already in next
        std::memcpy(state, next, sizeof state);
    }
    for (int i = 0; i < 8; ++i)
        hash[i] ^= state[i] ^ block[i];
}

} // namespace

WhirlpoolState::WhirlpoolState()
{
    std::memset(buffer, 0, sizeof buffer);
    whirlpool_clear_state(*this);
}

void whirlpool_clear_state(WhirlpoolState& state)
{
    std::memset(state.bitLength, 0, sizeof state.bitLength);
    state.bufferBits = 0;
    state.bufferPos = 0;
    state.buffer[0] = 0;
    for (auto& w : state.hash)
        w = 0;
}

void whirlpool_mix_block(WhirlpoolState& state)
{
    mixBlock(state.hash, state.buffer);
}

void whirlpool_absorb_bits(WhirlpoolState& state, const std::uint8_t* source,
                           std::uint32_t sourceBits)
{
    // The 256-bit length counter, least significant byte last.
    {
        std::uint64_t value = sourceBits;
        unsigned carry = 0;
        for (int i = 31; i >= 0 && (carry != 0 || value != 0); --i) {
            carry += state.bitLength[i] + static_cast<unsigned>(value & 0xFF);
            state.bitLength[i] = static_cast<std::uint8_t>(carry);
            carry >>= 8;
            value >>= 8;
        }
    }

    // Whole bytes into a byte-aligned buffer: the general loop below would
    // do the same byte by byte.
    if ((sourceBits & 7) == 0 && (state.bufferBits & 7) == 0) {
        std::size_t bytes = sourceBits / 8;
        if (bytes == 0)
            return;
        while (bytes > 0) {
            if (state.bufferPos == 0 && bytes >= 64) {
                mixBlock(state.hash, source);
                source += 64;
                bytes -= 64;
                continue;
            }
            const std::size_t room = 64 - static_cast<std::size_t>(state.bufferPos);
            const std::size_t take = bytes < room ? bytes : room;
            std::memcpy(state.buffer + state.bufferPos, source, take);
            state.bufferPos += static_cast<std::int32_t>(take);
            state.bufferBits += static_cast<std::int32_t>(8 * take);
            source += take;
            bytes -= take;
            if (state.bufferBits == 512) {
                whirlpool_mix_block(state);
                state.bufferBits = 0;
                state.bufferPos = 0;
            }
        }
        state.buffer[state.bufferPos] = 0;
        return;
    }

    const int sourceGap = (8 - static_cast<int>(sourceBits & 7)) & 7;
    const int bufferRem = state.bufferBits & 7;
    std::uint8_t* buffer = state.buffer;
    std::uint32_t bitsLeft = sourceBits;
    std::size_t sourcePos = 0;
    unsigned b = 0;

    // Whole source bytes, realigned to the buffer's bit position.
    while (bitsLeft > 8) {
        b = ((static_cast<unsigned>(source[sourcePos]) << sourceGap) & 0xFF) |
            ((static_cast<unsigned>(source[sourcePos + 1]) & 0xFF) >> (8 - sourceGap));
        buffer[state.bufferPos++] |= static_cast<std::uint8_t>(b >> bufferRem);
        state.bufferBits += 8 - bufferRem;
        if (state.bufferBits == 512) {
            whirlpool_mix_block(state);
            state.bufferBits = 0;
            state.bufferPos = 0;
        }
        buffer[state.bufferPos] = static_cast<std::uint8_t>(b << (8 - bufferRem));
        state.bufferBits += bufferRem;
        bitsLeft -= 8;
        ++sourcePos;
    }

    // The last 0 to 8 bits.
    if (bitsLeft > 0) {
        b = (static_cast<unsigned>(source[sourcePos]) << sourceGap) & 0xFF;
        buffer[state.bufferPos] |= static_cast<std::uint8_t>(b >> bufferRem);
    } else {
        b = 0;
    }
    if (static_cast<std::uint32_t>(bufferRem) + bitsLeft < 8) {
        state.bufferBits += static_cast<std::int32_t>(bitsLeft);
    } else {
        ++state.bufferPos;
        state.bufferBits += 8 - bufferRem;
        bitsLeft -= 8 - bufferRem;
        if (state.bufferBits == 512) {
            whirlpool_mix_block(state);
            state.bufferBits = 0;
            state.bufferPos = 0;
        }
        buffer[state.bufferPos] = static_cast<std::uint8_t>(b << (8 - bufferRem));
        state.bufferBits += static_cast<std::int32_t>(bitsLeft);
    }
}

namespace detail {
WhirlpoolPieceAbsorber whirlpoolPieceAbsorber = whirlpool_absorb_bits;
} // namespace detail

void whirlpool_absorb_bytes(WhirlpoolState& state, const std::uint8_t* data,
                            std::size_t byteCount, std::size_t maxPieceBytes)
{
    static_assert(WHIRLPOOL_MAX_PIECE_BYTES * 8 <= 0xFFFFFFFFu,
                  "a piece's bit count must fit 32 bits");
    if (maxPieceBytes == 0 || maxPieceBytes > WHIRLPOOL_MAX_PIECE_BYTES)
        maxPieceBytes = WHIRLPOOL_MAX_PIECE_BYTES;
    while (byteCount > 0) {
        const std::size_t piece = byteCount < maxPieceBytes ? byteCount : maxPieceBytes;
        detail::whirlpoolPieceAbsorber(state, data, static_cast<std::uint32_t>(piece * 8));
        data += piece;
        byteCount -= piece;
    }
}

void whirlpool_pad_and_digest(WhirlpoolState& state,
                              std::uint8_t digest[WHIRLPOOL_DIGEST_BYTES])
{
    std::uint8_t* buffer = state.buffer;
    buffer[state.bufferPos] |= static_cast<std::uint8_t>(0x80u >> (state.bufferBits & 7));
    ++state.bufferPos;
    if (state.bufferPos > 32) {
        if (state.bufferPos < 64)
            std::memset(buffer + state.bufferPos, 0, 64 - state.bufferPos);
        whirlpool_mix_block(state);
        state.bufferPos = 0;
    }
    if (state.bufferPos < 32)
        std::memset(buffer + state.bufferPos, 0, 32 - state.bufferPos);
    state.bufferPos = 32;
    std::memcpy(buffer + 32, state.bitLength, 32);
    whirlpool_mix_block(state);

    for (int i = 0; i < 8; ++i) {
        const std::uint64_t w = state.hash[i];
        for (int j = 0; j < 8; ++j)
            digest[8 * i + j] = static_cast<std::uint8_t>(w >> (56 - 8 * j));
    }
}

} // namespace cipherpp
