// A protection context: one protected conversation between a sender and a
// receiver.
//
// The context owns its cipher layers, key entries, 16-byte context id,
// sequence counters, state number and its first packet. A sender adds its
// keys, feeds the payload, and process writes the first packet. A receiver
// feeds the received bytes and calls process repeatedly; each time it returns
// 0 the caller supplies the key the context asks for (received_key_id and a
// set_shared_key call, or pending_key_request and a private or verify key).
// Afterwards data packets (orvcrypt::Packet) run on the same layers.
//
// A context is used by one thread at a time. Its state is not rolled back on
// failure: a context that threw is abandoned. Failures are orvcrypt::exception
// with the codes listed at each operation; the packet, layer, suite and key
// block codes pass through.
#ifndef ORVCRYPT_CONTEXT_H
#define ORVCRYPT_CONTEXT_H

#include <orvcrypt/cipher_layer.h>
#include <orvcrypt/key_blocks.h>
#include <orvcrypt/pubkey.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace orvcrypt {

class Packet;
class PacketZero;

enum Role : int {
    ROLE_RECEIVER = 0,
    ROLE_SENDER = 1
};

// What parse_data_header read last.
struct DataHeader {
    std::uint32_t total = 0;            // binary length of the packet
    std::uint32_t total_text = 0;       // the same in input form, with line breaks
    std::uint32_t total_b64 = 0;        // the same in input form, without
    std::uint32_t sequence = 0;         // the whole sequence word
    std::uint32_t number = 0;           // low 30 bits of the sequence word
    std::uint32_t channel = 0;          // top two bits, or 1 for a first packet
    bytes context_id;                   // empty for a first packet
    bytes header_id;                    // bytes 8 to 23 as received
};

class Context {
public:
    static const std::uint32_t VERSION = 0x0102;

    // A sender draws its context id from globalRng.
    Context(int role, bool text_mode);
    ~Context();

    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    // The first packet's begin: the capacity to provide (sender) or the
    // packet's total length (receiver). 1004 outside states 100, 200, 201.
    std::uint32_t feed(const std::uint8_t* input, std::uint32_t length);
    // The first packet's process: 1 when done, 0 when a key is wanted. A
    // receiver passes the same output buffer and capacity every time (code
    // 1 otherwise); a read that fails once decryption has begun leaves the
    // output all zero.
    int process(std::uint8_t* output, std::uint32_t capacity, std::uint32_t& written);
    std::uint32_t packet_length() const;

    // 1004 while the id is all zero.
    bytes context_id() const;
    void set_context_id(const bytes& id);
    std::uint32_t context_tag() const { return m_tag; }
    void set_context_tag(std::uint32_t tag) { m_tag = tag; }
    void tolerate_bad_signatures() { m_signatures.tolerate_bad = true; }
    // 1015 on a sender.
    bool signature_verified() const;
    // Assigns the packet its sequence word from the counters; 1001 for a
    // kind the role does not know.
    void next_sequence(Packet& packet);
    // Reads a data packet's 24-byte header into header. 1005 too short,
    // 1020 no input, 1009 foreign context id (contexts without a shared key).
    void parse_data_header(const std::uint8_t* input, std::uint32_t length, DataHeader& header);
    const DataHeader& last_data_header() const { return m_data_header; }

    // Sender keys, states 100 and 101 only (else 506). A shared key must be
    // the context's only layer: adding one beside other layers, or a
    // recipient beside a shared key, is 400.
    void add_rsa_recipient(const RsaPublicKey& key, const std::string& key_id,
                           std::int32_t algorithm, std::int32_t suite);
    void add_elgamal_recipient(const ElGamalPublicKey& key, const std::string& key_id,
                               std::int32_t algorithm, std::int32_t suite);
    void add_shared_key(const bytes& key_id, const bytes& key, std::int32_t algorithm,
                        std::int32_t suite);
    // key_id must be exactly 16 characters (450).
    void add_shared_key(const bytes& key, const std::string& key_id, std::int32_t algorithm,
                        std::int32_t suite);
    // 1011 when the key text cannot be decoded.
    void add_shared_key_base64(const std::string& key_text, const std::string& key_id,
                               std::int32_t algorithm, std::int32_t suite);
    void add_rsa_signer(const RsaPrivateKey& key, const std::string& key_id, std::int32_t hash_id);
    void add_dsa_signer(const DsaPrivateKey& key, const std::string& key_id, std::int32_t hash_id);

    // Receiver keys while process waits.
    // (key id, kind) of the pending recipient (state 207) or signer (212).
    // 504/505 none; 507 wrong state.
    std::pair<std::string, std::int32_t> pending_key_request();
    // The shared-key entry's id (states 207, 208); 401 not exactly one entry.
    std::string received_key_id();
    bytes received_key_id_bytes();
    // State 208; 500 no recipient; 502 key id not the pending recipient's.
    void set_rsa_private_key(const RsaPrivateKey& key, const std::string& key_id);
    void set_elgamal_private_key(const ElGamalPrivateKey& key, const std::string& key_id);
    // State 213; 501 no signer; 503 a given key id not the pending signer's.
    void set_rsa_verify_key(const RsaPublicKey& key, const std::string& key_id);
    void set_dsa_verify_key(const DsaPublicKey& key, const std::string& key_id);
    int expect_verify_key() const;
    // State 208; 400 not exactly one layer.
    void set_shared_key(const bytes& key);
    // 450 when key_id is not the received one.
    void set_shared_key_checked(const bytes& key, const std::string& key_id);
    void set_shared_key_base64(const std::string& key_text, const std::string& key_id);

    int state() const { return m_state; }
    int role() const { return m_role; }
    bool text_mode() const { return m_text_mode; }
    std::uint32_t block_size() const { return m_block_size; }
    std::size_t layer_count() const { return m_layers.size(); }
    CipherLayer& layer(std::size_t i) { return *m_layers.at(i); }

private:
    friend class Packet;
    friend class PacketZero;

    void require_sender_keys_state() const;
    void add_recipient(const RecipientKey& recipient, std::int32_t algorithm, std::int32_t suite);
    // The entries waiting for a key: state 208 or 213 (else 506), an entry
    // (else 500 or 501), and a matching key id (else 502 or 503).
    RecipientKey& recipient_awaiting_key(const std::string& key_id);
    void require_signer_awaiting_key() const;
    SignerKey& signer_awaiting_key(const std::string& key_id);
    bool has_shared_key() const { return !m_keys.shared.empty(); }

    // The key entries of the first packet: those a sender added, or those a
    // receiver read, in the packet's order.
    struct KeyEntries {
        std::vector<RecipientKey> recipients;
        std::vector<SignerKey> signers;
        std::vector<SharedKeyEntry> shared;
    };
    // How the receiver's signature checks came out.
    struct SignatureCheck {
        // A bad signature is recorded rather than thrown.
        bool tolerate_bad = false;
        bool verified = false;
    };

    std::uint32_t m_version;
    bytes m_context_id;
    // Layers are held by pointer so that a shared-key entry's reference to
    // its layer stays valid whatever happens to the vector.
    std::vector<std::unique_ptr<CipherLayer>> m_layers;
    KeyEntries m_keys;
    std::uint32_t m_tag;
    int m_role;
    bool m_text_mode;
    std::uint32_t m_counters[4];
    std::unique_ptr<PacketZero> m_packet;
    int m_state;
    std::uint32_t m_block_size;
    SignatureCheck m_signatures;
    bool m_first_packet_done;
    DataHeader m_data_header;
};

} // namespace orvcrypt

#endif
