// Hash objects by HashId: known answers, agreement with Crypto++ where we
// only wrap it, stream invariance, and the error codes of every misuse.
#include <cipherpp/hash.h>

#include <cryptopp/panama.h>
#include <cryptopp/sha.h>
#include <cryptopp/whrlpool.h>

#include <gtest/gtest.h>

#include "../../src/hash/whirlpool_seam.h"
#include "../common/crypto_test_util.h"

#include <sys/mman.h>

#include <climits>
#include <cstdint>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using cipherpp::Hash;
using crypto_test::Bytes;
using crypto_test::expectCode;
using crypto_test::toHex;

std::string digestHex(int id, const std::string& message)
{
    Hash h(id);
    h.update(message.data(), message.data() + message.size());
    const std::uint8_t* d = h.final();
    return toHex(d, h.digestSize());
}

template <class CryptoppHash>
std::string cryptoppHex(const std::string& message)
{
    CryptoppHash h;
    Bytes d(h.DigestSize());
    h.CalculateDigest(d.data(), reinterpret_cast<const CryptoPP::byte*>(message.data()),
                      message.size());
    return toHex(d.data(), d.size());
}

struct Vector {
    int id;
    std::string message;
    std::string digest;
    int line;
};

std::vector<Vector> loadVectors()
{
    std::ifstream in(QUORLIX_TEST_DATA "/hash_vectors.txt");
    std::vector<Vector> out;
    std::string line;
    int lineNo = 0;
    while (std::getline(in, line)) {
        ++lineNo;
        if (line.empty() || line[0] == '#')
            continue;
        const auto bar1 = line.find('|');
        const auto bar2 = line.rfind('|');
        Vector v{std::stoi(line.substr(0, bar1)), "", line.substr(bar2 + 1), lineNo};
        const std::string input = line.substr(bar1 + 1, bar2 - bar1 - 1);
        if (input.compare(0, 5, "text:") == 0) {
            v.message = input.substr(5);
        } else if (input.compare(0, 7, "repeat:") == 0) {
            const auto colon = input.find(':', 7);
            const long count = std::stol(input.substr(7, colon - 7));
            for (long i = 0; i < count; ++i)
                v.message += input.substr(colon + 1);
        } else {
            ADD_FAILURE() << "bad input field on line " << lineNo;
        }
        out.push_back(v);
    }
    return out;
}

TEST(HashTest, KnownAnswers)
{
    const auto vectors = loadVectors();
    ASSERT_GT(vectors.size(), 30u);
    for (const auto& v : vectors)
        EXPECT_EQ(v.digest, digestHex(v.id, v.message)) << "line " << v.line;
}

// Whole-byte Whirlpool against Crypto++'s independent implementation, over
// every length across the block and padding boundaries.
TEST(HashTest, WhirlpoolAgreesWithCryptoppForAllShortLengths)
{
    std::string message;
    for (int n = 0; n <= 200; ++n) {
        EXPECT_EQ(cryptoppHex<CryptoPP::Whirlpool>(message), digestHex(12, message)) << n;
        message += static_cast<char>(n * 37 + 11);
    }
}

// Whirlpool counts input in bits with a 32-bit argument, so one call holds
// less than 512 MiB. Hashing that much takes seconds, so a recorder in place
// of the bit-level absorb follows what Hash::update hands over for an input
// just past 512 MiB (zero pages the recorder never reads): every byte must
// arrive, in order, under bit counts that add up to the whole length.
struct AbsorbedPiece {
    const std::uint8_t* data;
    std::uint32_t bits;
};
std::vector<AbsorbedPiece> absorbedPieces;

void recordPiece(cipherpp::WhirlpoolState&, const std::uint8_t* data, std::uint32_t bits)
{
    absorbedPieces.push_back({data, bits});
}

TEST(HashTest, WhirlpoolTakesInputOf512MiBAndMoreWhole)
{
    const std::size_t length = (std::size_t(1) << 29) + 100;
    void* mapping = mmap(nullptr, length, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                         -1, 0);
    ASSERT_NE(mapping, MAP_FAILED);
    const auto* data = static_cast<const std::uint8_t*>(mapping);
    struct Restore {
        ~Restore() { cipherpp::detail::whirlpoolPieceAbsorber = cipherpp::whirlpool_absorb_bits; }
    } restore;
    cipherpp::detail::whirlpoolPieceAbsorber = recordPiece;

    for (int id : {12, 14}) {
        absorbedPieces.clear();
        Hash h(id);
        h.update(data, length);
        std::uint64_t bits = 0;
        const std::uint8_t* next = data;
        for (const AbsorbedPiece& piece : absorbedPieces) {
            EXPECT_EQ(piece.data, next) << id;
            EXPECT_EQ(piece.bits % 8, 0u) << id;
            next += piece.bits / 8;
            bits += piece.bits;
        }
        EXPECT_EQ(bits, std::uint64_t(length) * 8) << id;
        EXPECT_GT(absorbedPieces.size(), 1u) << id;
    }
    munmap(mapping, length);
}

TEST(HashTest, DoubleHashesHashTheirFirstDigest)
{
    const std::string text = "KEY=value\nOTHER=1\n";
    CryptoPP::SHA256 sha;
    Bytes first(32), second(32);
    sha.CalculateDigest(first.data(), reinterpret_cast<const CryptoPP::byte*>(text.data()),
                        text.size());
    sha.CalculateDigest(second.data(), first.data(), first.size());
    EXPECT_EQ(toHex(second.data(), 32), digestHex(13, text));

    CryptoPP::Whirlpool wp;
    Bytes w1(64), w2(64);
    wp.CalculateDigest(w1.data(), reinterpret_cast<const CryptoPP::byte*>(text.data()),
                       text.size());
    wp.CalculateDigest(w2.data(), w1.data(), w1.size());
    EXPECT_EQ(toHex(w2.data(), 64), digestHex(14, text));
}

TEST(HashTest, PanamaIsTheBigEndianForm)
{
    const std::string text = "The quick brown fox jumps over the lazy dog";
    const std::string big = cryptoppHex<CryptoPP::Weak::PanamaHash<CryptoPP::BigEndian>>(text);
    EXPECT_EQ(big, digestHex(5, text));
    EXPECT_NE(cryptoppHex<CryptoPP::Weak::PanamaHash<CryptoPP::LittleEndian>>(text), big);
}

// Every id: the sizes agree, and feeding in odd pieces gives the one-shot
// digest (this also walks HAVAL's 128-byte and Whirlpool's 64-byte buffering).
TEST(HashTest, EveryIdIsConsistentAndStreamInvariant)
{
    Bytes message(300);
    for (std::size_t i = 0; i < message.size(); ++i)
        message[i] = static_cast<std::uint8_t>(i * 7 + 3);
    for (int id = 1; id <= 14; ++id) {
        SCOPED_TRACE(id);
        Hash whole(id);
        EXPECT_EQ(Hash::digestSizeOf(static_cast<std::uint32_t>(id)), whole.digestSize());
        whole.update(message.data(), message.size());
        const std::string expected = toHex(whole.final(), whole.digestSize());

        for (std::size_t step : {1u, 5u, 63u, 117u, 129u}) {
            Hash pieces(id);
            for (std::size_t pos = 0; pos < message.size(); pos += step) {
                const std::size_t n = std::min(step, message.size() - pos);
                pieces.update(message.data() + pos, message.data() + pos + n);
            }
            EXPECT_EQ(expected, toHex(pieces.final(), pieces.digestSize())) << step;
        }

        // After final the object starts over: a second digest is correct too.
        whole.update(message.data(), message.size());
        EXPECT_EQ(expected, toHex(whole.final(), whole.digestSize()));
    }
}

TEST(HashTest, UpdateAcceptsStringIterators)
{
    const std::string text(5000, 'q'); // more than one copy buffer
    Hash byIterator(8);
    byIterator.update(text.begin(), text.end());
    EXPECT_EQ(cryptoppHex<CryptoPP::SHA256>(text), toHex(byIterator.final(), 32));
}

TEST(HashTest, DigestIsReadableAfterFinalOnly)
{
    Hash h(12);
    expectCode([&] { h.digest(); }, 103);
    const std::uint8_t* d = h.final();
    EXPECT_EQ(toHex(d, 64), toHex(h.digest(), 64));
}

TEST(HashTest, DigestSizeOfTable)
{
    const std::size_t sizes[] = {32, 16, 16, 16, 32, 20, 20, 32, 48, 64, 24, 64, 32, 64};
    for (std::uint32_t id = 1; id <= 14; ++id)
        EXPECT_EQ(sizes[id - 1], Hash::digestSizeOf(id)) << id;
    for (std::uint32_t bad : {0u, 15u, 0xFFFFFFFFu})
        expectCode([&] { Hash::digestSizeOf(bad); }, 100);
}

TEST(HashTest, ConstructorRejectsUnknownIds)
{
    for (int bad : {0, 15, -1, INT_MIN, INT_MAX})
        expectCode([&] { Hash h(bad); }, 100);
}

TEST(HashTest, UpdateRejectsBadRanges)
{
    const std::uint8_t data[4] = {1, 2, 3, 4};
    const std::uint8_t* none = nullptr;
    for (int id : {8, 12}) {
        SCOPED_TRACE(id);
        Hash h(id);
        expectCode([&] { h.update(none, data); }, 1);
        expectCode([&] { h.update(data, none); }, 1);
        expectCode([&] { h.update(none, none); }, 1);
        expectCode([&] { h.update(data + 3, data); }, 1);
        expectCode([&] { h.update(static_cast<const void*>(nullptr), 0); }, 1);

        // None of the failures fed anything; an empty range changes nothing.
        h.update(data, data);
        Hash fresh(id);
        EXPECT_EQ(toHex(fresh.final(), fresh.digestSize()), toHex(h.final(), h.digestSize()));
    }
}

} // namespace
