// Chaining modes: NIST SP 800-38A and RFC 3686 vectors, the CTR counter
// layout, stream continuity across calls, resynchronisation and the error
// codes.
#include <cipherpp/modes.h>

#include "../common/crypto_test_util.h"

#include <gtest/gtest.h>

using namespace crypto_test;
using cipherpp::SymmetricDecipher;
using cipherpp::SymmetricEncipher;

namespace {

const Bytes kKey = hex("2b7e151628aed2a6abf7158809cf4f3c");
const Bytes kIv = hex("000102030405060708090a0b0c0d0e0f");
const Bytes kPlain = hex("6bc1bee22e409f96e93d7e117393172a ae2d8a571e03ac9c9eb76fac45af8e51"
                         "30c81c46a35ce411e5fbc1191a0a52ef f69f2445df4f9b17ad2b417be66c3710");

constexpr std::int32_t AES128 = 1;

template <class Cipher>
Cipher make(std::uint32_t mode, const Bytes& key, const Bytes* iv, std::int32_t algorithm = AES128)
{
    return Cipher(algorithm, mode, key.data(), key.data() + key.size(),
                  iv ? iv->data() : nullptr, iv ? iv->data() + iv->size() : nullptr);
}

// Runs the input through the cipher in calls of the given sizes (the last
// call takes the rest).
Bytes runInPieces(cipherpp::SymmetricCipher& c, const Bytes& in, std::vector<std::size_t> sizes)
{
    Bytes out(in.size());
    std::size_t at = 0;
    for (std::size_t n : sizes) {
        c.process(out.data() + at, out.data() + at + n, in.data() + at, in.data() + at + n);
        at += n;
    }
    c.process(out.data() + at, out.data() + out.size(), in.data() + at, in.data() + in.size());
    return out;
}

Bytes ecbBlock(std::int32_t algorithm, const Bytes& key, const Bytes& block)
{
    auto e = make<SymmetricEncipher>(1, key, nullptr, algorithm);
    Bytes out(block.size());
    e.process(out.data(), out.data() + out.size(), block.data(), block.data() + block.size());
    return out;
}

} // namespace

// NIST SP 800-38A F.1.1, F.2.1, F.3.13, F.4.1 (AES-128); CFB with
// resynchronisation matches CFB while resync is not called.
TEST(CipherModes, Sp800_38aVectorsInEveryModeAndDirection)
{
    struct Case {
        const char* name;
        std::uint32_t mode;
        bool usesIv;
        const char* cipher;
        std::vector<std::size_t> pieces;
    };
    const Case cases[] = {
        {"ECB", 1, false,
         "3ad77bb40d7a3660a89ecaf32466ef97f5d3d58503b9699de785895a96fdbaaf"
         "43b1cd7f598ece23881b00e3ed0306887b0c785e27e8ad3f8223207104725dd4",
         {16, 32}},
        {"CBC", 5, true,
         "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
         "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7",
         {32, 0, 16}},
        {"CFB", 2, true,
         "3b3fd92eb72dad20333449f8e83cfb4ac8a64537a0b3a93fcde3cdad9f1ce58b"
         "26751f67a3cbb140b1808cf187a4f4dfc04b05357c5d1c0eeac4c66f9ff7f2e6",
         {5, 11, 0, 17, 1}},
        {"CFB-sync", 3, true,
         "3b3fd92eb72dad20333449f8e83cfb4ac8a64537a0b3a93fcde3cdad9f1ce58b"
         "26751f67a3cbb140b1808cf187a4f4dfc04b05357c5d1c0eeac4c66f9ff7f2e6",
         {3, 30, 16}},
        {"OFB", 4, true,
         "3b3fd92eb72dad20333449f8e83cfb4a7789508d16918f03f53c52dac54ed825"
         "9740051e9c5fecf64344f7a82260edcc304c6528f659c77866a510d9c1d6ae5e",
         {16, 16, 7, 9}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes* iv = c.usesIv ? &kIv : nullptr;
        const Bytes expected = hex(c.cipher);

        auto enc = make<SymmetricEncipher>(c.mode, kKey, iv);
        Bytes out(kPlain.size());
        enc.process(out.data(), out.data() + out.size(), kPlain.data(), kPlain.data() + kPlain.size());
        EXPECT_EQ(toHex(out), toHex(expected));

        auto dec = make<SymmetricDecipher>(c.mode, kKey, iv);
        Bytes back = expected;
        dec.processInPlace(back.data(), back.data() + back.size());
        EXPECT_EQ(toHex(back), toHex(kPlain));

        auto encPieces = make<SymmetricEncipher>(c.mode, kKey, iv);
        EXPECT_EQ(toHex(runInPieces(encPieces, kPlain, c.pieces)), toHex(expected));
        auto decPieces = make<SymmetricDecipher>(c.mode, kKey, iv);
        EXPECT_EQ(toHex(runInPieces(decPieces, expected, c.pieces)), toHex(kPlain));

        auto encInPlace = make<SymmetricEncipher>(c.mode, kKey, iv);
        Bytes inPlace = kPlain;
        encInPlace.processInPlace(inPlace.data(), inPlace.data() + inPlace.size());
        EXPECT_EQ(toHex(inPlace), toHex(expected));
    }
}

// RFC 3686 lays out its counter block as nonce (4), IV (8) and a 32-bit
// big-endian block counter starting at 1: our layout with the nonce and IV
// as the first 12 IV bytes. The IV's last four bytes are never used.
TEST(CipherModes, CtrMatchesRfc3686)
{
    struct Case {
        const char* key;
        const char* iv;
        const char* plain;
        const char* cipher;
    };
    const Case cases[] = {
        {"ae6852f8121067cc4bf7a5765577f39e", "00000030 0000000000000000 deadbeef",
         "53696e676c6520626c6f636b206d7367", "e4095d4fb7a7b3792d6175a3261311b8"},
        {"7e24067817fae0d743d6ce1f32539163", "006cb6db c0543b59da48d90b 00000000",
         "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
         "5104a106168a72d9790d41ee8edad388eb2e1efc46da57c8fce630df9141be28"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        const Bytes key = hex(c.key), iv = hex(c.iv), plain = hex(c.plain), cipher = hex(c.cipher);
        auto enc = make<SymmetricEncipher>(7, key, &iv);
        EXPECT_EQ(toHex(runInPieces(enc, plain, {16})), toHex(cipher));
        auto dec = make<SymmetricDecipher>(7, key, &iv);
        EXPECT_EQ(toHex(runInPieces(dec, cipher, {})), toHex(plain));
    }
}

TEST(CipherModes, CtrCounterBlockLayout)
{
    // Zero IV, 16-byte blocks: twelve zero bytes and the counter from 1.
    const Bytes zeros(32, 0);
    auto ctr = make<SymmetricEncipher>(7, kKey, nullptr);
    const Bytes keystream = runInPieces(ctr, zeros, {});
    EXPECT_EQ(toHex(keystream.data(), 16),
              toHex(ecbBlock(AES128, kKey, hex("000000000000000000000000 00000001"))));
    EXPECT_EQ(toHex(keystream.data() + 16, 16),
              toHex(ecbBlock(AES128, kKey, hex("000000000000000000000000 00000002"))));

    // 8-byte blocks (Blowfish): the IV's first four bytes stay.
    const Bytes bfKey = hex("0123456789abcdeff0e1d2c3b4a59687");
    const Bytes bfIv = hex("0a0b0c0d 11223344");
    auto bf = make<SymmetricEncipher>(7, bfKey, &bfIv, 16);
    const Bytes bfStream = runInPieces(bf, Bytes(16, 0), {8});
    EXPECT_EQ(toHex(bfStream.data(), 8), toHex(ecbBlock(16, bfKey, hex("0a0b0c0d 00000001"))));
    EXPECT_EQ(toHex(bfStream.data() + 8, 8), toHex(ecbBlock(16, bfKey, hex("0a0b0c0d 00000002"))));
}

TEST(CipherModes, CfbResyncRealignsOnTheLastCipherTextBytes)
{
    const Bytes plain = kPlain;
    auto enc = make<SymmetricEncipher>(3, kKey, &kIv);
    Bytes cipher(11);
    enc.process(cipher.data(), cipher.data() + 10, plain.data(), plain.data() + 10);
    enc.resync();
    enc.process(cipher.data() + 10, cipher.data() + 11, plain.data() + 10, plain.data() + 11);

    // The feedback block is now the IV's last 6 bytes and the 10 cipher-text
    // bytes; the 11th byte uses the first byte of its encryption.
    Bytes feedback(kIv.begin() + 10, kIv.end());
    feedback.insert(feedback.end(), cipher.begin(), cipher.begin() + 10);
    EXPECT_EQ(cipher[10], plain[10] ^ ecbBlock(AES128, kKey, feedback)[0]);
    // The first 10 bytes are plain CFB.
    EXPECT_EQ(toHex(cipher.data(), 10), toHex(hex("3b3fd92eb72dad203334")));

    // The decipher resynchronises at the same point.
    auto dec = make<SymmetricDecipher>(3, kKey, &kIv);
    Bytes back(11);
    dec.process(back.data(), back.data() + 10, cipher.data(), cipher.data() + 10);
    dec.resync();
    dec.process(back.data() + 10, back.data() + 11, cipher.data() + 10, cipher.data() + 11);
    EXPECT_EQ(toHex(back), toHex(Bytes(plain.begin(), plain.begin() + 11)));
}

TEST(CipherModes, CfbResyncOnABlockBoundaryChangesNothing)
{
    auto plainCfb = make<SymmetricEncipher>(2, kKey, &kIv);
    const Bytes expected = runInPieces(plainCfb, kPlain, {});

    auto synced = make<SymmetricEncipher>(3, kKey, &kIv);
    synced.resync();  // right after construction
    Bytes out(kPlain.size());
    synced.process(out.data(), out.data() + 32, kPlain.data(), kPlain.data() + 32);
    synced.resync();  // after whole blocks
    synced.process(out.data() + 32, out.data() + 64, kPlain.data() + 32, kPlain.data() + 64);
    EXPECT_EQ(toHex(out), toHex(expected));
}

TEST(CipherModes, ConstructionErrors)
{
    const Bytes iv15(15, 1);
    const std::uint8_t* k = kKey.data();
    const std::uint8_t* ke = k + kKey.size();
    struct Case {
        const char* what;
        std::int32_t algorithm;
        std::uint32_t mode;
        const std::uint8_t* keyBegin;
        const std::uint8_t* ivBegin;
        const std::uint8_t* ivEnd;
        int code;
    };
    const Case cases[] = {
        {"mode 6 before anything else", 0, 6, nullptr, nullptr, nullptr, 151},
        {"mode 0", AES128, 0, nullptr, nullptr, nullptr, 150},
        {"mode 8", AES128, 8, k, nullptr, nullptr, 150},
        {"unknown algorithm before the key", 27, 5, nullptr, nullptr, nullptr, 140},
        {"15-byte IV", AES128, 5, k, iv15.data(), iv15.data() + 15, 1},
        {"IV with a null begin", AES128, 5, k, nullptr, kIv.data() + 16, 1},
        {"IV with a null end", AES128, 4, k, kIv.data(), nullptr, 1},
        {"key code passes through", AES128, 7, k + 1, nullptr, nullptr, 143},
        {"null key", AES128, 2, nullptr, nullptr, nullptr, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(codeOf([&] { SymmetricEncipher(c.algorithm, c.mode, c.keyBegin, ke, c.ivBegin, c.ivEnd); }),
                  c.code);
        EXPECT_EQ(codeOf([&] { SymmetricDecipher(c.algorithm, c.mode, c.keyBegin, ke, c.ivBegin, c.ivEnd); }),
                  c.code);
    }
}

TEST(CipherModes, ProcessErrorsLeaveTheStreamUntouched)
{
    for (std::uint32_t mode : {1u, 2u, 3u, 4u, 5u, 7u}) {
        SCOPED_TRACE(mode);
        auto c = make<SymmetricEncipher>(mode, kKey, &kIv);
        Bytes buf(32, 0x5a), other(31, 0);
        std::uint8_t* b = buf.data();
        const bool wholeBlocks = mode == 1 || mode == 5 || mode == 7;

        EXPECT_EQ(codeOf([&] { c.process(nullptr, b, b, b); }), 1);
        EXPECT_EQ(codeOf([&] { c.process(b, nullptr, b, b); }), 1);
        EXPECT_EQ(codeOf([&] { c.process(b + 1, b, b, b + 1); }), 1);
        EXPECT_EQ(codeOf([&] { c.process(b, b, nullptr, b); }), 1);
        EXPECT_EQ(codeOf([&] { c.process(b, b, b, nullptr); }), 1);
        EXPECT_EQ(codeOf([&] { c.process(b, b + 1, b + 1, b); }), 1);
        EXPECT_EQ(codeOf([&] { c.process(b, b + 32, other.data(), other.data() + 31); }), 1);
        EXPECT_EQ(codeOf([&] { c.processInPlace(nullptr, b); }), 1);
        EXPECT_EQ(codeOf([&] { c.processInPlace(b + 1, b); }), 1);
        EXPECT_EQ(codeOf([&] { c.process(b, b, b, b); }), -1);  // empty: nothing happens
        if (mode != 3) {
            EXPECT_EQ(codeOf([&] { c.resync(); }), 144);
        }
        if (wholeBlocks) {
            EXPECT_EQ(codeOf([&] { c.process(b, b + 15, b, b + 15); }), 145);
        }
        EXPECT_EQ(buf, Bytes(32, 0x5a)) << "failed calls wrote output";

        // The failed calls did not advance the stream.
        auto fresh = make<SymmetricEncipher>(mode, kKey, &kIv);
        EXPECT_EQ(runInPieces(c, kPlain, {}), runInPieces(fresh, kPlain, {}));
    }
}

TEST(CipherModes, ForwardsSizesOfTheAlgorithm)
{
    const Bytes key(12, 7);
    auto threeWay = make<SymmetricEncipher>(5, key, nullptr, 21);
    EXPECT_EQ(threeWay.blockSize(), 12u);
    EXPECT_EQ(threeWay.defaultKeyLength(), 12u);
    auto aes = make<SymmetricDecipher>(7, kKey, nullptr);
    EXPECT_EQ(aes.blockSize(), 16u);
    EXPECT_EQ(aes.defaultKeyLength(), 16u);
}

// CBC hands whole ranges to the cipher (Crypto++'s bulk path, or block by
// block for the toolkit's own ciphers): for every algorithm and block size
// it must equal the chain built here from single ECB blocks, from an IV,
// in place, and when fed in pieces.
TEST(CipherModes, CbcEqualsTheChainOfSingleBlocksForEveryAlgorithm)
{
    for (std::int32_t id = 1; id <= 25; ++id) {
        SCOPED_TRACE(id);
        const std::size_t B = cipherpp::SymmetricAlgorithm::blockSizeOf(id);
        const Bytes key = patterned(cipherpp::SymmetricAlgorithm::defaultKeyLengthOf(id), 5);
        const Bytes iv = patterned(B, 9);
        const Bytes plain = patterned(7 * B, 13);

        Bytes expected;
        Bytes chain = iv;
        for (std::size_t at = 0; at < plain.size(); at += B) {
            for (std::size_t i = 0; i < B; ++i)
                chain[i] ^= plain[at + i];
            chain = ecbBlock(id, key, chain);
            expected.insert(expected.end(), chain.begin(), chain.end());
        }

        auto enc = make<SymmetricEncipher>(5, key, &iv, id);
        EXPECT_EQ(toHex(runInPieces(enc, plain, {B, 3 * B, 0})), toHex(expected));
        auto encInPlace = make<SymmetricEncipher>(5, key, &iv, id);
        Bytes work = plain;
        encInPlace.processInPlace(work.data(), work.data() + work.size());
        EXPECT_EQ(toHex(work), toHex(expected));

        auto dec = make<SymmetricDecipher>(5, key, &iv, id);
        EXPECT_EQ(toHex(runInPieces(dec, expected, {2 * B, B})), toHex(plain));
        auto decInPlace = make<SymmetricDecipher>(5, key, &iv, id);
        decInPlace.processInPlace(work.data(), work.data() + work.size());
        EXPECT_EQ(toHex(work), toHex(plain));
    }
}
