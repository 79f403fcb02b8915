// The one-block cipher behind a SymmetricAlgorithm: either a Crypto++ block
// cipher or one of the toolkit's own ciphers that Crypto++ no longer carries.
#ifndef CIPHERPP_SRC_CIPHER_BLOCK_ENGINE_H
#define CIPHERPP_SRC_CIPHER_BLOCK_ENGINE_H

#include <cstddef>
#include <cstdint>

namespace cipherpp {
namespace detail {

class BlockEngine {
public:
    virtual ~BlockEngine() = default;
    // in and out may be the same memory.
    virtual void processBlock(const std::uint8_t* in, std::uint8_t* out) const = 0;
    virtual unsigned blockSize() const = 0;
    virtual unsigned defaultKeyLength() const = 0;

    // CBC over length bytes of whole blocks, chain being the previous
    // cipher-text block (the IV at first) and left at the last one. in and
    // out may be the same memory. These run block by block through
    // processBlock; an engine over a Crypto++ cipher hands the whole range
    // to it at once, as Crypto++'s own CBC mode does.
    virtual void cbcEncrypt(std::uint8_t* out, const std::uint8_t* in, std::size_t length,
                            std::uint8_t* chain) const;
    virtual void cbcDecrypt(std::uint8_t* out, const std::uint8_t* in, std::size_t length,
                            std::uint8_t* chain) const;
};

// While one lives on a thread, the Twofish keys used there are not kept for
// reuse (see symmetric.cpp): for keys whose schedule must not outlive them,
// such as the random generator's, which it replaces to forget its past.
class KeyScheduleNotKept {
public:
    KeyScheduleNotKept();
    ~KeyScheduleNotKept();
    KeyScheduleNotKept(const KeyScheduleNotKept&) = delete;
    KeyScheduleNotKept& operator=(const KeyScheduleNotKept&) = delete;

private:
    bool m_previous;
};

} // namespace detail
} // namespace cipherpp

#endif
