// Message authentication codes: CBC-MAC over a block cipher chosen by
// AlgorithmId and HMAC over a hash chosen by HashId.
//
// Both are incremental: build with the key, update any number of times,
// final once, then read mac() and size(). Failures are cipherpp::exception:
//   1   null data pointer; for CbcMac also a length that is not whole blocks
//   100 HashId 0 or above 14 (from Hash)
//   160 HashId without an HMAC pad size (only 4, 6, 7 and 8 have one)
//   162 Hmac::mac before final
//   165 CbcMac::mac before final
// The key codes of symmetric.h (140, 143) pass through CbcMac's constructor
// and the hash codes through every Hmac operation.
#ifndef CIPHERPP_MAC_H
#define CIPHERPP_MAC_H

#include <cipherpp/hash.h>
#include <cipherpp/modes.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace cipherpp {

// CBC-MAC with a zero IV, no padding and no length prefix. Callers pad their
// data to whole blocks; each update must hold whole blocks.
class CbcMac {
public:
    CbcMac(std::int32_t algorithm, const std::uint8_t* keyBegin, const std::uint8_t* keyEnd);
    ~CbcMac();

    CbcMac(const CbcMac&) = delete;
    CbcMac& operator=(const CbcMac&) = delete;

    // Continues the chain over length bytes; length must be a multiple of the
    // block size (code 1 otherwise, and nothing is fed).
    void update(const std::uint8_t* data, std::size_t length);
    // Copies the chaining value into the result (the zero block when nothing
    // was fed). The chain is not reset.
    const std::uint8_t* final();
    const std::uint8_t* mac() const;
    // 0 before final, one block after.
    unsigned size() const;

private:
    SymmetricEncipher m_cipher;
    std::vector<std::uint8_t> m_state;
    std::vector<std::uint8_t> m_result;
};

// HMAC. The pad block is 64 bytes for MD5, RIPEMD-160 and SHA-1 as in
// RFC 2104, but 256 bytes for SHA-256: the engine at the other end of the
// command channel computes that form, so a standard HMAC-SHA-256 would not
// verify there.
class Hmac {
public:
    // key may have any length, empty included.
    Hmac(std::int32_t hashId, const std::vector<std::uint8_t>& key);
    ~Hmac();

    Hmac(const Hmac&) = delete;
    Hmac& operator=(const Hmac&) = delete;

    void update(const std::uint8_t* data, std::size_t length);
    // Finishes the MAC; a further call returns the same result.
    const std::uint8_t* final();
    const std::uint8_t* mac() const;
    // 0 before final, the digest length after.
    unsigned size() const;

private:
    Hash m_inner;                 // the inner hash, then the outer one
    std::size_t m_padLength;
    std::uint8_t m_outerPad[256];
    std::uint8_t m_result[64];
    std::size_t m_resultLength;   // 0 before final
};

} // namespace cipherpp

#endif
