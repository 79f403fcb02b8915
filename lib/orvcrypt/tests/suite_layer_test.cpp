// Cipher suites and cipher layers.
#include "test_support.h"

#include <orvcrypt/cipher_layer.h>
#include <orvcrypt/cipher_suite.h>

#include <cipherpp/hash.h>

#include <functional>
#include <memory>

using namespace orvcrypt;
using namespace testsupport;

namespace {

const std::int32_t TWOFISH = 4;

std::unique_ptr<internal::cipher_suite> keyed_suite(std::int32_t id, const bytes& key,
                                                    const bytes& key2, std::int32_t algorithm = TWOFISH)
{
    std::unique_ptr<internal::cipher_suite> s(make_cipher_suite(algorithm, id));
    s->set_keys(key, key2, algorithm);
    return s;
}

bytes double_sha256(const bytes& data)
{
    cipherpp::Hash h(cipherpp::HASH_DOUBLE_SHA256);
    h.update(data.data(), data.size());
    const std::uint8_t* d = h.final();
    return bytes(d, d + 32);
}

} // namespace

TEST(CipherSuites, CbcSuiteChainsFromThePaddedHeaderAndMacsTheRawHeader)
{
    const bytes key = range(0x00, 32), key2 = range(0x40, 20), header = range(0x80, 22);
    const bytes body = range(0x10, 32), trailer = range(0xC0, 32);
    auto s = keyed_suite(SUITE_CBC_HMAC, key, key2);
    s->start(header.data(), 22);
    bytes out(body.size());
    s->encrypt(out.data(), 32, body.data(), 32);
    bytes mac(32);
    EXPECT_EQ(32u, s->finish_mac(mac.data(), 32));
    bytes final_out(32);
    s->final_encrypt(final_out.data(), 32, trailer.data(), 32);

    bytes padded = header;
    padded.resize(32, 0);
    const bytes header_cipher = twofish_cbc_encrypt(key, bytes(16, 0), padded);
    const bytes iv(header_cipher.end() - 16, header_cipher.end());
    EXPECT_EQ(twofish_cbc_encrypt(key, iv, body), out);
    EXPECT_EQ(hmac_sha256_pad256(key2, concat(header, body)), mac);
    EXPECT_EQ(trailer, final_out);
}

TEST(CipherSuites, CtrSuiteCountsPastTheHeaderAndEnciphersTheMac)
{
    const bytes key = range(0x00, 32), key2 = range(0x40, 16), header = range(0x80, 22);
    const bytes body = range(0x10, 32);
    auto s = keyed_suite(SUITE_CTR_CBCMAC, key, key2);
    s->start(header.data(), 22);
    bytes out(32);
    s->encrypt(out.data(), 32, body.data(), 32);
    bytes mac(16);
    EXPECT_EQ(16u, s->finish_mac(mac.data(), 16));
    bytes mac_out(16);
    s->final_encrypt(mac_out.data(), 16, mac.data(), 16);

    bytes padded = header;
    padded.resize(32, 0);
    // Counter block: the first 12 bytes of key2 and a 32-bit counter; the
    // 22-byte header padded to two blocks puts the body at counter 3.
    bytes counter(key2.begin(), key2.begin() + 12);
    counter.insert(counter.end(), {0, 0, 0, 3});
    const bytes stream = twofish_ctr(key, counter, concat(body, mac));
    EXPECT_EQ(bytes(stream.begin(), stream.begin() + 32), out);
    EXPECT_EQ(twofish_cbc_mac(key, concat(padded, body)), mac);
    EXPECT_EQ(bytes(stream.begin() + 32, stream.end()), mac_out);
}

TEST(CipherSuites, DecryptAuthenticatesThePlainTextLikeEncrypt)
{
    const bytes key = range(1, 32), key2 = range(2, 32), header = range(3, 12), body = range(4, 48);
    for (std::int32_t id : {SUITE_NULL_HMAC, SUITE_CBC_HMAC, SUITE_CTR_CBCMAC}) {
        auto writer = keyed_suite(id, key, key2), reader = keyed_suite(id, key, key2);
        const std::uint32_t m = static_cast<std::uint32_t>(writer->mac_length());
        bytes buf = body, mac_w(m), mac_r(m);
        writer->start(header.data(), 12);
        writer->encrypt(buf.data(), 48, buf.data(), 48);
        writer->finish_mac(mac_w.data(), m);
        reader->start(header.data(), 12);
        // In two calls: the second continues the first one's chain.
        reader->decrypt(buf.data(), 48, buf.data(), 16);
        reader->decrypt(buf.data() + 16, 32, buf.data() + 16, 32);
        reader->finish_mac(mac_r.data(), m);
        EXPECT_EQ(body, buf) << id;
        EXPECT_EQ(mac_w, mac_r) << id;
    }
}

TEST(CipherSuites, SizesPerSuite)
{
    const bytes key = range(0, 32), key2 = range(0, 32);
    const struct {
        std::int32_t id;
        int key_length, block, mac;
    } cases[] = {{SUITE_NULL_HMAC, 0, 0, 32}, {SUITE_CBC_HMAC, 32, 16, 32}, {SUITE_CTR_CBCMAC, 32, 16, 16}};
    for (const auto& c : cases) {
        auto s = keyed_suite(c.id, key, key2);
        EXPECT_EQ(c.key_length, s->key_length());
        EXPECT_EQ(c.block, s->block_size());
        EXPECT_EQ(c.mac, s->mac_length());
    }
}

TEST(CipherSuites, ErrorCodesPerSuite)
{
    const bytes key = range(0, 32), key2 = range(0, 32);
    bytes buf(64);
    std::uint8_t* p = buf.data();
    typedef std::function<void(internal::cipher_suite&)> Step;
    const struct {
        const char* what;
        Step step;
        int null_code, cbc_code, ctr_code; // 0: no exception
    } cases[] = {
        {"start with zero length", [&](internal::cipher_suite& s) { s.start(p, 0); }, 1, 1, 1},
        {"encrypt one byte short of room",
         [&](internal::cipher_suite& s) { s.start(p, 16); s.encrypt(p, 15, p, 16); }, 1, 1, 1},
        {"encrypt 15 bytes", [&](internal::cipher_suite& s) { s.start(p, 16); s.encrypt(p, 64, p, 15); },
         0, 653, 754},
        {"finish_mac short of the MAC length",
         [&](internal::cipher_suite& s) { s.start(p, 16); s.finish_mac(p, 15); }, 1, 1, 1},
        {"second finish_mac",
         [&](internal::cipher_suite& s) { s.start(p, 16); s.finish_mac(p, 64); s.finish_mac(p, 64); },
         1, 1, 1},
        {"second final_encrypt",
         [&](internal::cipher_suite& s) { s.final_encrypt(p, 64, p, 16); s.final_encrypt(p, 64, p, 16); },
         0, 1, 1},
        {"algorithm 0", [&](internal::cipher_suite& s) { s.set_keys(key, key2, 0); }, 0, 655, 755},
        {"CTR IV key shorter than a block",
         [&](internal::cipher_suite& s) { s.set_keys(key, range(0, 15), TWOFISH); }, 0, 0, 1},
        {"cipher key shorter than the key length",
         [&](internal::cipher_suite& s) { s.set_keys(range(0, 31), key2, TWOFISH); }, 0, 1, 1},
        {"empty MAC key", [&](internal::cipher_suite& s) { s.set_keys(key, bytes(), TWOFISH); }, 1, 1, 1},
    };
    for (const auto& c : cases) {
        const int expected[] = {c.null_code, c.cbc_code, c.ctr_code};
        const std::int32_t ids[] = {SUITE_NULL_HMAC, SUITE_CBC_HMAC, SUITE_CTR_CBCMAC};
        for (int i = 0; i < 3; ++i) {
            auto s = keyed_suite(ids[i], key, key2);
            if (expected[i] == 0) {
                EXPECT_NO_THROW(c.step(*s)) << c.what << " suite " << ids[i];
            } else {
                EXPECT_CODE(orvcrypt::exception, c.step(*s), expected[i]);
            }
        }
    }
}

TEST(CipherLayers, GeneratedKeyParsesBackToTheSameLayer)
{
    scripted_rng().counting = true;
    const struct {
        std::uint32_t size;
        std::size_t blob;
    } cases[] = {{2048, 262}, {256, 38}};
    for (const auto& c : cases) {
        CipherLayer sent(TWOFISH, SUITE_CBC_HMAC, c.size);
        BigInteger integer;
        sent.key_integer(integer);
        EXPECT_EQ(c.blob, integer.significantBytes());
        EXPECT_EQ(c.size - 1, sent.key_bits());

        // The receiver's key blob: unfolded, the trailer is 00 03, 00 04, 01 01.
        bytes blob = bigint_to_bytes(integer);
        xor_fold(blob);
        EXPECT_EQ((bytes{0, 3, 0, 4, 1, 1}), bytes(blob.end() - 6, blob.end()));
        EXPECT_EQ(double_sha256(blob), sent.key());

        CipherLayer received;
        received.parse(integer);
        EXPECT_EQ(TWOFISH, received.algorithm());
        EXPECT_EQ(SUITE_CBC_HMAC, received.suite());
        EXPECT_EQ(sent.key(), received.key());
        EXPECT_EQ(sent.key2(), received.key2());
    }
}

TEST(CipherLayers, FoldTouchesOnlyTheLastEightBytes)
{
    bytes blob = range(1, 38);
    const bytes original = blob;
    xor_fold(blob);
    // Blocks at 0, 8 and 16 fold into bytes 30..37; bytes 24..29 take no part.
    EXPECT_EQ(bytes(original.begin(), original.begin() + 30), bytes(blob.begin(), blob.begin() + 30));
    for (int j = 0; j < 8; ++j)
        EXPECT_EQ(original[30 + j] ^ original[j] ^ original[8 + j] ^ original[16 + j], blob[30 + j]);
    xor_fold(blob);
    EXPECT_EQ(original, blob);
}

TEST(CipherLayers, KeyTwoLeavesOutTheMiddleByte)
{
    scripted_rng();
    CipherLayer layer;
    const bytes blob = range(7, 38);
    layer.derive_keys(blob);
    const bytes key = layer.key(), key2 = layer.key2();
    EXPECT_EQ(double_sha256(blob), key);
    // n = 38: bytes 20..37, then 0..18; byte 19 is in neither part.
    EXPECT_EQ(double_sha256(concat(bytes(blob.begin() + 20, blob.end()),
                                   bytes(blob.begin(), blob.begin() + 19))), key2);
    bytes middle = blob;
    middle[19] ^= 1;
    layer.derive_keys(middle);
    EXPECT_NE(key, layer.key());
    EXPECT_EQ(key2, layer.key2());
    bytes other = blob;
    other[18] ^= 1;
    layer.derive_keys(other);
    EXPECT_NE(key, layer.key());
    EXPECT_NE(key2, layer.key2());
}

TEST(CipherLayers, ParameterChecks)
{
    scripted_rng();
    const struct {
        std::int32_t algorithm, suite;
        std::uint32_t size;
        int code;
    } cases[] = {
        {TWOFISH, 2, 2048, 5},       {TWOFISH, 3, 2048, 5},     {TWOFISH, 0x0303, 2048, 5},
        {TWOFISH, 4, 2048, 101},     {1, SUITE_CBC_HMAC, 2048, 100}, {TWOFISH, SUITE_CBC_HMAC, 255, 102},
    };
    for (const auto& c : cases)
        EXPECT_CODE(orvcrypt::exception, CipherLayer(c.algorithm, c.suite, c.size), c.code);
    EXPECT_NO_THROW(CipherLayer(0, SUITE_NULL_HMAC, 2048));
    EXPECT_NO_THROW(CipherLayer(3, SUITE_CTR_CBCMAC, 256));

    CipherLayer layer;
    std::uint8_t buf[16] = {};
    EXPECT_CODE(orvcrypt::exception, layer.encrypt(buf, 16, buf, 0), 1);
}

TEST(CipherLayers, ReceivedKeyWithoutAValidTrailerIsRefused)
{
    scripted_rng();
    CipherLayer layer;
    BigInteger tiny(0x01020304);
    EXPECT_CODE(orvcrypt::exception, layer.parse(tiny), 104);

    bytes blob = range(0x41, 32);
    blob.insert(blob.end(), {0, 2, 0, 4, 1, 1}); // version 2
    xor_fold(blob);
    BigInteger wrong;
    wrong.setFromBigEndian(blob.data(), static_cast<std::uint32_t>(blob.size()));
    EXPECT_CODE(orvcrypt::exception, layer.parse(wrong), 104);
}

TEST(CipherLayers, CopiesHaveTheirOwnSuite)
{
    scripted_rng();
    CipherLayer a(TWOFISH, SUITE_CBC_HMAC, 2048);
    CipherLayer b(a);
    bytes header = range(0, 16), mac(32);
    a.start(header.data(), 16);
    a.finish_mac(mac.data(), 32);
    // a's MAC object is consumed; b's is untouched.
    EXPECT_CODE(orvcrypt::exception, a.finish_mac(mac.data(), 32), 1);
    b.start(header.data(), 16);
    EXPECT_NO_THROW(b.finish_mac(mac.data(), 32));
}
