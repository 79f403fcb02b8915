// Symmetric algorithms by AlgorithmId: the key and block tables and the
// construction and keying of each cipher.
#include <cipherpp/exception.h>
#include <cipherpp/symmetric.h>

#include "block_engine.h"
#include "diamond2.h"

#include <cryptopp/3way.h>
#include <cryptopp/blowfish.h>
#include <cryptopp/cast.h>
#include <cryptopp/cryptlib.h>
#include <cryptopp/des.h>
#include <cryptopp/gost.h>
#include <cryptopp/idea.h>
#include <cryptopp/mars.h>
#include <cryptopp/rc2.h>
#include <cryptopp/rc5.h>
#include <cryptopp/rc6.h>
#include <cryptopp/rijndael.h>
#include <cryptopp/secblock.h>
#include <cryptopp/safer.h>
#include <cryptopp/serpent.h>
#include <cryptopp/skipjack.h>
#include <cryptopp/square.h>
#include <cryptopp/tea.h>
#include <cryptopp/twofish.h>

#include <cstddef>
#include <cstring>
#include <memory>
#include <type_traits>

namespace cipherpp {
namespace {

struct AlgorithmInfo {
    unsigned minKey;
    unsigned maxKey;
    unsigned defaultKey;
    unsigned block;
};

// Indexed by AlgorithmId - 1.
constexpr AlgorithmInfo ALGORITHMS[] = {
    {16, 16, 16, 16},   // 1  AES-128
    {24, 24, 24, 16},   // 2  AES-192
    {32, 32, 32, 16},   // 3  AES-256
    {1, 32, 16, 16},    // 4  Twofish
    {1, 32, 16, 16},    // 5  Serpent
    {16, 32, 32, 16},   // 6  CAST-256
    {16, 16, 16, 8},    // 7  IDEA
    {8, 8, 8, 8},       // 8  DES
    {16, 16, 16, 8},    // 9  two-key triple DES
    {24, 24, 24, 8},    // 10 three-key triple DES
    {24, 24, 24, 8},    // 11 DESX
    {1, 128, 16, 8},    // 12 RC2
    {1, 255, 16, 8},    // 13 RC5
    {1, 255, 16, 16},   // 14 RC6
    {16, 56, 16, 16},   // 15 MARS
    {1, 56, 16, 8},     // 16 Blowfish
    {1, 256, 16, 16},   // 17 Diamond2
    {16, 16, 16, 8},    // 18 TEA
    {8, 16, 16, 8},     // 19 SAFER-K
    {8, 16, 16, 8},     // 20 SAFER-SK
    {12, 12, 12, 12},   // 21 3-Way
    {32, 32, 32, 8},    // 22 GOST
    {5, 16, 16, 8},     // 23 CAST-128
    {16, 16, 16, 16},   // 24 Square
    {10, 10, 10, 8},    // 25 SKIPJACK
    {16, 16, 16, 8},    // 26 MARC4 (no block cipher, see build)
};

constexpr unsigned ALGORITHM_COUNT = sizeof(ALGORITHMS) / sizeof(ALGORITHMS[0]);
constexpr std::int32_t MARC4_ID = 26;

const AlgorithmInfo& infoOf(unsigned algorithm)
{
    if (algorithm < 1 || algorithm > ALGORITHM_COUNT)
        throw exception(ERR_BAD_ALGORITHM_ID);
    return ALGORITHMS[algorithm - 1];
}

// How a Crypto++ cipher takes its key once the table has passed its length.
enum class Keying {
    // The cipher's own length check (Crypto++ 8's figures) decides.
    Checked,
    // The table admits lengths that Crypto++ 8 refuses although the cipher's
    // definition keys them (shorter keys padded or cycled by the cipher's own
    // rule); the key schedule is run directly.
    Direct,
    // As Direct, for MARS, whose key is a whole number of 32-bit words.
    DirectWords,
};

class CryptoppEngine : public detail::BlockEngine {
public:
    explicit CryptoppEngine(std::unique_ptr<CryptoPP::BlockCipher> cipher)
        : m_cipher(std::move(cipher)), m_blockSize(m_cipher->BlockSize())
    {
    }
    void processBlock(const std::uint8_t* in, std::uint8_t* out) const override
    {
        m_cipher->ProcessAndXorBlock(in, nullptr, out);
    }
    // The calls Crypto++'s CBC mode makes: the first block chained to the
    // IV, the rest to the output just written.
    void cbcEncrypt(std::uint8_t* out, const std::uint8_t* in, std::size_t length,
                    std::uint8_t* chain) const override
    {
        if (length == 0)
            return;
        const std::size_t B = m_blockSize;
        m_cipher->AdvancedProcessBlocks(in, chain, out, B, CryptoPP::BlockTransformation::BT_XorInput);
        if (length > B)
            m_cipher->AdvancedProcessBlocks(in + B, out, out + B, length - B,
                                            CryptoPP::BlockTransformation::BT_XorInput);
        std::memcpy(chain, out + length - B, B);
    }
    // From the last block to the first, each XORed with the cipher text in
    // front of it, so that in place no cipher text is overwritten before it
    // is used; the first block takes the chain.
    void cbcDecrypt(std::uint8_t* out, const std::uint8_t* in, std::size_t length,
                    std::uint8_t* chain) const override
    {
        if (length == 0)
            return;
        const std::size_t B = m_blockSize;
        std::uint8_t last[MAX_BLOCK];
        std::memcpy(last, in + length - B, B);
        if (length > B)
            m_cipher->AdvancedProcessBlocks(in + B, in, out + B, length - B,
                                            CryptoPP::BlockTransformation::BT_ReverseDirection |
                                                CryptoPP::BlockTransformation::BT_AllowParallel);
        m_cipher->ProcessAndXorBlock(in, chain, out);
        std::memcpy(chain, last, B);
    }
    unsigned blockSize() const override { return m_cipher->BlockSize(); }
    unsigned defaultKeyLength() const override
    {
        return static_cast<unsigned>(m_cipher->DefaultKeyLength());
    }

private:
    static constexpr std::size_t MAX_BLOCK = 16; // the largest block of the table

    std::unique_ptr<CryptoPP::BlockCipher> m_cipher;
    std::size_t m_blockSize;
};

// Twofish's key schedule (its key-dependent S-boxes) costs more than
// enciphering a small message, and the command channel keys Twofish with
// the same channel key three times per exchange. Each thread keeps the
// schedules of the last Twofish key it used, one per direction, and copies
// them for the next cipher under that key. The key and schedules are wiped
// when a new key replaces them and when the thread ends; keys used under a
// KeyScheduleNotKept are neither kept nor looked up.
thread_local bool t_keepSchedules = true;

struct TwofishSchedules {
    CryptoPP::SecByteBlock key;
    std::unique_ptr<CryptoPP::Twofish::Encryption> encryption;
    std::unique_ptr<CryptoPP::Twofish::Decryption> decryption;

    bool holds(const std::uint8_t* other, std::size_t length) const
    {
        return key.size() == length && length != 0 && std::memcmp(key.data(), other, length) == 0;
    }
};

TwofishSchedules& twofishSchedules()
{
    static thread_local TwofishSchedules schedules;
    return schedules;
}

// A keyed copy of the cached schedule for this key and direction, made and
// cached first when the thread has none.
template <class Keyed>
std::unique_ptr<Keyed> cachedTwofish(std::unique_ptr<Keyed>& slot, const std::uint8_t* key, std::size_t length)
{
    TwofishSchedules& cache = twofishSchedules();
    if (!cache.holds(key, length)) {
        cache.encryption.reset();
        cache.decryption.reset();
        cache.key.Assign(key, length);
    }
    if (!slot) {
        auto keyed = std::make_unique<Keyed>();
        keyed->UncheckedSetKey(key, static_cast<unsigned>(length), CryptoPP::g_nullNameValuePairs);
        slot = std::move(keyed);
    }
    return std::make_unique<Keyed>(*slot);
}

template <class Cipher>
std::unique_ptr<detail::BlockEngine> makeKeyed(bool encrypting, Keying keying,
                                               const std::uint8_t* key, std::size_t length)
{
    if constexpr (std::is_same<Cipher, CryptoPP::Twofish>::value) {
        if (t_keepSchedules) {
            TwofishSchedules& cache = twofishSchedules();
            if (encrypting)
                return std::make_unique<CryptoppEngine>(cachedTwofish(cache.encryption, key, length));
            return std::make_unique<CryptoppEngine>(cachedTwofish(cache.decryption, key, length));
        }
    }
    auto key_with = [&](auto& cipher) {
        if (keying == Keying::Checked) {
            cipher.SetKey(key, length, CryptoPP::g_nullNameValuePairs);
            return;
        }
        if (keying == Keying::DirectWords && length % 4 != 0)
            throw exception(ERR_BAD_KEY);
        cipher.UncheckedSetKey(key, static_cast<unsigned>(length), CryptoPP::g_nullNameValuePairs);
    };
    if (encrypting) {
        auto cipher = std::make_unique<typename Cipher::Encryption>();
        key_with(*cipher);
        return std::make_unique<CryptoppEngine>(std::move(cipher));
    }
    auto cipher = std::make_unique<typename Cipher::Decryption>();
    key_with(*cipher);
    return std::make_unique<CryptoppEngine>(std::move(cipher));
}

std::unique_ptr<detail::BlockEngine> makeEngine(std::int32_t algorithm, bool encrypting,
                                                const std::uint8_t* key, std::size_t length)
{
    switch (algorithm) {
    case 1:
    case 2:
    case 3: return makeKeyed<CryptoPP::Rijndael>(encrypting, Keying::Checked, key, length);
    case 4: return makeKeyed<CryptoPP::Twofish>(encrypting, Keying::Direct, key, length);
    case 5: return makeKeyed<CryptoPP::Serpent>(encrypting, Keying::Direct, key, length);
    case 6: return makeKeyed<CryptoPP::CAST256>(encrypting, Keying::Direct, key, length);
    case 7: return makeKeyed<CryptoPP::IDEA>(encrypting, Keying::Checked, key, length);
    case 8: return makeKeyed<CryptoPP::DES>(encrypting, Keying::Checked, key, length);
    case 9: return makeKeyed<CryptoPP::DES_EDE2>(encrypting, Keying::Checked, key, length);
    case 10: return makeKeyed<CryptoPP::DES_EDE3>(encrypting, Keying::Checked, key, length);
    case 11: return makeKeyed<CryptoPP::DES_XEX3>(encrypting, Keying::Checked, key, length);
    case 12: return makeKeyed<CryptoPP::RC2>(encrypting, Keying::Checked, key, length);
    case 13: return makeKeyed<CryptoPP::RC5>(encrypting, Keying::Checked, key, length);
    case 14: return makeKeyed<CryptoPP::RC6>(encrypting, Keying::Direct, key, length);
    case 15: return makeKeyed<CryptoPP::MARS>(encrypting, Keying::DirectWords, key, length);
    case 16: return makeKeyed<CryptoPP::Blowfish>(encrypting, Keying::Direct, key, length);
    case 17: return std::make_unique<detail::Diamond2>(encrypting, key, length);
    case 18: return makeKeyed<CryptoPP::TEA>(encrypting, Keying::Checked, key, length);
    case 19: return makeKeyed<CryptoPP::SAFER_K>(encrypting, Keying::Checked, key, length);
    case 20: return makeKeyed<CryptoPP::SAFER_SK>(encrypting, Keying::Checked, key, length);
    case 21: return makeKeyed<CryptoPP::ThreeWay>(encrypting, Keying::Checked, key, length);
    case 22: return makeKeyed<CryptoPP::GOST>(encrypting, Keying::Checked, key, length);
    case 23: return makeKeyed<CryptoPP::CAST128>(encrypting, Keying::Checked, key, length);
    case 24: return makeKeyed<CryptoPP::Square>(encrypting, Keying::Checked, key, length);
    case 25: return makeKeyed<CryptoPP::SKIPJACK>(encrypting, Keying::Checked, key, length);
    default: break;
    }
    throw exception(ERR_BAD_ALGORITHM_ID);
}

} // namespace

detail::KeyScheduleNotKept::KeyScheduleNotKept() : m_previous(t_keepSchedules)
{
    t_keepSchedules = false;
}

detail::KeyScheduleNotKept::~KeyScheduleNotKept()
{
    t_keepSchedules = m_previous;
}

SymmetricAlgorithm::SymmetricAlgorithm(std::int32_t algorithm)
    : m_cipher(), m_algorithm(algorithm)
{
}

SymmetricAlgorithm::~SymmetricAlgorithm() = default;

void SymmetricAlgorithm::build(bool encrypting, const std::uint8_t* keyBegin,
                               const std::uint8_t* keyEnd)
{
    try {
        require(keyBegin != nullptr);
        require(keyEnd != nullptr);
        require(keyBegin <= keyEnd);

        if (m_algorithm < 1 || m_algorithm > static_cast<std::int32_t>(ALGORITHM_COUNT))
            throw exception(ERR_BAD_ALGORITHM_ID);
        // MARC4 is a stream cipher with no block transform behind this
        // interface: refusing it here keeps every block operation from
        // reaching a missing cipher.
        if (m_algorithm == MARC4_ID)
            throw exception(ERR_BAD_KEY);

        const std::size_t length = static_cast<std::size_t>(keyEnd - keyBegin);
        const AlgorithmInfo& info = infoOf(static_cast<unsigned>(m_algorithm));
        if (length < info.minKey || length > info.maxKey)
            throw exception(ERR_BAD_KEY);

        m_cipher = makeEngine(m_algorithm, encrypting, keyBegin, length);
    } catch (const exception&) {
        m_cipher.reset();
        throw;
    } catch (const CryptoPP::Exception&) {
        m_cipher.reset();
        throw exception(ERR_BAD_KEY);
    } catch (...) {
        m_cipher.reset();
        throw exception(ERR_UNEXPECTED);
    }
}

void SymmetricAlgorithm::processBlock(std::uint8_t* out, const std::uint8_t* in) const
{
    if (!m_cipher)
        throw exception(ERR_NO_CIPHER);
    m_cipher->processBlock(in, out);
}

void SymmetricAlgorithm::processBlockInPlace(std::uint8_t* block) const
{
    processBlock(block, block);
}

void SymmetricAlgorithm::cbcEncrypt(std::uint8_t* out, const std::uint8_t* in, std::size_t length,
                                    std::uint8_t* chain) const
{
    if (!m_cipher)
        throw exception(ERR_NO_CIPHER);
    m_cipher->cbcEncrypt(out, in, length, chain);
}

void SymmetricAlgorithm::cbcDecrypt(std::uint8_t* out, const std::uint8_t* in, std::size_t length,
                                    std::uint8_t* chain) const
{
    if (!m_cipher)
        throw exception(ERR_NO_CIPHER);
    m_cipher->cbcDecrypt(out, in, length, chain);
}

unsigned SymmetricAlgorithm::defaultKeyLength() const
{
    if (!m_cipher)
        throw exception(ERR_NO_CIPHER);
    return m_cipher->defaultKeyLength();
}

unsigned SymmetricAlgorithm::blockSize() const
{
    if (!m_cipher)
        throw exception(ERR_NO_CIPHER);
    return m_cipher->blockSize();
}

unsigned SymmetricAlgorithm::minKeyLengthOf(unsigned algorithm)
{
    return infoOf(algorithm).minKey;
}

unsigned SymmetricAlgorithm::maxKeyLengthOf(unsigned algorithm)
{
    return infoOf(algorithm).maxKey;
}

unsigned SymmetricAlgorithm::defaultKeyLengthOf(unsigned algorithm)
{
    return infoOf(algorithm).defaultKey;
}

unsigned SymmetricAlgorithm::blockSizeOf(unsigned algorithm)
{
    return infoOf(algorithm).block;
}

SymmetricAlgorithmEncipher::SymmetricAlgorithmEncipher(std::int32_t algorithm,
                                                       const std::uint8_t* keyBegin,
                                                       const std::uint8_t* keyEnd)
    : SymmetricAlgorithm(algorithm)
{
    build(true, keyBegin, keyEnd);
}

SymmetricAlgorithmEncipher::~SymmetricAlgorithmEncipher() = default;

SymmetricAlgorithmDecipher::SymmetricAlgorithmDecipher(std::int32_t algorithm,
                                                       const std::uint8_t* keyBegin,
                                                       const std::uint8_t* keyEnd)
    : SymmetricAlgorithm(algorithm)
{
    build(false, keyBegin, keyEnd);
}

SymmetricAlgorithmDecipher::~SymmetricAlgorithmDecipher() = default;

namespace detail {

void BlockEngine::cbcEncrypt(std::uint8_t* out, const std::uint8_t* in, std::size_t length,
                             std::uint8_t* chain) const
{
    const std::size_t B = blockSize();
    for (std::size_t offset = 0; offset < length; offset += B) {
        for (std::size_t i = 0; i < B; ++i)
            chain[i] = static_cast<std::uint8_t>(chain[i] ^ in[offset + i]);
        processBlock(chain, chain);
        std::memcpy(out + offset, chain, B);
    }
}

void BlockEngine::cbcDecrypt(std::uint8_t* out, const std::uint8_t* in, std::size_t length,
                             std::uint8_t* chain) const
{
    const std::size_t B = blockSize();
    std::uint8_t cipherText[16]; // the largest block of the table
    std::uint8_t plain[16];
    for (std::size_t offset = 0; offset < length; offset += B) {
        // Kept before the output is written, which makes in place safe.
        std::memcpy(cipherText, in + offset, B);
        processBlock(cipherText, plain);
        for (std::size_t i = 0; i < B; ++i)
            out[offset + i] = static_cast<std::uint8_t>(plain[i] ^ chain[i]);
        std::memcpy(chain, cipherText, B);
    }
}

} // namespace detail

} // namespace cipherpp
