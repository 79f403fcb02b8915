// Symmetric block algorithms chosen by AlgorithmId, with their key and block
// tables.
//
// An algorithm object is keyed once, in its constructor, and then transforms
// single blocks in one direction. The chaining modes (modes.h) own one each.
// All failures are cipherpp::exception (exception.h):
//   1   null key pointer or reversed key range
//   2   unexpected failure while building or keying
//   140 AlgorithmId outside 1..26 (constructors and the four tables)
//   142 no block cipher to work with
//   143 key length outside the table's range, refused by the cipher, or an
//       id without a block cipher (26, MARC4)
#ifndef CIPHERPP_SYMMETRIC_H
#define CIPHERPP_SYMMETRIC_H

#include <cstddef>
#include <cstdint>
#include <memory>

namespace cipherpp {

namespace detail {
class BlockEngine;
}

// Base of the two directions; never built on its own.
class SymmetricAlgorithm {
public:
    virtual ~SymmetricAlgorithm();

    SymmetricAlgorithm(const SymmetricAlgorithm&) = delete;
    SymmetricAlgorithm& operator=(const SymmetricAlgorithm&) = delete;

    // Transforms one block of blockSize() bytes from in into out; the two may
    // be the same memory.
    virtual void processBlock(std::uint8_t* out, const std::uint8_t* in) const;
    virtual void processBlockInPlace(std::uint8_t* block) const;

    // CBC over length bytes of whole blocks (the caller checks the length):
    // chain is the previous cipher-text block, the IV at first, and is left
    // at the last one. in and out may be the same memory. The chaining
    // modes use these to hand a whole range to the cipher at once. Code 142
    // without a cipher.
    void cbcEncrypt(std::uint8_t* out, const std::uint8_t* in, std::size_t length,
                    std::uint8_t* chain) const;
    void cbcDecrypt(std::uint8_t* out, const std::uint8_t* in, std::size_t length,
                    std::uint8_t* chain) const;

    // What the underlying cipher reports (not necessarily the table's
    // default). Code 142 without a cipher.
    virtual unsigned defaultKeyLength() const;
    virtual unsigned blockSize() const;

    // The tables by AlgorithmId; code 140 outside 1..26.
    static unsigned minKeyLengthOf(unsigned algorithm);
    static unsigned maxKeyLengthOf(unsigned algorithm);
    static unsigned defaultKeyLengthOf(unsigned algorithm);
    static unsigned blockSizeOf(unsigned algorithm);

protected:
    explicit SymmetricAlgorithm(std::int32_t algorithm);

    // Builds and keys the cipher; the key is [keyBegin, keyEnd). On failure
    // nothing stays allocated and the exception carries the code above.
    void build(bool encrypting, const std::uint8_t* keyBegin, const std::uint8_t* keyEnd);

private:
    std::unique_ptr<detail::BlockEngine> m_cipher;
    std::int32_t m_algorithm;
};

class SymmetricAlgorithmEncipher : public SymmetricAlgorithm {
public:
    SymmetricAlgorithmEncipher(std::int32_t algorithm, const std::uint8_t* keyBegin,
                               const std::uint8_t* keyEnd);
    ~SymmetricAlgorithmEncipher() override;
};

class SymmetricAlgorithmDecipher : public SymmetricAlgorithm {
public:
    SymmetricAlgorithmDecipher(std::int32_t algorithm, const std::uint8_t* keyBegin,
                               const std::uint8_t* keyEnd);
    ~SymmetricAlgorithmDecipher() override;
};

} // namespace cipherpp

#endif
