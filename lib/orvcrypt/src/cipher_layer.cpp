// Cipher layers: layer keys, key derivation and the suite object.
#include <orvcrypt/cipher_layer.h>
#include <orvcrypt/exception.h>
#include <orvcrypt/key_blocks.h>

#include "byte_order.h"
#include "random.h"

#include <cipherpp/hash.h>

namespace orvcrypt {

namespace {

const std::uint32_t DEFAULT_SIZE = 2048;
const std::uint32_t MIN_SIZE = 256;
const std::uint32_t KEY_VERSION = 3;
const std::size_t TRAILER = 6;

// A random integer of exactly bits significant bits.
BigInteger random_integer(std::uint32_t bits)
{
    if (bits == 0)
        return BigInteger();
    bytes buffer((bits + 7) / 8, 0);
    detail::random_block(buffer.data(), static_cast<std::uint32_t>(buffer.size()));
    buffer[0] |= 0x80;
    if (bits % 8 != 0)
        buffer[0] = static_cast<std::uint8_t>(buffer[0] >> (8 - bits % 8));
    BigInteger value;
    value.setFromBigEndian(buffer.data(), static_cast<std::uint32_t>(buffer.size()));
    detail::wipe(buffer);
    return value;
}

bytes double_sha256(const std::uint8_t* a, std::size_t alen, const std::uint8_t* b, std::size_t blen)
{
    cipherpp::Hash hash(cipherpp::HASH_DOUBLE_SHA256);
    if (alen)
        hash.update(a, alen);
    if (blen)
        hash.update(b, blen);
    const std::uint8_t* digest = hash.final();
    return bytes(digest, digest + hash.digestSize());
}

} // namespace

internal::cipher_suite* make_cipher_suite(std::int32_t, std::int32_t suite)
{
    switch (suite) {
    case SUITE_NULL_HMAC:
        return new internal::null_hmac_cipher_suite();
    case SUITE_CBC_HMAC:
        return new internal::cbc_hmac_cipher_suite();
    case SUITE_CTR_CBCMAC:
        return new internal::ccm_ccm_cipher_suite();
    default:
        throw exception(ERR_LAYERS_DO_NOT_FIT);
    }
}

void xor_fold(bytes& blob)
{
    const std::size_t n = blob.size();
    if (n < 8)
        return;
    const std::size_t blocks = (n - 8) / 8;
    for (std::size_t i = 0; i < blocks; ++i)
        for (std::size_t j = 0; j < 8; ++j)
            blob[n - 8 + j] ^= blob[8 * i + j];
}

CipherLayer::CipherLayer() : CipherLayer(0, SUITE_NULL_HMAC, DEFAULT_SIZE) {}

CipherLayer::CipherLayer(std::int32_t algorithm, std::int32_t suite, const RecipientKey& recipient)
    : CipherLayer(algorithm, suite, recipient.size())
{
}

CipherLayer::CipherLayer(std::int32_t algorithm, std::int32_t suite, std::uint32_t size)
    : m_algorithm(algorithm), m_suite(suite), m_size(size)
{
    try {
        generate();
        make_suite();
    } catch (...) {
        detail::wipe(m_key);
        detail::wipe(m_key2);
        throw;
    }
}

CipherLayer::CipherLayer(Unkeyed, std::int32_t algorithm, std::int32_t suite, std::uint32_t size)
    : m_algorithm(algorithm), m_suite(suite), m_size(size)
{
}

CipherLayer::CipherLayer(std::int32_t algorithm, std::int32_t suite, std::uint32_t size,
                         const bytes& shared_key)
    : CipherLayer(Unkeyed{}, algorithm, suite, size)
{
    try {
        validate();
        m_key = shared_key;
        m_key2 = shared_key;
        make_suite();
    } catch (...) {
        detail::wipe(m_key);
        detail::wipe(m_key2);
        throw;
    }
}

std::unique_ptr<CipherLayer> CipherLayer::for_reader()
{
    return std::unique_ptr<CipherLayer>(new CipherLayer(Unkeyed{}, 0, SUITE_NULL_HMAC, DEFAULT_SIZE));
}

CipherLayer::CipherLayer(const CipherLayer& other)
    : m_algorithm(other.m_algorithm), m_suite(other.m_suite), m_size(other.m_size),
      m_key(other.m_key), m_key2(other.m_key2), m_key_integer(other.m_key_integer)
{
    try {
        make_suite();
    } catch (...) {
        detail::wipe(m_key);
        detail::wipe(m_key2);
        throw;
    }
}

CipherLayer& CipherLayer::operator=(const CipherLayer& other)
{
    if (this != &other)
        copy_from(other);
    make_suite();
    return *this;
}

void CipherLayer::copy_from(const CipherLayer& other)
{
    m_algorithm = other.m_algorithm;
    m_suite = other.m_suite;
    m_size = other.m_size;
    detail::wipe(m_key);
    detail::wipe(m_key2);
    m_key = other.m_key;
    m_key2 = other.m_key2;
    m_key_integer = other.m_key_integer;
}

CipherLayer::~CipherLayer()
{
    m_suite_object.reset();
    detail::wipe(m_key);
    detail::wipe(m_key2);
}

void CipherLayer::validate() const
{
    if (m_algorithm != 0 && m_algorithm != 3 && m_algorithm != 4 && m_algorithm != 5)
        throw exception(ERR_BAD_LAYER_ALGORITHM);
    switch (m_suite) {
    case 1: case 2: case 3: case 0x0101: case 0x0202: case 0x0303:
        break;
    default:
        throw exception(ERR_BAD_SUITE_ID);
    }
    if (m_size < MIN_SIZE)
        throw exception(ERR_LAYER_TOO_SMALL);
}

void CipherLayer::make_suite()
{
    m_suite_object.reset();
    validate();
    std::unique_ptr<internal::cipher_suite> fresh(make_cipher_suite(m_algorithm, m_suite));
    if (!fresh)
        throw exception(ERR_SUITE_NOT_MADE);
    fresh->set_keys(m_key, m_key2, m_algorithm);
    m_suite_object = std::move(fresh);
}

void CipherLayer::generate()
{
    validate();
    m_key_integer = random_integer(m_size - 1);
    bytes blob = bigint_to_bytes(m_key_integer);
    const std::uint8_t trailer[TRAILER] = {
        static_cast<std::uint8_t>(KEY_VERSION >> 8), static_cast<std::uint8_t>(KEY_VERSION),
        static_cast<std::uint8_t>(m_algorithm >> 8), static_cast<std::uint8_t>(m_algorithm),
        static_cast<std::uint8_t>(m_suite >> 8), static_cast<std::uint8_t>(m_suite)};
    blob.insert(blob.end(), trailer, trailer + TRAILER);
    derive_keys(blob);
    xor_fold(blob);
    m_key_integer.setFromBigEndian(blob.data(), static_cast<std::uint32_t>(blob.size()));
    detail::wipe(blob);
}

void CipherLayer::parse(const BigInteger& key_integer)
{
    m_key_integer = key_integer;
    bytes blob = bigint_to_bytes(m_key_integer);
    // Shorter than 8 bytes there is neither a fold region nor a whole trailer.
    if (blob.size() < 8)
        throw exception(ERR_KEY_TRAILER_VERSION);
    xor_fold(blob);
    const std::size_t n = blob.size();
    if (detail::get_u16_be(&blob[n - 6]) != KEY_VERSION) {
        detail::wipe(blob);
        throw exception(ERR_KEY_TRAILER_VERSION);
    }
    m_algorithm = static_cast<std::int32_t>(detail::get_u16_be(&blob[n - 4]));
    m_suite = static_cast<std::int32_t>(detail::get_u16_be(&blob[n - 2]));
    try {
        validate();
        derive_keys(blob);
    } catch (...) {
        detail::wipe(blob);
        throw;
    }
    detail::wipe(blob);
    make_suite();
}

void CipherLayer::key_integer(BigInteger& out) const
{
    out = m_key_integer;
}

void CipherLayer::derive_keys(const bytes& blob)
{
    try {
        const std::size_t n = blob.size();
        const std::size_t half = n / 2;
        bytes key = double_sha256(blob.data(), n, nullptr, 0);
        bytes key2 = n ? double_sha256(blob.data() + half + 1, n - (half + 1), blob.data(), half)
                       : double_sha256(nullptr, 0, nullptr, 0);
        detail::wipe(m_key);
        detail::wipe(m_key2);
        m_key.swap(key);
        m_key2.swap(key2);
    } catch (...) {
        throw exception(ERR_KEY_DERIVATION);
    }
}

std::uint32_t CipherLayer::key_bits() const
{
    validate();
    return m_size - 1;
}

internal::cipher_suite& CipherLayer::suite_object() const
{
    orvcrypt_require(m_suite_object != nullptr);
    return *m_suite_object;
}

internal::cipher_suite& CipherLayer::suite_for_body(std::uint8_t* out, std::uint32_t capacity,
                                                    const std::uint8_t* in,
                                                    std::uint32_t length) const
{
    orvcrypt_require(out != nullptr);
    orvcrypt_require(in != nullptr);
    orvcrypt_require(length != 0);
    orvcrypt_require(capacity >= length);
    if (!m_suite_object)
        throw exception(ERR_NO_SUITE);
    validate();
    return *m_suite_object;
}

std::uint32_t CipherLayer::encrypt(std::uint8_t* out, std::uint32_t capacity,
                                   const std::uint8_t* in, std::uint32_t length)
{
    return suite_for_body(out, capacity, in, length).encrypt(out, capacity, in, length);
}

std::uint32_t CipherLayer::decrypt(std::uint8_t* out, std::uint32_t capacity,
                                   const std::uint8_t* in, std::uint32_t length)
{
    return suite_for_body(out, capacity, in, length).decrypt(out, capacity, in, length);
}

void CipherLayer::start(const std::uint8_t* header, std::uint32_t length)
{
    orvcrypt_require(header != nullptr);
    suite_object().start(header, length);
}

std::uint32_t CipherLayer::finish_mac(std::uint8_t* out, std::uint32_t capacity)
{
    internal::cipher_suite& s = suite_object();
    orvcrypt_require(out != nullptr);
    orvcrypt_require(capacity >= static_cast<std::uint32_t>(s.mac_length()));
    validate();
    return s.finish_mac(out, capacity);
}

std::uint32_t CipherLayer::final_encrypt(std::uint8_t* out, std::uint32_t capacity,
                                         const std::uint8_t* in, std::uint32_t length)
{
    return suite_object().final_encrypt(out, capacity, in, length);
}

std::uint32_t CipherLayer::final_decrypt(std::uint8_t* out, std::uint32_t capacity,
                                         const std::uint8_t* in, std::uint32_t length)
{
    return suite_object().final_decrypt(out, capacity, in, length);
}

std::uint32_t CipherLayer::block_size() const
{
    internal::cipher_suite& s = suite_object();
    validate();
    return static_cast<std::uint32_t>(s.block_size());
}

std::uint32_t CipherLayer::mac_length() const
{
    internal::cipher_suite& s = suite_object();
    validate();
    return static_cast<std::uint32_t>(s.mac_length());
}

std::uint32_t CipherLayer::key_length() const
{
    internal::cipher_suite& s = suite_object();
    validate();
    return static_cast<std::uint32_t>(s.key_length());
}

} // namespace orvcrypt
