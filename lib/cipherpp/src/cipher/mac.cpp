// CBC-MAC and HMAC.
#include <cipherpp/exception.h>
#include <cipherpp/mac.h>

#include <algorithm>

namespace cipherpp {

namespace {

constexpr std::uint32_t MODE_CBC = 5;
constexpr std::size_t MAX_PAD = 256;

// RFC 2104's B by hash; SHA-256 deliberately uses 256 (see mac.h).
std::size_t hmacPadLength(std::int32_t hashId)
{
    switch (hashId) {
    case HASH_MD5:
    case HASH_RIPEMD160:
    case HASH_SHA1: return 64;
    case HASH_SHA256: return 256;
    default: break;
    }
    throw exception(ERR_HMAC_BAD_HASH);
}

} // namespace

// ---- CbcMac -----------------------------------------------------------------

CbcMac::CbcMac(std::int32_t algorithm, const std::uint8_t* keyBegin, const std::uint8_t* keyEnd)
    : m_cipher(algorithm, MODE_CBC, keyBegin, keyEnd, nullptr, nullptr),
      m_state(m_cipher.blockSize(), 0),
      m_result()
{
}

CbcMac::~CbcMac() = default;

void CbcMac::update(const std::uint8_t* data, std::size_t length)
{
    require(data != nullptr);
    const std::size_t B = m_state.size();
    // A partial block cannot be carried into the next call without changing
    // the MAC; refusing it is better than leaving bytes unauthenticated.
    require(length % B == 0);
    std::uint8_t* state = m_state.data();
    for (std::size_t offset = 0; offset < length; offset += B)
        m_cipher.process(state, state + B, data + offset, data + offset + B);
}

const std::uint8_t* CbcMac::final()
{
    m_result = m_state;
    return m_result.data();
}

const std::uint8_t* CbcMac::mac() const
{
    if (m_result.empty())
        throw exception(ERR_CBCMAC_NO_RESULT);
    return m_result.data();
}

unsigned CbcMac::size() const
{
    return static_cast<unsigned>(m_result.size());
}

// ---- Hmac -------------------------------------------------------------------

Hmac::Hmac(std::int32_t hashId, const std::vector<std::uint8_t>& key)
    : m_inner(hashId), m_padLength(hmacPadLength(hashId)), m_outerPad(), m_result(),
      m_resultLength(0)
{
    const std::size_t L = m_padLength;

    std::uint8_t block[MAX_PAD] = {};
    if (key.size() > L) {
        Hash keyHash(hashId);
        keyHash.update(key.data(), key.size());
        const std::uint8_t* digest = keyHash.final();
        std::copy(digest, digest + keyHash.digestSize(), block);
    } else {
        std::copy(key.begin(), key.end(), block);
    }

    std::uint8_t innerPad[MAX_PAD];
    for (std::size_t i = 0; i < L; ++i) {
        innerPad[i] = static_cast<std::uint8_t>(block[i] ^ 0x36);
        m_outerPad[i] = static_cast<std::uint8_t>(block[i] ^ 0x5c);
    }
    m_inner.update(innerPad, L);
}

Hmac::~Hmac() = default;

void Hmac::update(const std::uint8_t* data, std::size_t length)
{
    require(data != nullptr);
    m_inner.update(data, data + length);
}

const std::uint8_t* Hmac::final()
{
    if (m_resultLength != 0)
        return m_result;
    // The inner hash starts over after its final, so it serves again as the
    // outer one.
    const std::size_t size = m_inner.digestSize();
    const std::uint8_t* inner = m_inner.final();
    std::copy(inner, inner + size, m_result);
    m_inner.update(m_outerPad, m_padLength);
    m_inner.update(m_result, size);
    const std::uint8_t* digest = m_inner.final();
    std::copy(digest, digest + size, m_result);
    m_resultLength = size;
    return m_result;
}

const std::uint8_t* Hmac::mac() const
{
    if (m_resultLength == 0)
        throw exception(ERR_HMAC_NO_RESULT);
    return m_result;
}

unsigned Hmac::size() const
{
    return static_cast<unsigned>(m_resultLength);
}

} // namespace cipherpp
