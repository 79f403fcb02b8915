// One cipher layer of a protected packet: its algorithm, suite id, the two
// symmetric keys, the layer key integer they come from, and the suite object.
//
// A generated layer key is a random integer of size - 1 bits followed by a
// six-byte trailer (version 3, AlgorithmId, suite id, each big-endian); key
// and key2 are double SHA-256 digests of that blob, and the blob, folded, is
// the integer that travels wrapped for a recipient (parse rebuilds the layer
// from it). A shared-key layer takes the shared key as key and key2.
//
// The suite object is consumed packet by packet; make_suite keys a fresh one
// from the current keys, and must be called after key, key2, algorithm or
// suite were changed directly. Keys are wiped when the layer goes.
//
// Failures are orvcrypt::exception: 1 failed precondition of a forwarding
// call; 5 a suite id without a suite class; 100 algorithm not 0, 3, 4 or 5;
// 101 unknown suite id; 102 size below 256; 103 key derivation failed; 104 a
// received layer key without a valid trailer; 105 encrypt or decrypt without
// a suite. Suite codes and random generator codes pass unchanged.
#ifndef ORVCRYPT_CIPHER_LAYER_H
#define ORVCRYPT_CIPHER_LAYER_H

#include <orvcrypt/cipher_suite.h>

#include <cipherpp/biginteger.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace orvcrypt {

class RecipientKey;

// A new suite object for the id, owned by the caller; code 5 for ids without
// a suite class. The algorithm reaches the suite through set_keys.
internal::cipher_suite* make_cipher_suite(std::int32_t algorithm, std::int32_t suite);

// XORs each full 8-byte block before the last 8 bytes into those last 8
// bytes; applying it twice restores the blob.
void xor_fold(bytes& blob);

class CipherLayer {
public:
    // Algorithm 0, suite 1, size 2048: the reader's empty layer.
    CipherLayer();
    // A recipient layer: size is the recipient's modulus length in bytes.
    CipherLayer(std::int32_t algorithm, std::int32_t suite, const RecipientKey& recipient);
    CipherLayer(std::int32_t algorithm, std::int32_t suite, std::uint32_t size);
    // A shared-key layer: key and key2 are the shared key and the suite is
    // keyed with it once. No layer key integer is drawn (it stays 0): a
    // shared-key layer never sends one, and drawing, hashing and keying a
    // suite for a key that is overwritten at once was most of what sealing
    // a small packet cost.
    CipherLayer(std::int32_t algorithm, std::int32_t suite, std::uint32_t size,
                const bytes& shared_key);
    // The layer a packet reader fills in: algorithm 0, suite 1, size 2048,
    // no keys, key integer 0 and no suite object yet. The reader gives it
    // its keys (parse, or the context's shared key) and calls make_suite
    // before it is used; until then every call that needs the suite fails
    // with code 1 (105 for encrypt and decrypt).
    static std::unique_ptr<CipherLayer> for_reader();
    CipherLayer(const CipherLayer& other);
    CipherLayer& operator=(const CipherLayer& other);
    ~CipherLayer();

    void generate();
    void parse(const BigInteger& key_integer);
    void key_integer(BigInteger& out) const;
    void validate() const;
    void make_suite();
    // The unfolded blob -> key, key2 (double SHA-256 of the blob, and of its
    // halves swapped without the middle byte).
    void derive_keys(const bytes& blob);

    std::int32_t algorithm() const { return m_algorithm; }
    std::int32_t suite() const { return m_suite; }
    std::uint32_t size() const { return m_size; }
    // Writable for the type-4 key block reader, which names algorithm and
    // suite before the suite is made.
    void set_algorithm(std::int32_t algorithm) { m_algorithm = algorithm; }
    void set_suite(std::int32_t suite) { m_suite = suite; }
    bytes& key() { return m_key; }
    bytes& key2() { return m_key2; }
    const bytes& key() const { return m_key; }
    const bytes& key2() const { return m_key2; }
    std::uint32_t key_bits() const;

    // Forwarding to the suite object.
    std::uint32_t encrypt(std::uint8_t* out, std::uint32_t capacity, const std::uint8_t* in,
                          std::uint32_t length);
    std::uint32_t decrypt(std::uint8_t* out, std::uint32_t capacity, const std::uint8_t* in,
                          std::uint32_t length);
    void start(const std::uint8_t* header, std::uint32_t length);
    std::uint32_t finish_mac(std::uint8_t* out, std::uint32_t capacity);
    std::uint32_t final_encrypt(std::uint8_t* out, std::uint32_t capacity,
                                const std::uint8_t* in, std::uint32_t length);
    std::uint32_t final_decrypt(std::uint8_t* out, std::uint32_t capacity,
                                const std::uint8_t* in, std::uint32_t length);
    std::uint32_t block_size() const;
    std::uint32_t mac_length() const;
    std::uint32_t key_length() const;

private:
    struct Unkeyed {};
    CipherLayer(Unkeyed, std::int32_t algorithm, std::int32_t suite, std::uint32_t size);
    void copy_from(const CipherLayer& other);
    internal::cipher_suite& suite_object() const;
    // The checks of encrypt and decrypt before the suite is asked.
    internal::cipher_suite& suite_for_body(std::uint8_t* out, std::uint32_t capacity,
                                           const std::uint8_t* in, std::uint32_t length) const;

    std::int32_t m_algorithm;
    std::int32_t m_suite;
    std::uint32_t m_size;
    bytes m_key;
    bytes m_key2;
    BigInteger m_key_integer;
    std::unique_ptr<internal::cipher_suite> m_suite_object;
};

} // namespace orvcrypt

#endif
