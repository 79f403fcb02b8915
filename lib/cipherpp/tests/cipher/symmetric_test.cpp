// Block algorithms by AlgorithmId: known answers, round trips, the tables,
// key checks and the short keys that the table admits.
#include <cipherpp/symmetric.h>

#include "../../src/cipher/diamond2.h"
#include "../common/crypto_test_util.h"

#include <gtest/gtest.h>

#include <cryptopp/twofish.h>

#include <fstream>
#include <sstream>

using namespace crypto_test;
using cipherpp::SymmetricAlgorithm;
using cipherpp::SymmetricAlgorithmDecipher;
using cipherpp::SymmetricAlgorithmEncipher;

namespace {

struct Vector {
    std::vector<std::string> fields;
    std::string source;
};

std::vector<Vector> readVectors(const std::string& name)
{
    std::ifstream in(std::string(QUORLIX_TEST_DATA) + "/" + name);
    EXPECT_TRUE(in.good()) << name;
    std::vector<Vector> out;
    std::string line;
    while (std::getline(in, line)) {
        Vector v;
        const auto hash = line.find('#');
        if (hash != std::string::npos) {
            v.source = line.substr(hash + 1);
            line.erase(hash);
        }
        std::istringstream words(line);
        std::string w;
        while (words >> w)
            v.fields.push_back(w);
        if (!v.fields.empty())
            out.push_back(v);
    }
    return out;
}

Bytes encryptBlock(std::int32_t id, const Bytes& key, const Bytes& block)
{
    SymmetricAlgorithmEncipher e(id, key.data(), key.data() + key.size());
    Bytes out(block.size());
    e.processBlock(out.data(), block.data());
    return out;
}

Bytes decryptBlock(std::int32_t id, const Bytes& key, const Bytes& block)
{
    SymmetricAlgorithmDecipher d(id, key.data(), key.data() + key.size());
    Bytes out(block.size());
    d.processBlock(out.data(), block.data());
    return out;
}

} // namespace

TEST(SymmetricAlgorithm, KnownAnswerForEveryAlgorithmWithAPublishedVector)
{
    const auto vectors = readVectors("block_ciphers.vec");
    std::vector<bool> covered(27, false);
    for (const auto& v : vectors) {
        ASSERT_EQ(v.fields.size(), 4u) << v.source;
        const int id = std::stoi(v.fields[0]);
        const Bytes key = hex(v.fields[1]), plain = hex(v.fields[2]), cipher = hex(v.fields[3]);
        SCOPED_TRACE("id " + std::to_string(id) + ":" + v.source);
        ASSERT_EQ(plain.size(), SymmetricAlgorithm::blockSizeOf(id));
        EXPECT_EQ(toHex(encryptBlock(id, key, plain)), toHex(cipher));
        EXPECT_EQ(toHex(decryptBlock(id, key, cipher)), toHex(plain));
        covered[id] = true;
    }
    for (int id = 1; id <= 25; ++id) {
        if (id != 17) {
            EXPECT_TRUE(covered[id]) << "no vector for id " << id;
        }
    }
}

TEST(SymmetricAlgorithm, EveryIdRoundTripsAtItsDefaultKeyLength)
{
    for (std::int32_t id = 1; id <= 25; ++id) {
        SCOPED_TRACE(id);
        const Bytes key = patterned(SymmetricAlgorithm::defaultKeyLengthOf(id), 3);
        const Bytes block = patterned(SymmetricAlgorithm::blockSizeOf(id), 11);
        SymmetricAlgorithmEncipher e(id, key.data(), key.data() + key.size());
        SymmetricAlgorithmDecipher d(id, key.data(), key.data() + key.size());
        EXPECT_EQ(e.blockSize(), SymmetricAlgorithm::blockSizeOf(id));
        EXPECT_EQ(d.blockSize(), SymmetricAlgorithm::blockSizeOf(id));

        Bytes work = block;
        e.processBlockInPlace(work.data());
        EXPECT_NE(work, block);
        Bytes separate(block.size());
        e.processBlock(separate.data(), block.data());
        EXPECT_EQ(separate, work);
        d.processBlockInPlace(work.data());
        EXPECT_EQ(work, block);
    }
}

TEST(SymmetricAlgorithm, DefaultKeyLengthIsTheCiphersOwnFigure)
{
    // AES ids 2 and 3 report Rijndael's default, not the table's.
    const Bytes key24 = patterned(24, 1), key32 = patterned(32, 1);
    EXPECT_EQ(SymmetricAlgorithmEncipher(2, key24.data(), key24.data() + 24).defaultKeyLength(), 16u);
    EXPECT_EQ(SymmetricAlgorithmEncipher(3, key32.data(), key32.data() + 32).defaultKeyLength(), 16u);
    EXPECT_EQ(SymmetricAlgorithm::defaultKeyLengthOf(3), 32u);
    EXPECT_EQ(SymmetricAlgorithmEncipher(17, key24.data(), key24.data() + 3).defaultKeyLength(), 16u);
}

TEST(SymmetricAlgorithm, Tables)
{
    struct Row { unsigned id, minKey, maxKey, defKey, block; };
    const Row rows[] = {
        {1, 16, 16, 16, 16}, {2, 24, 24, 24, 16}, {3, 32, 32, 32, 16}, {4, 1, 32, 16, 16},
        {5, 1, 32, 16, 16},  {6, 16, 32, 32, 16}, {7, 16, 16, 16, 8},  {8, 8, 8, 8, 8},
        {9, 16, 16, 16, 8},  {10, 24, 24, 24, 8}, {11, 24, 24, 24, 8}, {12, 1, 128, 16, 8},
        {13, 1, 255, 16, 8}, {14, 1, 255, 16, 16}, {15, 16, 56, 16, 16}, {16, 1, 56, 16, 8},
        {17, 1, 256, 16, 16}, {18, 16, 16, 16, 8}, {19, 8, 16, 16, 8}, {20, 8, 16, 16, 8},
        {21, 12, 12, 12, 12}, {22, 32, 32, 32, 8}, {23, 5, 16, 16, 8}, {24, 16, 16, 16, 16},
        {25, 10, 10, 10, 8}, {26, 16, 16, 16, 8},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.id);
        EXPECT_EQ(SymmetricAlgorithm::minKeyLengthOf(r.id), r.minKey);
        EXPECT_EQ(SymmetricAlgorithm::maxKeyLengthOf(r.id), r.maxKey);
        EXPECT_EQ(SymmetricAlgorithm::defaultKeyLengthOf(r.id), r.defKey);
        EXPECT_EQ(SymmetricAlgorithm::blockSizeOf(r.id), r.block);
    }
    for (unsigned bad : {0u, 27u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(codeOf([&] { SymmetricAlgorithm::minKeyLengthOf(bad); }), 140);
        EXPECT_EQ(codeOf([&] { SymmetricAlgorithm::maxKeyLengthOf(bad); }), 140);
        EXPECT_EQ(codeOf([&] { SymmetricAlgorithm::defaultKeyLengthOf(bad); }), 140);
        EXPECT_EQ(codeOf([&] { SymmetricAlgorithm::blockSizeOf(bad); }), 140);
    }
}

TEST(SymmetricAlgorithm, ConstructionErrors)
{
    const Bytes key = patterned(64, 5);
    const std::uint8_t* k = key.data();
    struct Case {
        const char* what;
        std::int32_t id;
        const std::uint8_t* begin;
        const std::uint8_t* end;
        int code;
    };
    const Case cases[] = {
        {"null begin before the id is looked at", 0, nullptr, k + 16, 1},
        {"null end", 1, k, nullptr, 1},
        {"end before begin", 1, k + 16, k, 1},
        {"id 0", 0, k, k + 16, 140},
        {"id 27", 27, k, k + 16, 140},
        {"negative id", -1, k, k + 16, 140},
        {"AES-128 with 24 bytes", 1, k, k + 24, 143},
        {"AES-192 with 16 bytes", 2, k, k + 16, 143},
        {"AES-256 with 24 bytes", 3, k, k + 24, 143},
        {"Twofish with 33 bytes", 4, k, k + 33, 143},
        {"Twofish with an empty key", 4, k, k, 143},
        {"MARS with 17 bytes (inside the table, not whole words)", 15, k, k + 17, 143},
        {"MARS with 60 bytes", 15, k, k + 60, 143},
        {"SAFER-K with 12 bytes", 19, k, k + 12, 143},
        {"SAFER-SK with 9 bytes", 20, k, k + 9, 143},
        {"CAST-128 with 4 bytes", 23, k, k + 4, 143},
        {"MARC4 has no block cipher", 26, k, k + 16, 143},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(codeOf([&] { SymmetricAlgorithmEncipher(c.id, c.begin, c.end); }), c.code);
        EXPECT_EQ(codeOf([&] { SymmetricAlgorithmDecipher(c.id, c.begin, c.end); }), c.code);
    }
}

TEST(SymmetricAlgorithm, EveryKeyLengthOfTheTableIsAccepted)
{
    for (std::int32_t id = 1; id <= 25; ++id) {
        for (unsigned n = SymmetricAlgorithm::minKeyLengthOf(id);
             n <= SymmetricAlgorithm::maxKeyLengthOf(id); ++n) {
            // The cipher's own rule: MARS keys are whole 32-bit words,
            // SAFER keys 8 or 16 bytes.
            const bool refused = (id == 15 && n % 4 != 0) || ((id == 19 || id == 20) && n % 8 != 0);
            const Bytes key = patterned(n, static_cast<std::uint8_t>(n));
            const int code = codeOf([&] {
                SymmetricAlgorithmEncipher e(id, key.data(), key.data() + n);
                SymmetricAlgorithmDecipher d(id, key.data(), key.data() + n);
                Bytes block = patterned(e.blockSize(), 9), work = block;
                e.processBlockInPlace(work.data());
                d.processBlockInPlace(work.data());
                EXPECT_EQ(work, block) << "id " << id << " key " << n;
            });
            EXPECT_EQ(code, refused ? 143 : -1) << "id " << id << " key " << n;
        }
    }
}

// Crypto++ 8 refuses some key lengths that the table (and each cipher's
// definition) admits; the short key must act as the cipher's defined
// expansion of it.
TEST(SymmetricAlgorithm, ShortKeysActAsTheirDefinedPaddedForm)
{
    auto padded = [](const Bytes& key, std::size_t n, std::uint8_t fill) {
        Bytes p = key;
        p.resize(n, fill);
        return p;
    };
    auto serpentPadded = [](const Bytes& key) {
        Bytes p = key;
        p.push_back(0x01);  // a single 1 bit above the key, then zeros
        p.resize(32, 0);
        return p;
    };
    auto repeated = [](const Bytes& key, std::size_t times) {
        Bytes p;
        for (std::size_t i = 0; i < times; ++i)
            p.insert(p.end(), key.begin(), key.end());
        return p;
    };
    const Bytes k1 = hex("a5"), k3 = hex("0f1e2d"), k5 = hex("0102030405"),
                k17 = patterned(17, 7), k20 = patterned(20, 7);
    struct Case {
        const char* what;
        std::int32_t id;
        Bytes shortKey;
        Bytes longKey;
    };
    const Case cases[] = {
        {"Twofish 1 byte: zeros to 128 bits", 4, k1, padded(k1, 16, 0)},
        {"Twofish 20 bytes: zeros to 192 bits", 4, k20, padded(k20, 24, 0)},
        {"Serpent 1 byte", 5, k1, serpentPadded(k1)},
        {"Serpent 17 bytes", 5, k17, serpentPadded(k17)},
        {"CAST-256 17 bytes: zeros to 256 bits", 6, k17, padded(k17, 32, 0)},
        {"CAST-256 20 bytes", 6, k20, padded(k20, 32, 0)},
        {"RC6 1 byte: zeros to a whole word", 14, k1, padded(k1, 4, 0)},
        {"RC6 5 bytes", 14, k5, padded(k5, 8, 0)},
        {"Blowfish 1 byte: the key is cycled", 16, k1, repeated(k1, 4)},
        {"Blowfish 3 bytes", 16, k3, repeated(k3, 2)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes block = patterned(SymmetricAlgorithm::blockSizeOf(c.id), 21);
        const Bytes viaShort = encryptBlock(c.id, c.shortKey, block);
        EXPECT_EQ(toHex(viaShort), toHex(encryptBlock(c.id, c.longKey, block)));
        EXPECT_EQ(toHex(decryptBlock(c.id, c.shortKey, viaShort)), toHex(block));
    }
    // MARS has no padding: its schedule takes the word count, so 20 bytes
    // (which Crypto++ 8 alone would refuse) key differently from 24.
    const Bytes block = patterned(16, 21);
    EXPECT_NE(encryptBlock(15, k20, block), encryptBlock(15, padded(k20, 24, 0), block));
}

TEST(SymmetricAlgorithm, KeysChangeTheOutput)
{
    // Guards against an id that ignores part of its key (Diamond2 has no
    // published vector at its default rounds).
    for (std::int32_t id = 1; id <= 25; ++id) {
        const Bytes key = patterned(SymmetricAlgorithm::maxKeyLengthOf(id), 1);
        const Bytes block = patterned(SymmetricAlgorithm::blockSizeOf(id), 2);
        const Bytes reference = encryptBlock(id, key, block);
        for (std::size_t at : {std::size_t(0), key.size() - 1}) {
            Bytes flipped = key;
            flipped[at] ^= 0x80;
            // DES keys carry parity in bit 0 of each byte: flip bit 7 instead.
            EXPECT_NE(encryptBlock(id, flipped, block), reference) << "id " << id << " byte " << at;
        }
    }
}

TEST(SymmetricAlgorithm, TwofishUnderChangingKeysAndDirections)
{
    // Each thread reuses the schedules of its last Twofish key: a cipher
    // must never run under the schedule of another key or direction.
    const Bytes keys[] = {patterned(32, 3), patterned(16, 4), patterned(32, 5)};
    const Bytes block = patterned(16, 6);
    for (int round = 0; round < 2; ++round) {
        for (const Bytes& key : keys) {
            CryptoPP::Twofish::Encryption reference(key.data(), key.size());
            Bytes expected(16);
            reference.ProcessBlock(block.data(), expected.data());
            const Bytes enciphered = encryptBlock(4, key, block);
            EXPECT_EQ(expected, enciphered) << "round " << round << " key " << key.size();
            EXPECT_EQ(block, decryptBlock(4, key, enciphered));
            EXPECT_EQ(expected, encryptBlock(4, key, block));
        }
    }
}

TEST(Diamond2, EarlyFormMatchesItsPublishedVectors)
{
    const auto vectors = readVectors("diamond2.vec");
    ASSERT_EQ(vectors.size(), 3u);
    for (const auto& v : vectors) {
        const unsigned rounds = static_cast<unsigned>(std::stoul(v.fields[0]));
        const Bytes key = hex(v.fields[1]), plain = hex(v.fields[2]), cipher = hex(v.fields[3]);
        SCOPED_TRACE(v.fields[1]);
        const auto direct = cipherpp::detail::Diamond2::KeyFeed::Direct;
        cipherpp::detail::Diamond2 e(true, key.data(), key.size(), rounds, direct);
        cipherpp::detail::Diamond2 d(false, key.data(), key.size(), rounds, direct);
        Bytes out(16);
        e.processBlock(plain.data(), out.data());
        EXPECT_EQ(toHex(out), toHex(cipher));
        d.processBlock(cipher.data(), out.data());
        EXPECT_EQ(toHex(out), toHex(plain));

        // The toolkit's form differs only in the key feed.
        cipherpp::detail::Diamond2 chained(true, key.data(), key.size(), rounds);
        chained.processBlock(plain.data(), out.data());
        EXPECT_NE(toHex(out), toHex(cipher));
    }
}

TEST(Diamond2, AlgorithmIdUsesTenRoundsOverTheWholeKey)
{
    const Bytes key = patterned(256, 4);
    const Bytes block = patterned(16, 8);
    cipherpp::detail::Diamond2 tenRounds(true, key.data(), key.size(), 10);
    Bytes expected(16);
    tenRounds.processBlock(block.data(), expected.data());
    EXPECT_EQ(toHex(encryptBlock(17, key, block)), toHex(expected));
    EXPECT_EQ(toHex(decryptBlock(17, key, expected)), toHex(block));

    // A 256-byte key: its last byte still matters.
    Bytes flipped = key;
    flipped[255] ^= 1;
    EXPECT_NE(encryptBlock(17, flipped, block), expected);
}
