// Cipher suites: the objects that encrypt and authenticate one cipher layer.
//
// Suite ids: 1 null_hmac_cipher_suite (no cipher, HMAC-SHA-256 keyed with
// key2), 0x0101 cbc_hmac_cipher_suite (CBC with a zero IV chained from the
// padded header, HMAC-SHA-256 keyed with key2), 0x0202 ccm_ccm_cipher_suite
// (CTR with IV = first block of key2, CBC-MAC with the cipher key). The HMAC
// is the toolkit's own, with its 256-byte pad for SHA-256.
//
// Per packet: set_keys, start over the bytes in front of the protected range,
// encrypt or decrypt (block multiples for the ciphering suites), finish_mac,
// final_encrypt or final_decrypt over the MAC and its padding. finish_mac
// consumes the MAC object and the final steps of the ciphering suites consume
// the ciphers, so a suite is keyed again for every packet.
//
// Failures are orvcrypt::exception: 1 for a broken precondition (including use
// of a consumed object); 1024 when the MAC is longer than the output; and the
// step codes 600/601 (null), 650-655 (CBC), 750-755 (CTR) for any failure
// inside a toolkit step. An orvcrypt::exception always passes unchanged.
#ifndef ORVCRYPT_CIPHER_SUITE_H
#define ORVCRYPT_CIPHER_SUITE_H

#include <cstdint>
#include <memory>
#include <vector>

namespace cipherpp {
class SymmetricEncipher;
class SymmetricDecipher;
class Hmac;
class CbcMac;
}

namespace orvcrypt {

typedef std::vector<std::uint8_t> bytes;

enum SuiteId : std::int32_t {
    SUITE_NULL_HMAC = 0x0001,
    SUITE_CBC_HMAC = 0x0101,
    SUITE_CTR_CBCMAC = 0x0202
};

namespace internal {

class cipher_suite {
public:
    virtual ~cipher_suite() = default;

    // Discards every MAC and cipher object held and builds new ones from the
    // layer's keys and AlgorithmId.
    virtual void set_keys(const bytes& key, const bytes& key2, std::int32_t algorithm) = 0;
    virtual void start(const std::uint8_t* header, std::uint32_t length) = 0;
    // Writes the MAC over everything authenticated since set_keys; returns
    // mac_length().
    virtual std::uint32_t finish_mac(std::uint8_t* out, std::uint32_t capacity) = 0;
    virtual std::uint32_t final_encrypt(std::uint8_t* out, std::uint32_t capacity,
                                        const std::uint8_t* in, std::uint32_t length) = 0;
    virtual std::uint32_t final_decrypt(std::uint8_t* out, std::uint32_t capacity,
                                        const std::uint8_t* in, std::uint32_t length) = 0;
    // out may equal in. encrypt authenticates the plain text it reads,
    // decrypt the plain text it writes.
    virtual std::uint32_t encrypt(std::uint8_t* out, std::uint32_t capacity,
                                  const std::uint8_t* in, std::uint32_t length) = 0;
    virtual std::uint32_t decrypt(std::uint8_t* out, std::uint32_t capacity,
                                  const std::uint8_t* in, std::uint32_t length) = 0;
    virtual int key_length() const = 0;
    virtual int block_size() const = 0;
    virtual int mac_length() const = 0;

protected:
    cipher_suite() = default;
    cipher_suite(const cipher_suite&) = delete;
    cipher_suite& operator=(const cipher_suite&) = delete;
};

class null_hmac_cipher_suite : public cipher_suite {
public:
    null_hmac_cipher_suite();
    ~null_hmac_cipher_suite() override;

    void set_keys(const bytes& key, const bytes& key2, std::int32_t algorithm) override;
    void start(const std::uint8_t* header, std::uint32_t length) override;
    std::uint32_t finish_mac(std::uint8_t* out, std::uint32_t capacity) override;
    std::uint32_t final_encrypt(std::uint8_t* out, std::uint32_t capacity,
                                const std::uint8_t* in, std::uint32_t length) override;
    std::uint32_t final_decrypt(std::uint8_t* out, std::uint32_t capacity,
                                const std::uint8_t* in, std::uint32_t length) override;
    std::uint32_t encrypt(std::uint8_t* out, std::uint32_t capacity,
                          const std::uint8_t* in, std::uint32_t length) override;
    std::uint32_t decrypt(std::uint8_t* out, std::uint32_t capacity,
                          const std::uint8_t* in, std::uint32_t length) override;
    int key_length() const override;
    int block_size() const override;
    int mac_length() const override;

private:
    std::unique_ptr<cipherpp::Hmac> m_mac;
};

class cbc_hmac_cipher_suite : public cipher_suite {
public:
    cbc_hmac_cipher_suite();
    ~cbc_hmac_cipher_suite() override;

    void set_keys(const bytes& key, const bytes& key2, std::int32_t algorithm) override;
    void start(const std::uint8_t* header, std::uint32_t length) override;
    std::uint32_t finish_mac(std::uint8_t* out, std::uint32_t capacity) override;
    std::uint32_t final_encrypt(std::uint8_t* out, std::uint32_t capacity,
                                const std::uint8_t* in, std::uint32_t length) override;
    std::uint32_t final_decrypt(std::uint8_t* out, std::uint32_t capacity,
                                const std::uint8_t* in, std::uint32_t length) override;
    std::uint32_t encrypt(std::uint8_t* out, std::uint32_t capacity,
                          const std::uint8_t* in, std::uint32_t length) override;
    std::uint32_t decrypt(std::uint8_t* out, std::uint32_t capacity,
                          const std::uint8_t* in, std::uint32_t length) override;
    int key_length() const override;
    int block_size() const override;
    int mac_length() const override;

private:
    bool ciphers_present() const;
    void drop_ciphers();

    std::unique_ptr<cipherpp::Hmac> m_mac;
    std::unique_ptr<cipherpp::SymmetricEncipher> m_encipher;
    // The decrypting cipher is keyed when the first decrypt needs it: a
    // sender never decrypts, and a key schedule is a large part of sealing
    // a small packet. Until then it counts as present (m_decipher_due), and
    // m_decrypt_chain holds where its chain stands: the zero block, or after
    // start the last cipher-text block of the padded header, exactly what
    // running the header through it would have left.
    std::unique_ptr<cipherpp::SymmetricDecipher> m_decipher;
    bool m_decipher_due = false;
    bytes m_cipher_key;
    bytes m_decrypt_chain;
    std::int32_t m_algorithm = 0;
};

class ccm_ccm_cipher_suite : public cipher_suite {
public:
    ccm_ccm_cipher_suite();
    ~ccm_ccm_cipher_suite() override;

    void set_keys(const bytes& key, const bytes& key2, std::int32_t algorithm) override;
    void start(const std::uint8_t* header, std::uint32_t length) override;
    std::uint32_t finish_mac(std::uint8_t* out, std::uint32_t capacity) override;
    std::uint32_t final_encrypt(std::uint8_t* out, std::uint32_t capacity,
                                const std::uint8_t* in, std::uint32_t length) override;
    std::uint32_t final_decrypt(std::uint8_t* out, std::uint32_t capacity,
                                const std::uint8_t* in, std::uint32_t length) override;
    std::uint32_t encrypt(std::uint8_t* out, std::uint32_t capacity,
                          const std::uint8_t* in, std::uint32_t length) override;
    std::uint32_t decrypt(std::uint8_t* out, std::uint32_t capacity,
                          const std::uint8_t* in, std::uint32_t length) override;
    int key_length() const override;
    int block_size() const override;
    int mac_length() const override;

private:
    bool ciphers_present() const;
    std::uint32_t final_step(bool decrypting, std::uint8_t* out, std::uint32_t capacity,
                             const std::uint8_t* in, std::uint32_t length);

    std::unique_ptr<cipherpp::CbcMac> m_mac;
    std::unique_ptr<cipherpp::SymmetricEncipher> m_encipher;
    std::unique_ptr<cipherpp::SymmetricDecipher> m_decipher;
    std::int32_t m_algorithm = 0;
};

} // namespace internal
} // namespace orvcrypt

#endif
