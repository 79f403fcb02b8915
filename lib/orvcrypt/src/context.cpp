// Protection contexts: keys, sequence counters and the first packet's driver.
#include <orvcrypt/context.h>
#include <orvcrypt/exception.h>
#include <orvcrypt/packet.h>
#include <orvcrypt/packet_util.h>

#include "base64_text.h"
#include "byte_order.h"

#include <algorithm>

namespace orvcrypt {

namespace {

// Holds the per-message state of a sender or a receiver: a 16-byte context id, the key lists, the
// cipher layers, four sequence counters and a numeric state that gates which calls are allowed.
// feed passes input to the current packet object, which is created as a PacketZero over this
// context. next_sequence stamps a packet's sequence word, and parse_data_header reads and checks a
// data header. On the receiving side the state moves through key requests: pending_key_request or
// received_key_id names the key wanted, and the set_* calls supply it and advance the state.
const std::size_t CONTEXT_ID_SIZE = 16;
const std::size_t SHARED_KEY_ID_CHARS = 16;
// Size given to a shared-key layer; recipient layers are built without one.
const std::uint32_t SHARED_LAYER_SIZE = 2048;
// Binary data header layout: the total length at offset 0, the sequence word at 4 and 16 header id
// bytes at 8.
const std::uint32_t DATA_HEADER_SIZE = 24;
// Reserved capacity of a receiver's signer list.
const std::size_t MAX_RECEIVED_SIGNERS = 3;

// Also true for an empty vector.
bool all_zero(const bytes& v)
{
    return std::all_of(v.begin(), v.end(), [](std::uint8_t b) { return b == 0; });
}

bytes decode_key_text(const std::string& text)
{
    bytes key;
    if (!detail::decode_base64(reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), key))
        throw exception(ERR_BASE64_DECODE);
    return key;
}

} // namespace

// Each counter starts with its channel in the top two bits, so the first increment of each gives
// number 1 on channels 2, 0, 3 and 1 in turn. Example: 0xC0000000 becomes 0xC0000001, which is
// channel 3, number 1.
Context::Context(int role, bool text_mode)
    : m_version(VERSION), m_context_id(CONTEXT_ID_SIZE, 0), m_tag(0), m_role(role),
      m_text_mode(text_mode), m_counters{0x80000000u, 0u, 0xC0000000u, 0x40000000u},
      m_state(0), m_block_size(0), m_signatures(), m_first_packet_done(false)
{
    m_packet.reset(new PacketZero(*this));
    if (m_role == ROLE_SENDER) {
        // A sender draws random ids until one is not all zero, because context_id treats an
        // all-zero id as unset.
        do
            fill_random(m_context_id);
        while (all_zero(m_context_id));
        m_state = 100;
    } else {
        m_state = 200;
        m_keys.signers.reserve(MAX_RECEIVED_SIGNERS);
    }
}

Context::~Context()
{
    // The packet, which was given *this, is released first. The shared entries, which hold
    // pointers into m_layers, go next, before the layers they point at.
    m_packet.reset();
    m_keys.shared.clear();
    m_keys.signers.clear();
    m_keys.recipients.clear();
    m_layers.clear(); // each layer wipes its keys
    detail::wipe(m_context_id);
}

std::uint32_t Context::feed(const std::uint8_t* input, std::uint32_t length)
{
    // Only states 100, 200 and 201 accept input.
    if (m_state != 100 && m_state != 200 && m_state != 201)
        throw exception(ERR_WRONG_STATE);
    return m_packet->begin(input, length);
}

int Context::process(std::uint8_t* output, std::uint32_t capacity, std::uint32_t& written)
{
    return m_packet->process(output, capacity, written);
}

std::uint32_t Context::packet_length() const
{
    return m_packet->length();
}

bytes Context::context_id() const
{
    // An all-zero id means none has been set or received yet.
    if (all_zero(m_context_id))
        throw exception(ERR_WRONG_STATE);
    return m_context_id;
}

void Context::set_context_id(const bytes& id)
{
    // Both packet headers carry exactly 16 id bytes.
    orvcrypt_require(id.size() == CONTEXT_ID_SIZE);
    m_context_id = id;
}

bool Context::signature_verified() const
{
    if (m_role == ROLE_SENDER)
        throw exception(ERR_NOT_A_RECEIVER);
    return m_signatures.verified;
}

void Context::next_sequence(Packet& packet)
{
    // A first packet always gets word 0. Every other packet gets the next value of the counter
    // chosen by its kind and this context's role.
    const std::uint32_t kind = packet.kind();
    if (kind == KIND_FIRST_PACKET) {
        packet.set_sequence_word(0);
        return;
    }
    // Counters in order: channel 2, channel 0, channel 3, channel 1.
    int counter = -1;
    if (m_role == ROLE_SENDER) {
        switch (kind) {
        case 0x80000000u: counter = 0; break;
        case 0xC0000000u: counter = 2; break;
        case 0x20000000u: counter = 1; break;
        case 0x60000000u: counter = 3; break;
        default: break;
        }
    } else {
        switch (kind) {
        case 0xA0000000u: counter = 0; break;
        case 0xE0000000u: counter = 2; break;
        case 0x00000000u: counter = 1; break;
        case 0x40000000u: counter = 3; break;
        // A receiver's 0x00000002 kind shares counter 0 with 0xA0000000, so both draw from one
        // sequence.
        case 0x00000002u: counter = 0; break;
        default: break;
        }
    }
    if (counter < 0)
        throw exception(ERR_UNKNOWN_PACKET_KIND);
    // Pre-increment, because the stored counter already holds the last word issued.
    packet.set_sequence_word(++m_counters[counter]);
}

void Context::parse_data_header(const std::uint8_t* input, std::uint32_t length, DataHeader& header)
{
    // In text mode the 24 header bytes arrive as Base64, so the input needed is their encoded
    // length.
    const std::uint32_t needed = m_text_mode ? base64_length(DATA_HEADER_SIZE, false) : DATA_HEADER_SIZE;
    // The length is checked before the null pointer, so a short null input reports a short header.
    if (length < needed)
        throw exception(ERR_HEADER_SHORT);
    if (input == nullptr)
        throw exception(ERR_NO_INPUT);
    bytes decoded;
    const std::uint8_t* h = input;
    if (m_text_mode) {
        if (!detail::decode_base64(input, needed, decoded))
            throw exception(ERR_BASE64_DECODE);
        if (decoded.size() < DATA_HEADER_SIZE)
            throw exception(ERR_HEADER_SHORT);
        h = decoded.data();
    }
    DataHeader parsed;
    parsed.total = detail::get_u32_le(h);
    parsed.sequence = detail::get_u32_le(h + 4);
    // The low 30 bits are the packet number and the top two bits the channel. Example: 0xC0000005
    // gives number 5 on channel 3.
    parsed.number = parsed.sequence & 0x3FFFFFFFu;
    parsed.header_id.assign(h + 8, h + 24);
    // Number 0 marks the first packet. Its channel is forced to 1 and its id is not copied into
    // context_id, so the foreign-context check below is skipped.
    if (parsed.number == 0) {
        parsed.channel = 1;
    } else {
        parsed.channel = parsed.sequence >> 30;
        parsed.context_id = parsed.header_id;
    }
    // With a shared key, the context id is not compared.
    if (parsed.number != 0 && !has_shared_key() && parsed.context_id != m_context_id)
        throw exception(ERR_FOREIGN_CONTEXT);
    if (m_text_mode) {
        parsed.total_text = base64_length(parsed.total, true);
        parsed.total_b64 = base64_length(parsed.total, false);
    } else {
        parsed.total_text = parsed.total;
        parsed.total_b64 = parsed.total;
    }
    // The caller's header is written only after every check has passed.
    header = parsed;
}

void Context::require_sender_keys_state() const
{
    if (m_state != 100 && m_state != 101)
        throw exception(ERR_KEY_STATE);
}

void Context::add_recipient(const RecipientKey& recipient, std::int32_t algorithm,
                            std::int32_t suite)
{
    // A recipient cannot join a shared key. The layer is built before anything is stored, so a
    // throwing CipherLayer leaves both lists unchanged.
    require_sender_keys_state();
    if (has_shared_key())
        throw exception(ERR_NOT_ONE_LAYER);
    // The layer first: when it cannot be built, nothing is added.
    std::unique_ptr<CipherLayer> layer(new CipherLayer(algorithm, suite, recipient));
    m_keys.recipients.push_back(recipient);
    m_layers.push_back(std::move(layer));
}

void Context::add_rsa_recipient(const RsaPublicKey& key, const std::string& key_id,
                                std::int32_t algorithm, std::int32_t suite)
{
    add_recipient(RecipientKey(key, key_id), algorithm, suite);
}

void Context::add_elgamal_recipient(const ElGamalPublicKey& key, const std::string& key_id,
                                    std::int32_t algorithm, std::int32_t suite)
{
    add_recipient(RecipientKey(key, key_id), algorithm, suite);
}

void Context::add_shared_key(const bytes& key_id, const bytes& key, std::int32_t algorithm,
                             std::int32_t suite)
{
    require_sender_keys_state();
    // The shared key's layer is the context's only layer.
    if (!m_layers.empty())
        throw exception(ERR_NOT_ONE_LAYER);
    m_layers.push_back(std::unique_ptr<CipherLayer>(
        new CipherLayer(algorithm, suite, SHARED_LAYER_SIZE, key)));
    m_keys.shared.emplace_back(m_layers.front().get(), key_id);
}

void Context::add_shared_key(const bytes& key, const std::string& key_id, std::int32_t algorithm,
                             std::int32_t suite)
{
    // The text id must be exactly 16 characters; those characters become the id bytes.
    if (key_id.size() != SHARED_KEY_ID_CHARS)
        throw exception(ERR_KEY_ID);
    add_shared_key(bytes(key_id.begin(), key_id.end()), key, algorithm, suite);
}

void Context::add_shared_key_base64(const std::string& key_text, const std::string& key_id,
                                    std::int32_t algorithm, std::int32_t suite)
{
    // The decoded key is wiped whether adding it succeeds or throws.
    bytes key = decode_key_text(key_text);
    try {
        add_shared_key(key, key_id, algorithm, suite);
    } catch (...) {
        detail::wipe(key);
        throw;
    }
    detail::wipe(key);
}

void Context::add_rsa_signer(const RsaPrivateKey& key, const std::string& key_id,
                             std::int32_t hash_id)
{
    require_sender_keys_state();
    m_keys.signers.push_back(SignerKey(key, key_id, hash_id));
}

void Context::add_dsa_signer(const DsaPrivateKey& key, const std::string& key_id,
                             std::int32_t hash_id)
{
    require_sender_keys_state();
    m_keys.signers.push_back(SignerKey(key, key_id, hash_id));
}

std::pair<std::string, std::int32_t> Context::pending_key_request()
{
    // State 207 yields the last recipient's id with kind 1 and moves to 208. State 212 yields the
    // last signer's id with kind 2 and moves to 213.
    if (m_state == 207) {
        if (m_keys.recipients.empty())
            throw exception(ERR_NO_PENDING_RECIPIENT);
        m_state = 208;
        return {m_keys.recipients.back().key_id(), 1};
    }
    if (m_state == 212) {
        if (m_keys.signers.empty())
            throw exception(ERR_NO_PENDING_SIGNER);
        m_state = 213;
        return {m_keys.signers.back().key_id(), 2};
    }
    throw exception(ERR_KEY_REQUEST_STATE);
}

std::string Context::received_key_id()
{
    // Accepts 207 or the already advanced 208, so it can be called again after
    // pending_key_request; the bytes form accepts only 207.
    if (m_state != 207 && m_state != 208)
        throw exception(ERR_KEY_REQUEST_STATE);
    if (m_keys.shared.size() != 1)
        throw exception(ERR_NOT_ONE_SHARED_KEY);
    m_state = 208;
    const bytes& id = m_keys.shared.front().key_id();
    return std::string(id.begin(), id.end());
}

bytes Context::received_key_id_bytes()
{
    if (m_state != 207)
        throw exception(ERR_KEY_REQUEST_STATE);
    if (m_keys.shared.size() != 1)
        throw exception(ERR_NOT_ONE_SHARED_KEY);
    m_state = 208;
    return key_id(m_keys.shared.front());
}

RecipientKey& Context::recipient_awaiting_key(const std::string& key_id)
{
    // Only the last recipient can receive its private key, and only in state 208.
    if (m_state != 208)
        throw exception(ERR_KEY_STATE);
    if (m_keys.recipients.empty())
        throw exception(ERR_NO_RECIPIENT);
    if (m_keys.recipients.back().key_id() != key_id)
        throw exception(ERR_RECIPIENT_KEY_ID);
    return m_keys.recipients.back();
}

void Context::set_rsa_private_key(const RsaPrivateKey& key, const std::string& key_id)
{
    recipient_awaiting_key(key_id).set_rsa_private_key(key);
}

void Context::set_elgamal_private_key(const ElGamalPrivateKey& key, const std::string& key_id)
{
    recipient_awaiting_key(key_id).set_elgamal_private_key(key);
}

void Context::require_signer_awaiting_key() const
{
    if (m_state != 213)
        throw exception(ERR_KEY_STATE);
    if (m_keys.signers.empty())
        throw exception(ERR_NO_SIGNER);
}

SignerKey& Context::signer_awaiting_key(const std::string& key_id)
{
    require_signer_awaiting_key();
    SignerKey& signer = m_keys.signers.back();
    // An empty key id is not compared.
    if (!key_id.empty() && signer.key_id() != key_id)
        throw exception(ERR_SIGNER_KEY_ID);
    return signer;
}

void Context::set_rsa_verify_key(const RsaPublicKey& key, const std::string& key_id)
{
    signer_awaiting_key(key_id).set_rsa_verify_key(key);
}

void Context::set_dsa_verify_key(const DsaPublicKey& key, const std::string& key_id)
{
    signer_awaiting_key(key_id).set_dsa_verify_key(key);
}

int Context::expect_verify_key() const
{
    require_signer_awaiting_key();
    // The signer count, which is also the one-based position of the signer waiting for its key.
    return static_cast<int>(m_keys.signers.size());
}

void Context::set_shared_key(const bytes& key)
{
    // The received key serves as both layer keys. The old keys are wiped before they are replaced,
    // and the state moves to 205.
    if (m_state != 208)
        throw exception(ERR_KEY_STATE);
    if (m_layers.size() != 1)
        throw exception(ERR_NOT_ONE_LAYER);
    CipherLayer& layer = *m_layers.front();
    detail::wipe(layer.key());
    detail::wipe(layer.key2());
    layer.key() = key;
    layer.key2() = key;
    m_state = 205;
}

void Context::set_shared_key_checked(const bytes& key, const std::string& key_id)
{
    // received_key_id also requires state 207 or 208 and moves the state to 208 before the ids are
    // compared.
    if (received_key_id() != key_id)
        throw exception(ERR_KEY_ID);
    set_shared_key(key);
}

void Context::set_shared_key_base64(const std::string& key_text, const std::string& key_id)
{
    bytes key = decode_key_text(key_text);
    try {
        set_shared_key_checked(key, key_id);
    } catch (...) {
        detail::wipe(key);
        throw;
    }
    detail::wipe(key);
}

} // namespace orvcrypt
