// Diamond2 block cipher, written from its author's published description.
#include "diamond2.h"

#include <algorithm>
#include <array>

namespace cipherpp {
namespace detail {
namespace {

constexpr std::uint32_t CRC32_POLYNOMIAL = 0xEDB88320u;  // reflected CRC-32

std::array<std::uint32_t, 256> makeCrcTable()
{
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        for (int bit = 0; bit < 8; ++bit)
            c = (c & 1u) ? (c >> 1) ^ CRC32_POLYNOMIAL : c >> 1;
        table[i] = c;
    }
    return table;
}

// The key-driven pseudo-random stream that shuffles the S-boxes: a running
// CRC-32 register fed with key bytes (or their images through the previous
// box), recycling the key with its length mixed in at every wrap.
class KeyStream {
public:
    KeyStream(const std::uint8_t* key, std::size_t length)
        : m_key(key), m_length(length), m_index(0), m_crc(0xFFFFFFFFu)
    {
    }

    // Uniform value in 0..maxValue.
    unsigned next(unsigned maxValue, const std::uint8_t* previousBox)
    {
        if (maxValue == 0)
            return 0;
        unsigned mask = 0;
        for (unsigned v = maxValue; v > 0; v >>= 1)
            mask = (mask << 1) | 1u;

        unsigned value = 0;
        unsigned tries = 0;
        do {
            const std::uint8_t k = m_key[m_index++];
            feed(previousBox ? previousBox[k] : k);
            if (m_index >= m_length) {
                m_index = 0;
                feed(static_cast<std::uint8_t>(m_length & 0xFF));
                feed(static_cast<std::uint8_t>((m_length >> 8) & 0xFF));
            }
            value = m_crc & mask;
            // The published definition gives up rejecting after 97 draws,
            // accepting a negligible bias rather than an unbounded loop.
            if (++tries > 97 && value > maxValue)
                value -= maxValue;
        } while (value > maxValue);
        return value;
    }

private:
    void feed(std::uint8_t b)
    {
        static const std::array<std::uint32_t, 256> table = makeCrcTable();
        m_crc = table[(m_crc ^ b) & 0xFFu] ^ (m_crc >> 8);
    }

    const std::uint8_t* m_key;
    std::size_t m_length;
    std::size_t m_index;
    std::uint32_t m_crc;
};

// Bit b of output byte i comes from byte i + b.
void permute(std::uint8_t* x)
{
    std::uint8_t y[Diamond2::BLOCK_SIZE];
    for (unsigned i = 0; i < Diamond2::BLOCK_SIZE; ++i) {
        std::uint8_t v = 0;
        for (unsigned b = 0; b < 8; ++b)
            v |= x[(i + b) % Diamond2::BLOCK_SIZE] & (1u << b);
        y[i] = v;
    }
    for (unsigned i = 0; i < Diamond2::BLOCK_SIZE; ++i)
        x[i] = y[i];
}

// Bit b of output byte i comes from byte i - b.
void unpermute(std::uint8_t* x)
{
    std::uint8_t y[Diamond2::BLOCK_SIZE];
    for (unsigned i = 0; i < Diamond2::BLOCK_SIZE; ++i) {
        std::uint8_t v = 0;
        for (unsigned b = 0; b < 8; ++b)
            v |= x[(i + Diamond2::BLOCK_SIZE - b) % Diamond2::BLOCK_SIZE] & (1u << b);
        y[i] = v;
    }
    for (unsigned i = 0; i < Diamond2::BLOCK_SIZE; ++i)
        x[i] = y[i];
}

} // namespace

Diamond2::Diamond2(bool encrypting, const std::uint8_t* key, std::size_t length, unsigned rounds,
                   KeyFeed feed)
    : m_encrypting(encrypting), m_rounds(rounds), m_boxes(std::size_t(rounds) * BLOCK_SIZE * 256)
{
    KeyStream stream(key, length);
    const unsigned boxCount = rounds * BLOCK_SIZE;
    for (unsigned n = 0; n < boxCount; ++n) {
        std::uint8_t* box = &m_boxes[std::size_t(n) * 256];
        const std::uint8_t* previous = (n && feed == KeyFeed::PreviousBox) ? box - 256 : nullptr;
        // Place the values 255 down to 0, each at a key-chosen position
        // among the slots still free: the skip-th free slot in ascending
        // order. The free slots are kept in order, so that the choice is
        // one look-up instead of a walk past the filled ones.
        std::array<std::uint8_t, 256> free{};
        for (unsigned k = 0; k < 256; ++k)
            free[k] = static_cast<std::uint8_t>(k);
        for (int value = 255; value >= 0; --value) {
            const unsigned skip = stream.next(static_cast<unsigned>(value), previous);
            const unsigned left = static_cast<unsigned>(value) + 1;  // free slots before this one
            box[free[skip]] = static_cast<std::uint8_t>(value);
            std::copy(free.begin() + skip + 1, free.begin() + left, free.begin() + skip);
        }
    }

    if (!encrypting) {
        std::uint8_t inverse[256];
        for (unsigned n = 0; n < boxCount; ++n) {
            std::uint8_t* box = &m_boxes[std::size_t(n) * 256];
            for (unsigned k = 0; k < 256; ++k)
                inverse[box[k]] = static_cast<std::uint8_t>(k);
            for (unsigned k = 0; k < 256; ++k)
                box[k] = inverse[k];
        }
    }
}

void Diamond2::processBlock(const std::uint8_t* in, std::uint8_t* out) const
{
    std::uint8_t y[BLOCK_SIZE];
    auto substitute = [&](unsigned round, const std::uint8_t* from) {
        for (unsigned i = 0; i < BLOCK_SIZE; ++i)
            y[i] = box(round, i)[from[i]];
    };

    if (m_encrypting) {
        substitute(0, in);
        for (unsigned round = 1; round < m_rounds; ++round) {
            permute(y);
            substitute(round, y);
        }
    } else {
        substitute(m_rounds - 1, in);
        for (unsigned round = m_rounds - 1; round-- > 0;) {
            unpermute(y);
            substitute(round, y);
        }
    }
    for (unsigned i = 0; i < BLOCK_SIZE; ++i)
        out[i] = y[i];
}

} // namespace detail
} // namespace cipherpp
