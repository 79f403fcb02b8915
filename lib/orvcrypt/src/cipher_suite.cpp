// The three cipher suites of a cipher layer.
#include <orvcrypt/cipher_suite.h>
#include <orvcrypt/exception.h>

#include "byte_order.h"
#include "step_guard.h"

#include <cipherpp/hash.h>
#include <cipherpp/mac.h>
#include <cipherpp/modes.h>
#include <cipherpp/symmetric.h>

#include <cstring>

namespace orvcrypt {
namespace internal {

namespace {

// Implements three packet-protection suites that share one call pattern. set_keys builds the MAC
// and the ciphers, and start feeds in a header. encrypt and decrypt then handle whole blocks of
// body while feeding the MAC, and finish_mac writes the MAC and consumes it. final_encrypt and
// final_decrypt handle the trailing bytes and release the ciphers. The null suite only copies data
// under an HMAC-SHA256, the CBC suite adds a CBC cipher that builds its decipher on first use, and
// the CTR suite pairs a CBC-MAC with counter-mode ciphers. Shared helpers check buffers and block
// lengths and run most library calls through guarded_step under a code chosen per suite.
const std::uint32_t MODE_CBC = 5;
const std::uint32_t MODE_CTR = 7;
// Bytes in an HMAC-SHA256 value; the null and CBC suites both report this as mac_length.
const int HMAC_SHA256_LENGTH = 32;

using detail::guarded_step;

// The step codes of a ciphering suite: the CBC suite's 65x and the CTR
// suite's 75x codes stand for the same steps.
struct cipher_codes {
    // Code for a failed MAC update or a failed MAC final.
    std::int32_t mac_step;
    // Code for a length that is not a block multiple, or for a header that cannot be padded to
    // whole blocks.
    std::int32_t length;
    // Code for a failed data step of a cipher: processing body bytes, padding the header or
    // running the header through.
    std::int32_t cipher_step;
    // Code for a block-size or key-length lookup; errorText describes it as an algorithm with no
    // table entry.
    std::int32_t table;
};

// The CBC suite passes these codes to the shared helpers and the CTR suite passes CTR_CODES, so
// each helper reports failures under the suite that called it.
const cipher_codes CBC_CODES = {ERR_CBC_SUITE_MAC_STEP, ERR_CBC_SUITE_LENGTH,
                                ERR_CBC_SUITE_CIPHER_STEP, ERR_CBC_SUITE_ALGORITHM};
const cipher_codes CTR_CODES = {ERR_CTR_SUITE_MAC_STEP, ERR_CTR_SUITE_LENGTH,
                                ERR_CTR_SUITE_CIPHER_STEP, ERR_CTR_SUITE_ALGORITHM};

// Common checks for every data call: both pointers are set, the input is not empty and the output
// is at least as long as the input. Outputs always have the input's length, so out may equal in.
void require_buffers(std::uint8_t* out, std::uint32_t capacity, const std::uint8_t* in,
                     std::uint32_t length)
{
    orvcrypt_require(in != nullptr);
    orvcrypt_require(out != nullptr);
    orvcrypt_require(length != 0);
    orvcrypt_require(capacity >= length);
}

// Largest key length of the algorithm in cipherpp's table, looked up under guarded_step with the
// given code. The signed id is cast to unsigned, so a negative id reaches the lookup as a large
// value.
int max_key_length(std::int32_t code, std::int32_t algorithm)
{
    return guarded_step(code, [&] {
        return static_cast<int>(
            cipherpp::SymmetricAlgorithm::maxKeyLengthOf(static_cast<unsigned>(algorithm)));
    });
}

// Block size of the algorithm, looked up the same way; cipher_body takes lengths modulo this
// value, so every body length check depends on it.
int cipher_block_size(std::int32_t code, std::int32_t algorithm)
{
    return guarded_step(code, [&] {
        return static_cast<int>(
            cipherpp::SymmetricAlgorithm::blockSizeOf(static_cast<unsigned>(algorithm)));
    });
}

// Builds the encrypting and the decrypting cipher of a ciphering suite; a
// null iv means the zero block.
void make_ciphers(std::int32_t code, std::int32_t algorithm, std::uint32_t mode, const bytes& key,
                  std::uint32_t key_length, const std::uint8_t* iv, std::uint32_t iv_length,
                  std::unique_ptr<cipherpp::SymmetricEncipher>& encipher,
                  std::unique_ptr<cipherpp::SymmetricDecipher>& decipher)
{
    // The end pointer is null whenever iv is, so the library gets an empty null range rather than
    // an offset from a null pointer.
    const std::uint8_t* iv_end = iv ? iv + iv_length : nullptr;
    // Both ciphers get the same key and iv, so they start in the same state and can be advanced
    // together by run_header_through.
    guarded_step(code, [&] {
        encipher.reset(new cipherpp::SymmetricEncipher(algorithm, mode, key.data(),
                                                       key.data() + key_length, iv, iv_end));
        decipher.reset(new cipherpp::SymmetricDecipher(algorithm, mode, key.data(),
                                                       key.data() + key_length, iv, iv_end));
    });
}

// The header zero-padded to whole blocks, for the ciphering suites' start.
bytes padded_header(const cipher_codes& codes, const std::uint8_t* header, std::uint32_t length,
                    std::uint32_t block)
{
    // Example with block 16: a 20-byte header gets 12 zero bytes and becomes 32 bytes, while a
    // 32-byte header stays at 32.
    bytes padded = guarded_step(codes.cipher_step, [&] {
        bytes p(header, header + length);
        if (block != 0 && p.size() % block != 0)
            p.resize(p.size() + block - p.size() % block, 0);
        return p;
    });
    // A zero block size skips the padding above and throws the length code here, so a returned
    // buffer always holds whole blocks.
    if (block == 0 || padded.size() % block != 0)
        throw orvcrypt::exception(codes.length);
    return padded;
}

// Runs the padded header through both ciphers so that both chains or counters
// stand where the body begins; the cipher text itself is not wanted.
void run_header_through(const cipher_codes& codes, cipherpp::SymmetricEncipher& enc,
                        cipherpp::SymmetricDecipher& dec, bytes& padded)
{
    // Enciphering into scratch and then deciphering the result in place moves both ciphers by the
    // same number of blocks. For CBC both chains end on the header's last cipher block, and for
    // CTR both counters move past the header.
    guarded_step(codes.cipher_step, [&] {
        bytes scratch(padded.size());
        enc.process(scratch.data(), scratch.data() + scratch.size(), padded.data(),
                    padded.data() + padded.size());
        dec.processInPlace(scratch.data(), scratch.data() + scratch.size());
        // Scratch and padded both hold header data, so both are wiped before they are freed.
        detail::wipe(scratch);
    });
    detail::wipe(padded);
}

// encrypt and decrypt of the ciphering suites: whole blocks, the MAC over the
// plain text (read before encrypting, written by decrypting). cipher runs
// the cipher from in into out, once the checks have passed.
template <class Mac, class Cipher>
std::uint32_t cipher_body(const cipher_codes& codes, std::int32_t algorithm, Mac* mac,
                          bool ciphers_present, bool decrypting, std::uint8_t* out,
                          std::uint32_t capacity, const std::uint8_t* in, std::uint32_t length,
                          Cipher cipher)
{
    // Every check runs before any MAC or cipher call, so a rejected call leaves the MAC and the
    // cipher state untouched.
    require_buffers(out, capacity, in, length);
    orvcrypt_require(mac != nullptr);
    orvcrypt_require(ciphers_present);
    // Example with block 16: length 48 passes, and length 50 throws the suite's length code before
    // anything is processed.
    if (length % static_cast<std::uint32_t>(cipher_block_size(codes.table, algorithm)) != 0)
        throw orvcrypt::exception(codes.length);
    // On decrypt the plain text exists only after ciphering, so the MAC reads out. On encrypt the
    // MAC reads in before ciphering, because out may overwrite in.
    if (decrypting) {
        guarded_step(codes.cipher_step, cipher);
        guarded_step(codes.mac_step, [&] { mac->update(out, length); });
    } else {
        guarded_step(codes.mac_step, [&] { mac->update(in, length); });
        guarded_step(codes.cipher_step, cipher);
    }
    // The output is always exactly as long as the input.
    return length;
}

// finish_mac of every suite: writes the MAC and consumes the MAC object.
// mac_length is asked only once the buffer has been checked.
template <class Mac, class Length>
std::uint32_t finish_mac_into(std::int32_t code, std::unique_ptr<Mac>& mac, bool ciphers_present,
                              std::uint8_t* out, std::uint32_t capacity, Length mac_length)
{
    orvcrypt_require(out != nullptr);
    // The expected length is taken before mac is checked; for the CTR suite this means a failed
    // block-size lookup is reported before the precondition on mac.
    const std::uint32_t m = static_cast<std::uint32_t>(mac_length());
    orvcrypt_require(capacity >= m);
    orvcrypt_require(mac != nullptr);
    orvcrypt_require(ciphers_present);
    // The MAC object's own size is compared with capacity again, because m is only the suite's
    // expected length and not the object's.
    guarded_step(code, [&] {
        const std::uint8_t* value = mac->final();
        if (capacity < mac->size())
            throw orvcrypt::exception(ERR_OUTPUT_ROOM);
        std::memcpy(out, value, mac->size());
    });
    // The MAC is consumed here. A later finish_mac, start, encrypt or decrypt fails its
    // precondition until set_keys builds a new MAC.
    mac.reset();
    // Returns the expected length m, while the memcpy above copied mac->size() bytes.
    return m;
}

// Copy used where no cipher applies. memmove tolerates overlapping ranges, and an identical
// pointer needs no copy at all.
std::uint32_t copy_through(std::uint8_t* out, const std::uint8_t* in, std::uint32_t length)
{
    if (out != in)
        std::memmove(out, in, length);
    return length;
}

} // namespace

// ---- null suite -----------------------------------------------------------

null_hmac_cipher_suite::null_hmac_cipher_suite() = default;
null_hmac_cipher_suite::~null_hmac_cipher_suite() = default;

// Only key2 is used, as the HMAC key; the first key and the algorithm are ignored. Any earlier MAC
// is dropped before the new one is made.
void null_hmac_cipher_suite::set_keys(const bytes&, const bytes& key2, std::int32_t)
{
    orvcrypt_require(!key2.empty());
    m_mac.reset();
    // Every failure of the creation is 600, the protection's own included.
    try {
        m_mac.reset(new cipherpp::Hmac(cipherpp::HASH_SHA256, key2));
    } catch (...) {
        throw orvcrypt::exception(ERR_NULL_SUITE_HMAC);
    }
}

// The header goes into the HMAC unpadded, since there is no cipher state to advance.
void null_hmac_cipher_suite::start(const std::uint8_t* header, std::uint32_t length)
{
    orvcrypt_require(header != nullptr);
    orvcrypt_require(length != 0);
    orvcrypt_require(m_mac != nullptr);
    guarded_step(ERR_NULL_SUITE_STEP, [&] { m_mac->update(header, length); });
}

std::uint32_t null_hmac_cipher_suite::encrypt(std::uint8_t* out, std::uint32_t capacity,
                                              const std::uint8_t* in, std::uint32_t length)
{
    require_buffers(out, capacity, in, length);
    orvcrypt_require(m_mac != nullptr);
    // Authenticate before copying: out may overlap in.
    guarded_step(ERR_NULL_SUITE_STEP, [&] { m_mac->update(in, length); });
    return copy_through(out, in, length);
}

// Copies first and then authenticates out, which after the copy holds the same bytes as in.
std::uint32_t null_hmac_cipher_suite::decrypt(std::uint8_t* out, std::uint32_t capacity,
                                              const std::uint8_t* in, std::uint32_t length)
{
    require_buffers(out, capacity, in, length);
    orvcrypt_require(m_mac != nullptr);
    copy_through(out, in, length);
    guarded_step(ERR_NULL_SUITE_STEP, [&] { m_mac->update(out, length); });
    return length;
}

std::uint32_t null_hmac_cipher_suite::finish_mac(std::uint8_t* out, std::uint32_t capacity)
{
    // The null suite has no ciphers, so the presence check is passed as true.
    return finish_mac_into(601, m_mac, true, out, capacity, [&] { return mac_length(); });
}

std::uint32_t null_hmac_cipher_suite::final_encrypt(std::uint8_t* out, std::uint32_t capacity,
                                                    const std::uint8_t* in, std::uint32_t length)
{
    // The tail is copied without any MAC update, so the final bytes never enter the MAC, and the
    // MAC object is left in place.
    require_buffers(out, capacity, in, length);
    return copy_through(out, in, length);
}

std::uint32_t null_hmac_cipher_suite::final_decrypt(std::uint8_t* out, std::uint32_t capacity,
                                                    const std::uint8_t* in, std::uint32_t length)
{
    return final_encrypt(out, capacity, in, length);
}

// Zero key length and zero block size: the null suite takes no cipher key and enforces no block
// alignment on the body.
int null_hmac_cipher_suite::key_length() const { return 0; }
int null_hmac_cipher_suite::block_size() const { return 0; }
int null_hmac_cipher_suite::mac_length() const { return HMAC_SHA256_LENGTH; }

// ---- CBC suite ------------------------------------------------------------

cbc_hmac_cipher_suite::cbc_hmac_cipher_suite() = default;

// The saved cipher key is wiped before its vector frees the memory.
cbc_hmac_cipher_suite::~cbc_hmac_cipher_suite()
{
    detail::wipe(m_cipher_key);
}

// set_keys builds only the encipher and decrypt builds the decipher on first use, so a decipher
// that is still due counts as present.
bool cbc_hmac_cipher_suite::ciphers_present() const
{
    return m_encipher != nullptr && (m_decipher != nullptr || m_decipher_due);
}

// Returns the suite to a keyless state; the saved key is wiped and then emptied.
void cbc_hmac_cipher_suite::drop_ciphers()
{
    m_encipher.reset();
    m_decipher.reset();
    m_decipher_due = false;
    detail::wipe(m_cipher_key);
    m_cipher_key.clear();
}

// m_algorithm is set first because key_length and block_size read it. Only the first k bytes of
// key are used, where k is the algorithm's largest key length, so key must hold at least k bytes.
void cbc_hmac_cipher_suite::set_keys(const bytes& key, const bytes& key2, std::int32_t algorithm)
{
    m_algorithm = algorithm;
    orvcrypt_require(!key2.empty());
    const std::uint32_t k = static_cast<std::uint32_t>(key_length());
    orvcrypt_require(key.size() >= k);
    m_mac.reset();
    // Old ciphers and the saved key are dropped before the new ones are built, so a failure below
    // leaves the suite without ciphers rather than still holding the previous key's.
    drop_ciphers();
    guarded_step(ERR_CBC_SUITE_HMAC, [&] { m_mac.reset(new cipherpp::Hmac(cipherpp::HASH_SHA256, key2)); });
    guarded_step(ERR_CBC_SUITE_CIPHER, [&] {
        // Only the encipher is built now, with a zero iv; the key is saved so that decrypt can
        // later build the decipher from the same bytes.
        m_encipher.reset(new cipherpp::SymmetricEncipher(algorithm, MODE_CBC, key.data(),
                                                         key.data() + k, nullptr, nullptr));
        m_cipher_key.assign(key.begin(), key.begin() + k);
        // The chain starts as one zero block, the same iv as the encipher's, which serves a
        // decrypt that comes without a start.
        m_decrypt_chain.assign(static_cast<std::size_t>(block_size()), 0);
    });
    // Set only after both steps have succeeded; if either step throws, ciphers_present stays
    // false.
    m_decipher_due = true;
}

void cbc_hmac_cipher_suite::start(const std::uint8_t* header, std::uint32_t length)
{
    orvcrypt_require(header != nullptr);
    orvcrypt_require(length != 0);
    orvcrypt_require(m_mac != nullptr);
    orvcrypt_require(ciphers_present());
    // The HMAC takes the header as it is; only the chain needs whole blocks.
    guarded_step(CBC_CODES.mac_step, [&] { m_mac->update(header, length); });
    bytes padded = padded_header(CBC_CODES, header, length, static_cast<std::uint32_t>(block_size()));
    // With a decipher already built, both ciphers are advanced through the header together.
    if (m_decipher) {
        run_header_through(CBC_CODES, *m_encipher, *m_decipher, padded);
        return;
    }
    // Without a decipher, the header is enciphered in place and its last cipher block is kept as
    // the iv for the decipher that decrypt builds later. Example with block 16 and a 20-byte
    // header: the 32 padded bytes are enciphered, and bytes 16 to 31 become m_decrypt_chain.
    guarded_step(CBC_CODES.cipher_step, [&] {
        m_encipher->processInPlace(padded.data(), padded.data() + padded.size());
        m_decrypt_chain.assign(padded.end() - static_cast<std::ptrdiff_t>(m_decrypt_chain.size()),
                               padded.end());
    });
    detail::wipe(padded);
}

std::uint32_t cbc_hmac_cipher_suite::encrypt(std::uint8_t* out, std::uint32_t capacity,
                                             const std::uint8_t* in, std::uint32_t length)
{
    return cipher_body(CBC_CODES, m_algorithm, m_mac.get(), ciphers_present(), false, out, capacity,
                       in, length, [&] { m_encipher->process(out, out + length, in, in + length); });
}

std::uint32_t cbc_hmac_cipher_suite::decrypt(std::uint8_t* out, std::uint32_t capacity,
                                             const std::uint8_t* in, std::uint32_t length)
{
    return cipher_body(CBC_CODES, m_algorithm, m_mac.get(), ciphers_present(), true, out, capacity,
                       in, length, [&] {
                           // The first decrypt builds the decipher from the saved key and chain,
                           // then wipes the key because it is no longer needed. A failure here is
                           // reported under the cipher-step code.
                           if (!m_decipher) {
                               m_decipher.reset(new cipherpp::SymmetricDecipher(
                                   m_algorithm, MODE_CBC, m_cipher_key.data(),
                                   m_cipher_key.data() + m_cipher_key.size(),
                                   m_decrypt_chain.data(),
                                   m_decrypt_chain.data() + m_decrypt_chain.size()));
                               m_decipher_due = false;
                               detail::wipe(m_cipher_key);
                               m_cipher_key.clear();
                           }
                           m_decipher->process(out, out + length, in, in + length);
                       });
}

std::uint32_t cbc_hmac_cipher_suite::finish_mac(std::uint8_t* out, std::uint32_t capacity)
{
    return finish_mac_into(CBC_CODES.mac_step, m_mac, ciphers_present(), out, capacity,
                           [&] { return mac_length(); });
}

// Needs the ciphers present but uses none of them. After the copy, the ciphers and the saved key
// are dropped, so set_keys is needed before the next start, encrypt or decrypt.
std::uint32_t cbc_hmac_cipher_suite::final_encrypt(std::uint8_t* out, std::uint32_t capacity,
                                                   const std::uint8_t* in, std::uint32_t length)
{
    require_buffers(out, capacity, in, length);
    orvcrypt_require(ciphers_present());
    // The MAC and its padding travel unenciphered under this suite.
    copy_through(out, in, length);
    drop_ciphers();
    return length;
}

// Identical to final_encrypt, since neither direction transforms the tail.
std::uint32_t cbc_hmac_cipher_suite::final_decrypt(std::uint8_t* out, std::uint32_t capacity,
                                                   const std::uint8_t* in, std::uint32_t length)
{
    return final_encrypt(out, capacity, in, length);
}

// Both lookups run under the table code, so an unknown algorithm surfaces from any caller of
// key_length or block_size.
int cbc_hmac_cipher_suite::key_length() const { return max_key_length(CBC_CODES.table, m_algorithm); }
int cbc_hmac_cipher_suite::block_size() const { return cipher_block_size(CBC_CODES.table, m_algorithm); }
int cbc_hmac_cipher_suite::mac_length() const { return HMAC_SHA256_LENGTH; }

// ---- CTR suite ------------------------------------------------------------

ccm_ccm_cipher_suite::ccm_ccm_cipher_suite() = default;
ccm_ccm_cipher_suite::~ccm_ccm_cipher_suite() = default;

// Both ciphers are built together in set_keys, so this suite has no due state like the CBC
// suite's.
bool ccm_ccm_cipher_suite::ciphers_present() const
{
    return m_encipher != nullptr && m_decipher != nullptr;
}

// key supplies its first k bytes to both the CBC-MAC and the two counter ciphers. key2 supplies
// its first b bytes as their shared iv. Here b is the block size and k the algorithm's largest key
// length.
void ccm_ccm_cipher_suite::set_keys(const bytes& key, const bytes& key2, std::int32_t algorithm)
{
    m_algorithm = algorithm;
    const std::uint32_t b = static_cast<std::uint32_t>(block_size());
    orvcrypt_require(key2.size() >= b);
    const std::uint32_t k = static_cast<std::uint32_t>(key_length());
    orvcrypt_require(key.size() >= k);
    // The old MAC and ciphers are released first; a failed build leaves them null, and start then
    // fails its presence check.
    m_mac.reset();
    m_encipher.reset();
    m_decipher.reset();
    guarded_step(ERR_CTR_SUITE_MAC, [&] { m_mac.reset(new cipherpp::CbcMac(algorithm, key.data(), key.data() + k)); });
    make_ciphers(ERR_CTR_SUITE_CIPHER, algorithm, MODE_CTR, key, k, key2.data(), b, m_encipher, m_decipher);
}

void ccm_ccm_cipher_suite::start(const std::uint8_t* header, std::uint32_t length)
{
    orvcrypt_require(header != nullptr);
    orvcrypt_require(length != 0);
    orvcrypt_require(m_mac != nullptr);
    orvcrypt_require(ciphers_present());
    // The CBC-MAC and the counters both cover the header padded to blocks.
    bytes padded = padded_header(CTR_CODES, header, length, static_cast<std::uint32_t>(block_size()));
    // Unlike the HMAC suites, the MAC reads the padded header, so the zero padding is
    // authenticated as well.
    guarded_step(CTR_CODES.mac_step, [&] { m_mac->update(padded.data(), padded.size()); });
    run_header_through(CTR_CODES, *m_encipher, *m_decipher, padded);
}

std::uint32_t ccm_ccm_cipher_suite::encrypt(std::uint8_t* out, std::uint32_t capacity,
                                            const std::uint8_t* in, std::uint32_t length)
{
    return cipher_body(CTR_CODES, m_algorithm, m_mac.get(), ciphers_present(), false, out, capacity,
                       in, length, [&] { m_encipher->process(out, out + length, in, in + length); });
}

std::uint32_t ccm_ccm_cipher_suite::decrypt(std::uint8_t* out, std::uint32_t capacity,
                                            const std::uint8_t* in, std::uint32_t length)
{
    return cipher_body(CTR_CODES, m_algorithm, m_mac.get(), ciphers_present(), true, out, capacity,
                       in, length, [&] { m_decipher->process(out, out + length, in, in + length); });
}

std::uint32_t ccm_ccm_cipher_suite::finish_mac(std::uint8_t* out, std::uint32_t capacity)
{
    return finish_mac_into(CTR_CODES.mac_step, m_mac, ciphers_present(), out, capacity,
                           [&] { return mac_length(); });
}

std::uint32_t ccm_ccm_cipher_suite::final_step(bool decrypting, std::uint8_t* out,
                                               std::uint32_t capacity, const std::uint8_t* in,
                                               std::uint32_t length)
{
    // Unlike cipher_body, this makes no block-multiple check and no MAC update.
    require_buffers(out, capacity, in, length);
    orvcrypt_require(ciphers_present());
    // The MAC and its padding continue the counter stream of the body.
    guarded_step(CTR_CODES.cipher_step, [&] {
        if (decrypting)
            m_decipher->process(out, out + length, in, in + length);
        else
            m_encipher->process(out, out + length, in, in + length);
    });
    // Both ciphers are released after the tail, so set_keys is needed before the next start.
    m_encipher.reset();
    m_decipher.reset();
    return length;
}

std::uint32_t ccm_ccm_cipher_suite::final_encrypt(std::uint8_t* out, std::uint32_t capacity,
                                                  const std::uint8_t* in, std::uint32_t length)
{
    return final_step(false, out, capacity, in, length);
}

std::uint32_t ccm_ccm_cipher_suite::final_decrypt(std::uint8_t* out, std::uint32_t capacity,
                                                  const std::uint8_t* in, std::uint32_t length)
{
    return final_step(true, out, capacity, in, length);
}

int ccm_ccm_cipher_suite::key_length() const { return max_key_length(CTR_CODES.table, m_algorithm); }
int ccm_ccm_cipher_suite::block_size() const { return cipher_block_size(CTR_CODES.table, m_algorithm); }
// The expected MAC length is one cipher block; finish_mac_into still copies the MAC object's own
// size.
int ccm_ccm_cipher_suite::mac_length() const { return block_size(); }

} // namespace internal
} // namespace orvcrypt
