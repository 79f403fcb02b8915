// Recipient, signer and shared-key blocks, with the public-key steps around
// them: layer-key wrapping, hashing the signed range, signing and verifying.
#include <orvcrypt/key_blocks.h>
#include <orvcrypt/cipher_layer.h>
#include <orvcrypt/exception.h>
#include <orvcrypt/keyfi.h>

#include "byte_order.h"
#include "step_guard.h"

#include <cipherpp/hash.h>

#include <algorithm>
#include <cstring>

namespace orvcrypt {

namespace {

const std::uint32_t KEY_ID_BYTES = 33;
const std::size_t KEY_ID_CHARS = 66;
const std::uint32_t TYPE_RECIPIENT = 1;
const std::uint32_t TYPE_SIGNER = 2;
const std::uint32_t TYPE_SHARED = 4;
const std::uint32_t MORE_FOLLOWS = 0x8000;

BigInteger read_integer(const std::uint8_t* p, std::uint32_t n)
{
    BigInteger v;
    v.setFromBigEndian(p, n);
    return v;
}

// Writes value as exactly size bytes, zero bytes in front; code no_room when
// fewer than size bytes are left, and the step code when the value is wider
// than size (it cannot be wrapped into the field).
std::uint32_t write_value(const BigInteger& value, std::uint32_t size, std::uint8_t* out,
                          std::uint32_t room, std::int32_t no_room)
{
    if (room < size)
        throw exception(no_room);
    bytes b = bigint_to_bytes(value);
    if (b.size() > size)
        throw exception(no_room);
    std::memset(out, 0, size - b.size());
    std::copy(b.begin(), b.end(), out + (size - b.size()));
    return size;
}

using detail::guarded_step;

// The fields of a 42-byte recipient or signer block, as the entry holds them.
// A signer block carries its hash id in bytes 4 and 5; a recipient block
// writes 0 there and does not read it (hash_id null).
struct EntryFields {
    bool& more;
    std::int32_t& kind;
    std::int32_t* hash_id;
    std::uint32_t& size;
    std::string& key_id;
};

// The codes by which the two block kinds report the same faults.
struct BlockCodes {
    std::uint32_t type;
    std::int32_t short_input;     // 7 bytes or fewer to read (200, 300)
    std::int32_t wrong_type;      // type word not the block's (201, 301)
    std::int32_t short_capacity;  // 7 bytes or fewer to write into (203, 304)
};

const BlockCodes RECIPIENT_BLOCK = {TYPE_RECIPIENT, ERR_RECIPIENT_BLOCK_SHORT, ERR_RECIPIENT_BLOCK_TYPE,
                                     ERR_RECIPIENT_BLOCK_ROOM};
const BlockCodes SIGNER_BLOCK = {TYPE_SIGNER, ERR_SIGNER_BLOCK_SHORT, ERR_BLOCK_NOT_TYPE_2,
                                  ERR_SIGNER_BLOCK_ROOM};

// Writes the 42-byte block; the entry has been checked, so the key id is 66
// characters (one that is not a hexadecimal digit raises keyfi::exception 25).
std::uint32_t write_entry_block(const BlockCodes& block, bool more, std::int32_t kind,
                                std::int32_t hash_id, std::uint32_t size,
                                const std::string& key_id, std::uint8_t* out,
                                std::uint32_t capacity)
{
    if (capacity <= 7)
        throw exception(block.short_capacity);
    detail::put_u16_be(out, block.type | (more ? MORE_FOLLOWS : 0));
    detail::put_u16_be(out + 2, static_cast<std::uint32_t>(kind));
    detail::put_u16_be(out + 4, static_cast<std::uint32_t>(hash_id));
    detail::put_u16_be(out + 6, size);
    if (capacity < KEY_BLOCK_SIZE)
        throw exception(ERR_KEY_BLOCK_ROOM);
    const bytes id = hex_text_to_bytes(key_id);
    std::copy(id.begin(), id.end(), out + 8);
    return KEY_BLOCK_SIZE;
}

// Reads a 42-byte block into the entry's fields, as far as the checks let it
// come; byte 41 is reserved and not read. The caller checks the entry.
void parse_entry_block(const BlockCodes& block, const EntryFields& f, const std::uint8_t* input,
                       std::uint32_t length)
{
    orvcrypt_require(input != nullptr);
    orvcrypt_require(length != 0);
    if (length <= 7)
        throw exception(block.short_input);
    const std::uint32_t word = detail::get_u16_be(input);
    if ((word & ~MORE_FOLLOWS) != block.type)
        throw exception(block.wrong_type);
    f.more = (word & MORE_FOLLOWS) != 0;
    f.kind = static_cast<std::int32_t>(detail::get_u16_be(input + 2));
    if (f.hash_id)
        *f.hash_id = static_cast<std::int32_t>(detail::get_u16_be(input + 4));
    f.size = detail::get_u16_be(input + 6);
    if (length < KEY_BLOCK_SIZE)
        throw exception(ERR_KEY_BLOCK_SHORT);
    f.key_id = bytes_to_hex(input + 8, KEY_ID_BYTES);
}

} // namespace

// ---- RecipientKey ---------------------------------------------------------

RecipientKey::RecipientKey() : m_kind(KIND_RSA), m_more_follows(false), m_size(0) {}

RecipientKey::RecipientKey(const RsaPublicKey& key, const std::string& key_id)
    : m_kind(KIND_RSA), m_key_id(key_id), m_more_follows(false), m_size(key.n.significantBytes())
{
    m_rsa.n = key.n;
    m_rsa.e = key.e;
}

RecipientKey::RecipientKey(const ElGamalPublicKey& key, const std::string& key_id)
    : m_kind(KIND_ELGAMAL), m_key_id(key_id), m_more_follows(false),
      m_size(key.p.significantBytes())
{
    m_elgamal.p = key.p;
    m_elgamal.g = key.g;
    m_elgamal.y = key.y;
}

void RecipientKey::set_rsa_private_key(const RsaPrivateKey& key) { m_rsa = key; }
void RecipientKey::set_elgamal_private_key(const ElGamalPrivateKey& key) { m_elgamal = key; }

void RecipientKey::check() const
{
    if (m_kind != KIND_RSA && m_kind != KIND_ELGAMAL)
        throw exception(ERR_RECIPIENT_KIND);
    if (m_key_id.size() != KEY_ID_CHARS)
        throw exception(ERR_KEY_ID_LENGTH);
}

std::uint32_t RecipientKey::wrapped_size() const
{
    check();
    return m_kind == KIND_RSA ? m_size : 2 * m_size;
}

std::uint32_t RecipientKey::write_block(std::uint8_t* output, std::uint32_t capacity) const
{
    orvcrypt_require(output != nullptr);
    orvcrypt_require(capacity != 0);
    check();
    return write_entry_block(RECIPIENT_BLOCK, m_more_follows, m_kind, 0, m_size, m_key_id, output,
                             capacity);
}

std::uint32_t RecipientKey::parse_block(const std::uint8_t* input, std::uint32_t length)
{
    parse_entry_block(RECIPIENT_BLOCK, {m_more_follows, m_kind, nullptr, m_size, m_key_id}, input,
                      length);
    check();
    return KEY_BLOCK_SIZE;
}

std::uint32_t RecipientKey::wrap_key(const BigInteger& key_integer, std::uint8_t* output,
                                     std::uint32_t capacity) const
{
    orvcrypt_require(key_integer.significantBytes() != 0);
    orvcrypt_require(output != nullptr);
    orvcrypt_require(capacity != 0);
    orvcrypt_require(m_size != 0);
    check();
    std::uint32_t written = 0;
    if (m_kind == KIND_RSA) {
        if (m_rsa.n.isZero() || m_rsa.e.isZero())
            throw exception(ERR_RSA_PUBLIC_KEY_ZERO);
        BigInteger c = guarded_step(ERR_RSA_ENCRYPTION, [&] { return rsa_public_exponentiation(m_rsa, key_integer); });
        written += write_value(c, m_size, output, capacity, ERR_WRAP_ROOM);
    } else if (m_kind == KIND_ELGAMAL) {
        if (m_elgamal.p.isZero() || m_elgamal.g.isZero() || m_elgamal.y.isZero())
            throw exception(ERR_ELGAMAL_PUBLIC_KEY_ZERO);
        BigIntegerPair c =
            guarded_step(ERR_ELGAMAL_ENCRYPTION, [&] { return elgamal_encrypt_integer(m_elgamal, key_integer); });
        written += write_value(c.first, m_size, output, capacity, ERR_WRAP_ROOM);
        written += write_value(c.second, m_size, output + written, capacity - written, ERR_WRAP_ROOM);
    } else {
        throw exception(ERR_RECIPIENT_KIND);
    }
    return written;
}

std::uint32_t RecipientKey::unwrap_key(BigInteger& key_integer, const std::uint8_t* input,
                                       std::uint32_t length) const
{
    orvcrypt_require(input != nullptr);
    orvcrypt_require(length != 0);
    orvcrypt_require(m_size != 0);
    check();
    if (m_kind == KIND_RSA) {
        const RsaPrivateKey& k = m_rsa;
        if (k.n.isZero() || k.e.isZero() || k.p.isZero() || k.q.isZero() || k.d.isZero())
            throw exception(ERR_RSA_PRIVATE_KEY_ZERO);
        if (length < m_size)
            throw exception(ERR_VALUE_SHORT);
        key_integer = guarded_step(ERR_RSA_DECRYPTION, [&] {
            return rsa_private_exponentiation_crt(k, read_integer(input, m_size));
        });
        return m_size;
    }
    if (m_kind == KIND_ELGAMAL) {
        const ElGamalPrivateKey& k = m_elgamal;
        if (k.p.isZero() || k.g.isZero() || k.y.isZero() || k.x.isZero())
            throw exception(ERR_ELGAMAL_PRIVATE_KEY_ZERO);
        if (length < m_size || length - m_size < m_size)
            throw exception(ERR_VALUE_SHORT);
        key_integer = guarded_step(ERR_ELGAMAL_DECRYPTION, [&] {
            return elgamal_decrypt_integer(k, read_integer(input, m_size),
                                           read_integer(input + m_size, m_size));
        });
        return 2 * m_size;
    }
    throw exception(ERR_RECIPIENT_KIND);
}

// ---- SignerKey ------------------------------------------------------------

SignerKey::SignerKey()
    : m_kind(KIND_RSA), m_hash_id(2), m_more_follows(false), m_size(0)
{
}

SignerKey::SignerKey(const RsaPrivateKey& key, const std::string& key_id, std::int32_t hash_id)
    : m_kind(KIND_RSA), m_hash_id(hash_id), m_key_id(key_id), m_rsa(key), m_more_follows(false),
      m_size(key.n.significantBytes())
{
    check();
}

SignerKey::SignerKey(const DsaPrivateKey& key, const std::string& key_id, std::int32_t hash_id)
    : m_kind(KIND_DSA), m_hash_id(hash_id), m_key_id(key_id), m_dsa(key), m_more_follows(false),
      m_size(key.q.significantBytes())
{
    check();
}

SignerKey::SignerKey(const SignerKey& other)
    : m_kind(other.m_kind), m_hash_id(other.m_hash_id), m_key_id(other.m_key_id),
      m_rsa(other.m_rsa), m_dsa(other.m_dsa), m_more_follows(other.m_more_follows),
      m_size(other.m_size)
{
    orvcrypt_require(other.m_hash == nullptr);
}

SignerKey& SignerKey::operator=(const SignerKey& other)
{
    orvcrypt_require(other.m_hash == nullptr);
    if (this != &other) {
        m_kind = other.m_kind;
        m_hash_id = other.m_hash_id;
        m_key_id = other.m_key_id;
        m_rsa = other.m_rsa;
        m_dsa = other.m_dsa;
        m_more_follows = other.m_more_follows;
        m_size = other.m_size;
        m_hash.reset();
    }
    return *this;
}

SignerKey::~SignerKey() = default;

void SignerKey::set_rsa_verify_key(const RsaPublicKey& key)
{
    m_rsa = RsaPrivateKey();
    m_rsa.n = key.n;
    m_rsa.e = key.e;
}

void SignerKey::set_dsa_verify_key(const DsaPublicKey& key)
{
    m_dsa = DsaPrivateKey();
    m_dsa.p = key.p;
    m_dsa.q = key.q;
    m_dsa.g = key.g;
    m_dsa.y = key.y;
}

void SignerKey::check() const
{
    if (m_kind != KIND_RSA && m_kind != KIND_DSA)
        throw exception(ERR_SIGNER_KIND);
    if (m_hash_id != 1 && m_hash_id != 2 && m_hash_id != 4 && m_hash_id != 5)
        throw exception(ERR_SIGNER_HASH_ID);
    if (m_key_id.size() != KEY_ID_CHARS)
        throw exception(ERR_KEY_ID_LENGTH);
}

std::uint32_t SignerKey::signature_size() const
{
    check();
    return m_kind == KIND_RSA ? m_size : 2 * m_size;
}

std::uint32_t SignerKey::write_block(std::uint8_t* output, std::uint32_t capacity) const
{
    orvcrypt_require(output != nullptr);
    orvcrypt_require(capacity != 0);
    orvcrypt_require(m_size != 0);
    check();
    return write_entry_block(SIGNER_BLOCK, m_more_follows, m_kind, m_hash_id, m_size, m_key_id,
                             output, capacity);
}

std::uint32_t SignerKey::parse_block(const std::uint8_t* input, std::uint32_t length)
{
    parse_entry_block(SIGNER_BLOCK, {m_more_follows, m_kind, &m_hash_id, m_size, m_key_id}, input,
                      length);
    check();
    return KEY_BLOCK_SIZE;
}

void SignerKey::hash_range(const std::uint8_t* data, std::uint32_t length)
{
    orvcrypt_require(data != nullptr);
    orvcrypt_require(length != 0);
    try {
        if (!m_hash) {
            cipherpp::HashId id;
            switch (m_hash_id) {
            case 1: id = cipherpp::HASH_SHA256; break;
            case 2: id = cipherpp::HASH_DOUBLE_SHA256; break;
            case 3: id = cipherpp::HASH_SHA512; break;
            case 5: id = cipherpp::HASH_WHIRLPOOL; break;
            default: throw exception(ERR_SIGNER_HASH);
            }
            m_hash.reset(new cipherpp::Hash(id));
        }
        m_hash->update(data, length);
    } catch (...) {
        m_hash.reset();
        throw exception(ERR_SIGNER_HASH);
    }
}

bytes SignerKey::digest()
{
    if (!m_hash)
        throw exception(ERR_SIGNER_HASH);
    return guarded_step(ERR_SIGNER_HASH, [&] {
        const std::uint8_t* d = m_hash->final();
        return bytes(d, d + m_hash->digestSize());
    });
}

std::uint32_t SignerKey::sign(const std::uint8_t* data, std::uint32_t length,
                              std::uint8_t* output, std::uint32_t capacity)
{
    orvcrypt_require(output != nullptr);
    orvcrypt_require(capacity != 0);
    orvcrypt_require(data != nullptr);
    orvcrypt_require(length != 0);
    orvcrypt_require(m_size != 0);
    hash_range(data, length);
    check();
    const bytes d = digest();
    std::uint32_t written = 0;
    if (m_kind == KIND_RSA) {
        const RsaPrivateKey& k = m_rsa;
        if (k.n.isZero() || k.e.isZero() || k.p.isZero() || k.q.isZero() || k.d.isZero())
            throw exception(ERR_RSA_SIGNING_KEY_ZERO);
        BigInteger s = guarded_step(ERR_RSA_SIGNING, [&] {
            const std::uint32_t nbytes = k.n.significantBytes();
            if (nbytes < d.size() + 1)
                throw exception(ERR_RSA_SIGNING);
            bytes m(nbytes - d.size() - 1);
            fill_nonzero_random(m);
            m.insert(m.end(), d.begin(), d.end());
            return rsa_private_exponentiation_crt(k, read_integer(m.data(),
                                                  static_cast<std::uint32_t>(m.size())));
        });
        written += write_value(s, m_size, output, capacity, ERR_SIGNATURE_ROOM);
    } else if (m_kind == KIND_DSA) {
        const DsaPrivateKey& k = m_dsa;
        if (k.p.isZero() || k.q.isZero() || k.g.isZero() || k.x.isZero() || k.y.isZero())
            throw exception(ERR_DSA_SIGNING_KEY_ZERO);
        BigIntegerPair rs = guarded_step(ERR_DSA_SIGNING, [&] {
            return dsa_make_signature(k, read_integer(d.data(), static_cast<std::uint32_t>(d.size())));
        });
        written += write_value(rs.first, m_size, output, capacity, ERR_SIGNATURE_ROOM);
        written += write_value(rs.second, m_size, output + written, capacity - written, ERR_SIGNATURE_ROOM);
    } else {
        throw exception(ERR_SIGNER_KIND);
    }
    return written;
}

std::pair<bool, std::uint32_t> SignerKey::verify(const std::uint8_t* data, std::uint32_t length,
                                                 const std::uint8_t* signature,
                                                 std::uint32_t available)
{
    orvcrypt_require(signature != nullptr);
    orvcrypt_require(available != 0);
    orvcrypt_require(data != nullptr);
    orvcrypt_require(length != 0);
    hash_range(data, length);
    check();
    const bytes d = digest();
    if (m_kind == KIND_RSA) {
        if (m_rsa.n.isZero() || m_rsa.e.isZero())
            throw exception(ERR_RSA_VERIFY_KEY_ZERO);
        if (available < m_size)
            throw exception(ERR_SIGNATURE_SHORT);
        // Only the digest at the end of the signed integer is examined; the
        // random bytes in front of it are not.
        const bool valid = guarded_step(ERR_RSA_DECRYPTION, [&] {
            const BigInteger m = rsa_public_exponentiation(m_rsa, read_integer(signature, m_size));
            const bytes form = bigint_to_bytes(m);
            return form.size() >= d.size() && std::equal(d.begin(), d.end(), form.end() - d.size());
        });
        return {valid, m_size};
    }
    if (m_kind == KIND_DSA) {
        if (m_dsa.p.isZero() || m_dsa.q.isZero() || m_dsa.g.isZero() || m_dsa.y.isZero())
            throw exception(ERR_DSA_VERIFY_KEY_ZERO);
        if (available < m_size || available - m_size < m_size)
            throw exception(ERR_VALUE_SHORT);
        const bool valid = guarded_step(ERR_ELGAMAL_DECRYPTION, [&] {
            return dsa_check_signature(m_dsa, read_integer(d.data(), static_cast<std::uint32_t>(d.size())),
                                       read_integer(signature, m_size),
                                       read_integer(signature + m_size, m_size));
        });
        return {valid, 2 * m_size};
    }
    throw exception(ERR_SIGNER_KIND);
}

// ---- SharedKeyEntry -------------------------------------------------------

SharedKeyEntry::SharedKeyEntry(CipherLayer* layer) : m_layer(layer) {}

SharedKeyEntry::SharedKeyEntry(CipherLayer* layer, const bytes& key_id)
    : m_layer(layer), m_key_id(key_id)
{
}

std::uint32_t SharedKeyEntry::write_block(std::uint8_t* output, std::uint32_t capacity) const
{
    orvcrypt_require(output != nullptr);
    orvcrypt_require(m_layer != nullptr);
    // L travels in 16 bits; a longer key id cannot be written.
    orvcrypt_require(m_key_id.size() <= 0xFFFF);
    const std::uint32_t l = static_cast<std::uint32_t>(m_key_id.size());
    if (capacity < 8 || capacity - 8 < l)
        throw exception(ERR_SHARED_KEY_BLOCK_ROOM);
    detail::put_u16_be(output, TYPE_SHARED);
    detail::put_u16_be(output + 2, static_cast<std::uint32_t>(m_layer->algorithm()));
    detail::put_u16_be(output + 4, static_cast<std::uint32_t>(m_layer->suite()));
    detail::put_u16_be(output + 6, l);
    std::copy(m_key_id.begin(), m_key_id.end(), output + 8);
    return 8 + l;
}

std::uint32_t SharedKeyEntry::parse_block(const std::uint8_t* input, std::uint32_t length)
{
    orvcrypt_require(input != nullptr);
    orvcrypt_require(length != 0);
    orvcrypt_require(m_layer != nullptr);
    if (length < 8)
        throw exception(ERR_PAYLOAD_LENGTH);
    if (detail::get_u16_be(input) != TYPE_SHARED)
        throw exception(ERR_SHARED_KEY_BLOCK_TYPE);
    m_layer->set_algorithm(static_cast<std::int32_t>(detail::get_u16_be(input + 2)));
    m_layer->set_suite(static_cast<std::int32_t>(detail::get_u16_be(input + 4)));
    const std::uint32_t l = detail::get_u16_be(input + 6);
    if (length - 8 < l)
        throw exception(ERR_PAYLOAD_LENGTH);
    m_key_id.assign(input + 8, input + 8 + l);
    return 8 + l;
}

bytes key_id(const SharedKeyEntry& entry)
{
    return entry.key_id();
}

} // namespace orvcrypt
