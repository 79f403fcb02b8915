// Chaining modes over a SymmetricAlgorithm and the SymmetricCipher facade.
//
// CFB and OFB run byte by byte with full-block feedback so that any length
// works and a stream can be fed in pieces; ECB, CBC and CTR take whole
// blocks only.
#include <cipherpp/exception.h>
#include <cipherpp/modes.h>

#include <cstring>

namespace cipherpp {
namespace {

void xorInto(std::uint8_t* out, const std::uint8_t* a, const std::uint8_t* b, std::size_t n)
{
    for (std::size_t i = 0; i < n; ++i)
        out[i] = static_cast<std::uint8_t>(a[i] ^ b[i]);
}

} // namespace

// ---- CipherMode ------------------------------------------------------------

CipherMode::CipherMode(std::int32_t algorithm, const std::uint8_t* ivBegin,
                       const std::uint8_t* ivEnd)
    : m_algorithm(),
      m_feedback(SymmetricAlgorithm::blockSizeOf(static_cast<unsigned>(algorithm)), 0),
      m_leftover(0)
{
    if (ivBegin != nullptr || ivEnd != nullptr) {
        require(ivBegin != nullptr);
        require(ivEnd != nullptr);
        require(ivBegin <= ivEnd && static_cast<std::size_t>(ivEnd - ivBegin) == m_feedback.size());
        m_feedback.assign(ivBegin, ivEnd);
    }
}

CipherMode::~CipherMode() = default;

std::size_t CipherMode::checkRanges(const std::uint8_t* outBegin, const std::uint8_t* outEnd,
                                    const std::uint8_t* inBegin, const std::uint8_t* inEnd) const
{
    require(outBegin != nullptr);
    require(outEnd != nullptr);
    require(outBegin <= outEnd);
    require(inBegin != nullptr);
    require(inEnd != nullptr);
    require(inBegin <= inEnd);
    require(outEnd - outBegin == inEnd - inBegin);
    if (!m_algorithm)
        throw exception(ERR_NO_CIPHER);
    return static_cast<std::size_t>(inEnd - inBegin);
}

void CipherMode::requireWholeBlocks(std::size_t length) const
{
    if (length % m_feedback.size() != 0)
        throw exception(ERR_NOT_WHOLE_BLOCKS);
}

void CipherMode::processInPlace(std::uint8_t* begin, std::uint8_t* end)
{
    require(begin != nullptr);
    require(end != nullptr);
    require(begin <= end);
    process(begin, end, begin, end);
}

void CipherMode::resync()
{
    throw exception(ERR_NO_RESYNC);
}

unsigned CipherMode::defaultKeyLength() const
{
    if (!m_algorithm)
        throw exception(ERR_NO_CIPHER);
    return m_algorithm->defaultKeyLength();
}

unsigned CipherMode::blockSize() const
{
    if (!m_algorithm)
        throw exception(ERR_NO_CIPHER);
    return m_algorithm->blockSize();
}

void CipherMode::advanceFeedback()
{
    m_algorithm->processBlockInPlace(m_feedback.data());
}

void CipherMode::streamBytes(std::uint8_t* out, const std::uint8_t* in, std::size_t n,
                             Feedback kind)
{
    const std::size_t B = m_feedback.size();
    std::size_t i = 0;
    // Each input byte is read before its output is written, so in and out
    // may be the same memory.
    auto useKeystreamByte = [&](std::size_t position) {
        const std::uint8_t x = in[i];
        const std::uint8_t y = static_cast<std::uint8_t>(x ^ m_feedback[position]);
        out[i] = y;
        if (kind == Feedback::CipherTextOut)
            m_feedback[position] = y;
        else if (kind == Feedback::CipherTextIn)
            m_feedback[position] = x;
        ++i;
    };

    std::size_t unused = static_cast<std::size_t>(m_leftover);
    if (unused >= n) {
        while (i < n) // useKeystreamByte advances i
            useKeystreamByte(B - unused--);
        m_leftover = static_cast<std::int32_t>(unused);
        return;
    }
    for (; unused > 0; --unused)
        useKeystreamByte(B - unused);
    while (n - i >= B) {
        advanceFeedback();
        for (std::size_t p = 0; p < B; ++p)
            useKeystreamByte(p);
    }
    const std::size_t rest = n - i;
    if (rest > 0) {
        advanceFeedback();
        for (std::size_t p = 0; p < rest; ++p)
            useKeystreamByte(p);
    }
    m_leftover = static_cast<std::int32_t>(rest > 0 ? B - rest : 0);
}

void CipherMode::createAlgorithm(bool inverse, std::int32_t algorithm,
                                 const std::uint8_t* keyBegin, const std::uint8_t* keyEnd)
{
    if (inverse)
        m_algorithm = std::make_unique<SymmetricAlgorithmDecipher>(algorithm, keyBegin, keyEnd);
    else
        m_algorithm = std::make_unique<SymmetricAlgorithmEncipher>(algorithm, keyBegin, keyEnd);
}

namespace detail {

namespace {
constexpr bool decrypting(Direction d) { return d == Direction::Decrypt; }
} // namespace

// ---- ECB ------------------------------------------------------------------

template <Direction D>
EcbMode<D>::EcbMode(std::int32_t algorithm, const std::uint8_t* keyBegin,
                    const std::uint8_t* keyEnd, const std::uint8_t* ivBegin,
                    const std::uint8_t* ivEnd)
    : CipherMode(algorithm, ivBegin, ivEnd)
{
    createAlgorithm(decrypting(D), algorithm, keyBegin, keyEnd);
}

template <Direction D>
void EcbMode<D>::process(std::uint8_t* outBegin, std::uint8_t* outEnd,
                         const std::uint8_t* inBegin, const std::uint8_t* inEnd)
{
    const std::size_t length = checkRanges(outBegin, outEnd, inBegin, inEnd);
    requireWholeBlocks(length);
    const std::size_t B = m_feedback.size();
    for (std::size_t offset = 0; offset < length; offset += B)
        m_algorithm->processBlock(outBegin + offset, inBegin + offset);
}

// ---- CBC ------------------------------------------------------------------

template <Direction D>
CbcMode<D>::CbcMode(std::int32_t algorithm, const std::uint8_t* keyBegin,
                    const std::uint8_t* keyEnd, const std::uint8_t* ivBegin,
                    const std::uint8_t* ivEnd)
    : CipherMode(algorithm, ivBegin, ivEnd)
{
    createAlgorithm(decrypting(D), algorithm, keyBegin, keyEnd);
}

template <Direction D>
void CbcMode<D>::process(std::uint8_t* outBegin, std::uint8_t* outEnd,
                         const std::uint8_t* inBegin, const std::uint8_t* inEnd)
{
    const std::size_t length = checkRanges(outBegin, outEnd, inBegin, inEnd);
    requireWholeBlocks(length);
    if constexpr (D == Direction::Encrypt)
        m_algorithm->cbcEncrypt(outBegin, inBegin, length, m_feedback.data());
    else
        m_algorithm->cbcDecrypt(outBegin, inBegin, length, m_feedback.data());
}

// ---- CFB, with and without resynchronisation --------------------------------

template <Direction D, bool Resynchronising>
CfbMode<D, Resynchronising>::CfbMode(std::int32_t algorithm, const std::uint8_t* keyBegin,
                                     const std::uint8_t* keyEnd, const std::uint8_t* ivBegin,
                                     const std::uint8_t* ivEnd)
    : CipherMode(algorithm, ivBegin, ivEnd)
{
    createAlgorithm(false, algorithm, keyBegin, keyEnd);
    if constexpr (Resynchronising)
        m_previousInput = m_feedback;
}

template <Direction D, bool Resynchronising>
void CfbMode<D, Resynchronising>::process(std::uint8_t* outBegin, std::uint8_t* outEnd,
                                          const std::uint8_t* inBegin, const std::uint8_t* inEnd)
{
    const std::size_t length = checkRanges(outBegin, outEnd, inBegin, inEnd);
    streamBytes(outBegin, inBegin, length,
                D == Direction::Encrypt ? Feedback::CipherTextOut : Feedback::CipherTextIn);
}

// Realigns the feedback block on the last B cipher-text bytes: the B - U
// bytes of the current block move to the end and the last U bytes of the
// block last fed to the cipher fill the front.
template <Direction D, bool Resynchronising>
void CfbMode<D, Resynchronising>::resync()
{
    if constexpr (!Resynchronising) {
        CipherMode::resync();
    } else {
        if (m_leftover == 0)
            return;
        const std::size_t B = m_feedback.size();
        const std::size_t U = static_cast<std::size_t>(m_leftover);
        std::memmove(m_feedback.data() + U, m_feedback.data(), B - U);
        std::memcpy(m_feedback.data(), m_previousInput.data() + (B - U), U);
        m_leftover = 0;
    }
}

template <Direction D, bool Resynchronising>
void CfbMode<D, Resynchronising>::advanceFeedback()
{
    if constexpr (Resynchronising)
        m_previousInput = m_feedback;
    CipherMode::advanceFeedback();
}

// ---- OFB ------------------------------------------------------------------

template <Direction D>
OfbMode<D>::OfbMode(std::int32_t algorithm, const std::uint8_t* keyBegin,
                    const std::uint8_t* keyEnd, const std::uint8_t* ivBegin,
                    const std::uint8_t* ivEnd)
    : CipherMode(algorithm, ivBegin, ivEnd)
{
    createAlgorithm(false, algorithm, keyBegin, keyEnd);
}

template <Direction D>
void OfbMode<D>::process(std::uint8_t* outBegin, std::uint8_t* outEnd,
                         const std::uint8_t* inBegin, const std::uint8_t* inEnd)
{
    const std::size_t length = checkRanges(outBegin, outEnd, inBegin, inEnd);
    streamBytes(outBegin, inBegin, length, Feedback::Output);
}

// ---- CTR ------------------------------------------------------------------

template <Direction D>
CtrMode<D>::CtrMode(std::int32_t algorithm, const std::uint8_t* keyBegin,
                    const std::uint8_t* keyEnd, const std::uint8_t* ivBegin,
                    const std::uint8_t* ivEnd)
    : CipherMode(algorithm, ivBegin, ivEnd), m_counter(0)
{
    createAlgorithm(false, algorithm, keyBegin, keyEnd);
}

// Each block bumps the counter, writes it big-endian into the last four
// bytes of the counter block and XORs the enciphered counter block into the
// data.
template <Direction D>
void CtrMode<D>::process(std::uint8_t* outBegin, std::uint8_t* outEnd,
                         const std::uint8_t* inBegin, const std::uint8_t* inEnd)
{
    const std::size_t length = checkRanges(outBegin, outEnd, inBegin, inEnd);
    requireWholeBlocks(length);
    const std::size_t B = m_feedback.size();
    std::uint8_t keystream[16]; // the largest block of the table
    for (std::size_t offset = 0; offset < length; offset += B) {
        ++m_counter;
        m_feedback[B - 4] = static_cast<std::uint8_t>(m_counter >> 24);
        m_feedback[B - 3] = static_cast<std::uint8_t>(m_counter >> 16);
        m_feedback[B - 2] = static_cast<std::uint8_t>(m_counter >> 8);
        m_feedback[B - 1] = static_cast<std::uint8_t>(m_counter);
        m_algorithm->processBlock(keystream, m_feedback.data());
        xorInto(outBegin + offset, inBegin + offset, keystream, B);
    }
}

template class EcbMode<Direction::Encrypt>;
template class EcbMode<Direction::Decrypt>;
template class CbcMode<Direction::Encrypt>;
template class CbcMode<Direction::Decrypt>;
template class CfbMode<Direction::Encrypt, false>;
template class CfbMode<Direction::Decrypt, false>;
template class CfbMode<Direction::Encrypt, true>;
template class CfbMode<Direction::Decrypt, true>;
template class OfbMode<Direction::Encrypt>;
template class OfbMode<Direction::Decrypt>;
template class CtrMode<Direction::Encrypt>;
template class CtrMode<Direction::Decrypt>;

} // namespace detail

// ---- SymmetricCipher --------------------------------------------------------

namespace {

constexpr std::uint32_t MODE_ECB = 1;
constexpr std::uint32_t MODE_CFB = 2;
constexpr std::uint32_t MODE_CFB_SYNC = 3;
constexpr std::uint32_t MODE_OFB = 4;
constexpr std::uint32_t MODE_CBC = 5;
constexpr std::uint32_t MODE_REJECTED = 6;
constexpr std::uint32_t MODE_CTR = 7;

template <class Encrypting, class Decrypting>
std::unique_ptr<CipherMode> makeMode(bool encrypting, std::int32_t algorithm,
                                     const std::uint8_t* keyBegin, const std::uint8_t* keyEnd,
                                     const std::uint8_t* ivBegin, const std::uint8_t* ivEnd)
{
    if (encrypting)
        return std::make_unique<Encrypting>(algorithm, keyBegin, keyEnd, ivBegin, ivEnd);
    return std::make_unique<Decrypting>(algorithm, keyBegin, keyEnd, ivBegin, ivEnd);
}

std::unique_ptr<CipherMode> createMode(bool encrypting, std::int32_t algorithm, std::uint32_t mode,
                                       const std::uint8_t* keyBegin, const std::uint8_t* keyEnd,
                                       const std::uint8_t* ivBegin, const std::uint8_t* ivEnd)
{
    switch (mode) {
    case MODE_ECB:
        return makeMode<ECBCipher, ECBDecipher>(encrypting, algorithm, keyBegin, keyEnd, ivBegin, ivEnd);
    case MODE_CFB:
        return makeMode<CFBCipher, CFBDecipher>(encrypting, algorithm, keyBegin, keyEnd, ivBegin, ivEnd);
    case MODE_CFB_SYNC:
        return makeMode<CFBsyncCipher, CFBsyncDecipher>(encrypting, algorithm, keyBegin, keyEnd,
                                                        ivBegin, ivEnd);
    case MODE_OFB:
        return makeMode<OFBCipher, OFBDecipher>(encrypting, algorithm, keyBegin, keyEnd, ivBegin, ivEnd);
    case MODE_CBC:
        return makeMode<CBCCipher, CBCDecipher>(encrypting, algorithm, keyBegin, keyEnd, ivBegin, ivEnd);
    case MODE_CTR:
        return makeMode<CTRCipher, CTRDecipher>(encrypting, algorithm, keyBegin, keyEnd, ivBegin, ivEnd);
    case MODE_REJECTED:
        throw exception(ERR_MODE_REJECTED);
    default:
        throw exception(ERR_BAD_MODE_ID);
    }
}

} // namespace

SymmetricCipher::SymmetricCipher(std::int32_t algorithm) : m_mode(), m_algorithm(algorithm) {}

SymmetricCipher::~SymmetricCipher() = default;

CipherMode& SymmetricCipher::mode() const
{
    if (!m_mode)
        throw exception(ERR_NO_CIPHER);
    return *m_mode;
}

void SymmetricCipher::processInPlace(std::uint8_t* begin, std::uint8_t* end)
{
    mode().processInPlace(begin, end);
}

void SymmetricCipher::process(std::uint8_t* outBegin, std::uint8_t* outEnd,
                              const std::uint8_t* inBegin, const std::uint8_t* inEnd)
{
    mode().process(outBegin, outEnd, inBegin, inEnd);
}

void SymmetricCipher::resync()
{
    mode().resync();
}

unsigned SymmetricCipher::defaultKeyLength() const
{
    return mode().defaultKeyLength();
}

unsigned SymmetricCipher::blockSize() const
{
    return mode().blockSize();
}

SymmetricEncipher::SymmetricEncipher(std::int32_t algorithm, std::uint32_t mode,
                                     const std::uint8_t* keyBegin, const std::uint8_t* keyEnd,
                                     const std::uint8_t* ivBegin, const std::uint8_t* ivEnd)
    : SymmetricCipher(algorithm)
{
    m_mode = createMode(true, algorithm, mode, keyBegin, keyEnd, ivBegin, ivEnd);
}

SymmetricEncipher::~SymmetricEncipher() = default;

SymmetricDecipher::SymmetricDecipher(std::int32_t algorithm, std::uint32_t mode,
                                     const std::uint8_t* keyBegin, const std::uint8_t* keyEnd,
                                     const std::uint8_t* ivBegin, const std::uint8_t* ivEnd)
    : SymmetricCipher(algorithm)
{
    m_mode = createMode(false, algorithm, mode, keyBegin, keyEnd, ivBegin, ivEnd);
}

SymmetricDecipher::~SymmetricDecipher() = default;

} // namespace cipherpp
