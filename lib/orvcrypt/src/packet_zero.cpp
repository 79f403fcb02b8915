// First packets: the writer and the reader.
//
// The readers trust nothing in a packet: every length, count and offset is
// checked against the bytes that are really there (the packet's own length,
// and after decryption the end of the decrypted range) before it is used.
// A packet that lies about its lengths fails with 1006.
#include <orvcrypt/packet.h>
#include <orvcrypt/context.h>
#include <orvcrypt/exception.h>
#include <orvcrypt/packet_util.h>

#include "byte_order.h"
#include "packet_checks.h"

#include <cstring>

namespace orvcrypt {

namespace {

// The first header holds the u32 total length, the u32 sequence, the u16 version and the u16
// checksum, all little-endian.
const std::uint32_t FIRST_HEADER_SIZE = 12;
// The inner header holds a 2-byte type word, a 16-byte context id and a 4-byte tag.
const std::uint32_t INNER_HEADER_SIZE = 22;
const std::uint32_t SENDER_SLACK = 2024;

// Sums the 10 bytes in front of the checksum field, which are the length, sequence and version,
// and keeps the low 16 bits. The writer can compute it only after the real length is stored.
std::uint32_t checksum(const std::uint8_t* header)
{
    std::uint32_t sum = 0;
    for (int i = 0; i < 10; ++i)
        sum += header[i];
    return sum & 0xFFFF;
}

} // namespace

// ---- PacketZero: the first packet ------------------------------------------

PacketZero::PacketZero(Context& context) : Packet(context, KIND_FIRST_PACKET) {}

PacketZero::~PacketZero() = default;

// A sender in state 100 only records its input and returns the output size to allocate. A reader
// in state 200 or 201 validates the first header and returns the packet's total length. In both
// roles the bytes are processed later, by process.
std::uint32_t PacketZero::begin(const std::uint8_t* input, std::uint32_t length)
{
    Context& c = *m_context;
    if (c.m_role == ROLE_SENDER && c.m_state == 100) {
        orvcrypt_require(input != nullptr || length == 0);
        m_input = input;
        m_input_length = length;
        m_begun = true;
        c.m_state = 101;
        // For example, length 1000 gives a capacity of 3024. In text mode this becomes 4 * 1008 =
        // 4032 characters plus 2 * 63 = 126 line breaks, for 4158. A result beyond 32 bits throws
        // ERR_OUTPUT_ROOM.
        const std::uint64_t capacity = static_cast<std::uint64_t>(length) + SENDER_SLACK;
        return to_u32_or(c.m_text_mode ? base64_length64(capacity, true) : capacity, ERR_OUTPUT_ROOM);
    }
    if (c.m_role != ROLE_SENDER && (c.m_state == 200 || c.m_state == 201)) {
        // decoded is declared at this level so that header, which may point into it, stays valid
        // until the return.
        bytes decoded;
        const std::uint8_t* header = input;
        if (c.m_text_mode) {
            // Sixteen Base64 characters decode to at most 12 bytes, which is exactly the first
            // header. The check at 232 catches a shorter result caused by '=' padding.
            if (length < 16)
                throw exception(ERR_HEADER_SHORT);
            const std::uint8_t* p = input;
            std::uint32_t n = 16;
            base64_decode_in_place(p, n, decoded);
            if (n < FIRST_HEADER_SIZE)
                throw exception(ERR_HEADER_SHORT);
            header = p;
        } else {
            if (length < FIRST_HEADER_SIZE)
                throw exception(ERR_HEADER_SHORT);
            orvcrypt_require(input != nullptr);
        }
        const std::uint32_t total = detail::get_u32_le(header);
        const std::uint32_t sequence = detail::get_u32_le(header + 4);
        // The sequence is checked against m_sequence only when no shared key is set. Otherwise any
        // sequence is accepted and stored.
        if (!c.has_shared_key() && sequence != m_sequence)
            throw exception(ERR_SEQUENCE);
        if (detail::get_u16_le(header + 8) != c.m_version)
            throw exception(ERR_VERSION);
        if (detail::get_u16_le(header + 10) != checksum(header))
            throw exception(ERR_HEADER_CHECKSUM);
        m_header_sequence = sequence;
        m_length = total;
        m_begun = true;
        // Moves to 202 when take_whole_packet reports true, which lets process start. Otherwise it
        // stays in 201, where begin is accepted again.
        c.m_state = take_whole_packet(input, length, total) ? 202 : 201;
        return total;
    }
    throw exception(ERR_WRONG_STATE);
}

std::uint32_t PacketZero::sequence() const
{
    const Context& c = *m_context;
    // Valid only for a reader whose header has been parsed by begin.
    if (c.m_role == ROLE_SENDER || c.m_state == 200 || !m_begun)
        throw exception(ERR_WRONG_STATE);
    return m_header_sequence;
}

bytes PacketZero::context_id() const
{
    return m_context->m_context_id;
}

// A sender in state 101 builds the whole packet in one call. A reader resumes its state machine,
// which returns 0 while it waits for a key and 1 when done. Any reader failure calls
// discard_plain_text before rethrowing, so no partly decrypted bytes are left behind.
int PacketZero::process(std::uint8_t* output, std::uint32_t capacity, std::uint32_t& written)
{
    if (output == nullptr)
        throw exception(ERR_NO_OUTPUT);
    const Context& c = *m_context;
    if (c.m_role == ROLE_SENDER) {
        if (c.m_state != 101)
            throw exception(ERR_WRONG_STATE);
        m_output = output;
        m_capacity = capacity;
        return write(written);
    }
    if (c.m_state < 202 || c.m_state > 216)
        throw exception(ERR_WRONG_STATE);
    // The reader keeps its place in the output between the calls that
    // supply keys, so every call after the first must pass the same buffer.
    orvcrypt_require(c.m_state == 202 || (output == m_output && capacity == m_capacity));
    m_output = output;
    m_capacity = capacity;
    try {
        return read(written);
    } catch (...) {
        discard_plain_text();
        throw;
    }
}

std::uint32_t PacketZero::bytes_left(std::uint32_t limit) const
{
    // Clamps to 0 when m_offset is past limit, so the length checks never wrap around. For
    // example, offset 40 and limit 32 give 0, not a huge unsigned value.
    return m_offset <= limit ? limit - m_offset : 0;
}

// The writer lays out the first header, the key blocks (one shared block or one recipient block
// per layer), the inner header and the signer blocks, then the payload length, the payload and its
// padding. Each layer's key-block start and wrapped-key end are recorded in h and e. The layers
// then encrypt from the innermost outward, each appending its MAC trailer.
int PacketZero::write(std::uint32_t& written)
{
    Context& c = *m_context;
    std::uint8_t* out = m_output;
    if (c.m_layers.empty())
        throw exception(ERR_NO_LAYER);
    // Every recipient and signer except the last is marked as followed by another. The reader uses
    // these flags at 585 and 646 to decide whether another block comes.
    for (auto& r : c.m_keys.recipients)
        r.set_more_follows(true);
    if (!c.m_keys.recipients.empty())
        c.m_keys.recipients.back().set_more_follows(false);
    for (auto& s : c.m_keys.signers)
        s.set_more_follows(true);
    if (!c.m_keys.signers.empty())
        c.m_keys.signers.back().set_more_follows(false);
    c.m_state = 102;

    std::uint32_t w = 0;
    ensure_room(w, FIRST_HEADER_SIZE);
    // The length and checksum start as 0 and are filled in at 406 and 407, once the total is
    // known.
    detail::put_u32_le(out, 0);
    detail::put_u32_le(out + 4, m_sequence);
    detail::put_u16_le(out + 8, c.m_version);
    detail::put_u16_le(out + 10, 0);
    w = FIRST_HEADER_SIZE;

    const std::size_t layer_count = c.m_layers.size();
    std::vector<std::uint32_t> h(layer_count + 1, 0), e(layer_count, 0);
    if (c.has_shared_key()) {
        c.m_state = 103;
        h[0] = w;
        // With a shared key only layer 0 gets a block, padded so the absolute offset reaches a
        // multiple of 4.
        w += c.m_keys.shared.front().write_block(out + w, m_capacity - w);
        e[0] = w;
        ensure_room(w, padding_length(w, 4));
        w += write_random_padding(out + w, w, 4);
    } else {
        c.m_state = 104;
        // Recipients are paired with layers by index, and the loop stops at the shorter of the two
        // lists.
        for (std::size_t i = 0; i < c.m_keys.recipients.size() && i < layer_count; ++i) {
            RecipientKey& r = c.m_keys.recipients[i];
            CipherLayer& layer = *c.m_layers[i];
            h[i] = w;
            ensure_room(w, KEY_BLOCK_SIZE);
            w += r.write_block(out + w, m_capacity - w);
            BigInteger key_integer;
            layer.key_integer(key_integer);
            ensure_room(w, r.wrapped_size());
            w += r.wrap_key(key_integer, out + w, m_capacity - w);
            e[i] = w;
            // The first recipient pads the absolute offset to 4. Later recipients pad the size of
            // their own block plus wrapped key to the cipher block size. open_recipient_layer
            // mirrors this at 494–495.
            const std::uint32_t pad = i == 0 ? padding_length(w, 4)
                                             : padding_length(KEY_BLOCK_SIZE + r.wrapped_size(),
                                                              layer.block_size());
            ensure_room(w, pad);
            w += i == 0 ? write_random_padding(out + w, w, 4)
                        : write_random_padding(out + w, KEY_BLOCK_SIZE + r.wrapped_size(),
                                               layer.block_size());
        }
        c.m_state = 105;
    }
    c.m_state = 106;

    const std::uint32_t s = w;
    ensure_room(w, INNER_HEADER_SIZE);
    // The reader reads these two bytes as a big-endian word, for example 0x8002. It takes the high
    // bit as the signer flag and requires the low 15 bits to equal 2.
    out[w++] = c.m_keys.signers.empty() ? 0x00 : 0x80;
    out[w++] = 0x02;
    // Copies exactly 16 bytes, so m_context_id must hold at least 16.
    std::memcpy(out + w, c.m_context_id.data(), 16);
    w += 16;
    detail::put_u32_le(out + w, c.m_tag);
    w += 4;
    // All layers must share the first layer's block size, which every padding step below uses.
    const std::uint32_t b = c.m_layers.front()->block_size();
    for (std::size_t i = 1; i < layer_count; ++i)
        if (c.m_layers[i]->block_size() != b)
            throw exception(ERR_LAYERS_DO_NOT_FIT);
    c.m_block_size = b;
    c.m_state = 107;

    std::vector<std::uint32_t> signer_start(c.m_keys.signers.size());
    if (c.m_keys.signers.empty()) {
        // Without signers, the inner header alone is padded. With b = 16, for example, 22 bytes
        // get 10 bytes of padding.
        ensure_room(w, padding_length(INNER_HEADER_SIZE, b));
        w += write_random_padding(out + w, INNER_HEADER_SIZE, b);
    } else {
        for (std::size_t j = 0; j < c.m_keys.signers.size(); ++j) {
            SignerKey& signer = c.m_keys.signers[j];
            signer_start[j] = w;
            ensure_room(w, KEY_BLOCK_SIZE);
            w += signer.write_block(out + w, m_capacity - w);
            const std::uint32_t size = signer.signature_size();
            ensure_room(w, size);
            // The signature area is zeroed here and filled at 412, once the length and checksum in
            // the header are final.
            std::memset(out + w, 0, size);
            w += size;
            // The first signer's padding also counts the inner header, so the inner header, the
            // first block and its signature together reach a multiple of b. The reader repeats
            // this at 641.
            const std::uint32_t padded = KEY_BLOCK_SIZE + size + (j == 0 ? INNER_HEADER_SIZE : 0);
            ensure_room(w, padding_length(padded, b));
            w += write_random_padding(out + w, padded, b);
        }
    }
    c.m_state = 108;

    // The whole packet must fit before anything is written behind the
    // blocks: the payload, its padding and every layer's MAC.
    std::uint64_t total = static_cast<std::uint64_t>(w) + 4 + m_input_length
                          + padding_length(m_input_length + 4, b);
    for (const auto& layer : c.m_layers) {
        const std::uint32_t mac = layer->mac_length();
        // For example, with w = 100, 10 input bytes, b = 16 and one 32-byte MAC, the total is 100
        // + 4 + 10 + 2 + 32 + 0 = 148.
        total += mac + padding_length(mac, b);
    }
    ensure_room(0, total);
    m_length = static_cast<std::uint32_t>(total);
    detail::put_u32_le(out, m_length);
    detail::put_u16_le(out + 10, checksum(out));
    c.m_state = 109;

    // Signer j signs every byte from the packet start to the end of its own key block. This range
    // includes the signatures of the signers before it, so the signing must go in order.
    for (std::size_t j = 0; j < c.m_keys.signers.size(); ++j) {
        const std::uint32_t end = signer_start[j] + KEY_BLOCK_SIZE;
        c.m_keys.signers[j].sign(out, end, out + end, m_capacity - end);
    }
    c.m_state = 110;

    detail::put_u32_le(out + w, m_input_length);
    w += 4;
    if (m_input_length != 0)
        std::memcpy(out + w, m_input, m_input_length);
    w += m_input_length;
    w += write_random_padding(out + w, m_input_length + 4, b);
    // Layers run from the last to the first. Each one encrypts from the start of the next layer's
    // key block, or from the inner header for the last layer, up to w. Outer layers therefore
    // cover inner key blocks and their MAC trailers.
    for (std::size_t i = layer_count; i-- > 0;) {
        CipherLayer& layer = *c.m_layers[i];
        layer.start(out, e[i]);
        const std::uint32_t from = i == layer_count - 1 ? s : h[i + 1];
        layer.encrypt(out + from, m_capacity - from, out + from, w - from);
        const std::uint32_t k = w;
        const std::uint32_t mac = layer.mac_length();
        w += layer.finish_mac(out + w, m_capacity - w);
        w += write_random_padding(out + w, mac, b);
        // Only the MAC and its padding go through final_encrypt. mac_matches reverses this with
        // final_decrypt.
        layer.final_encrypt(out + k, m_capacity - k, out + k, w - k);
    }
    c.m_state = 111;

    // Text mode encodes the finished binary packet in place. begin already sized the buffer with
    // base64_length64.
    if (c.m_text_mode)
        base64_encode_in_place(out, m_capacity, w);
    c.m_state = 300;
    c.m_first_packet_done = true;
    written = w;
    return 1;
}

void PacketZero::fail_mac()
{
    // The output is zeroed before ERR_MAC is thrown, so data from a layer that fails
    // authentication does not stay in the output.
    zero_output();
    throw exception(ERR_MAC);
}

// Copies the clear prefix (the header and the shared key block) and its padding to the output. It
// then decrypts everything up to the MAC trailer from the input into the output and points m_data
// at the output for later parsing. Finally it checks the MAC against the trailer, which is still
// in the input.
void PacketZero::open_shared_layer()
{
    Context& c = *m_context;
    CipherLayer& layer = *c.m_layers.front();
    layer.make_suite();
    layer.start(m_data, m_offset);
    std::memcpy(m_output, m_data, m_offset);
    const std::uint32_t pad = padding_length(m_offset, 4);
    if (bytes_left(m_total) < pad)
        throw exception(ERR_PAYLOAD_LENGTH);
    m_offset += copy_padding(m_output + m_offset, m_data + m_offset, m_offset, 4);
    c.m_block_size = layer.block_size();
    const std::uint32_t mac = layer.mac_length();
    const std::uint32_t trailer = mac + padding_length(mac, c.m_block_size);
    // At least one protected byte must remain in front of the trailer.
    if (bytes_left(m_total) <= trailer)
        throw exception(ERR_PAYLOAD_LENGTH);
    const std::uint32_t protected_length = m_total - m_offset - trailer;
    m_output_holds_plain = true;
    layer.decrypt(m_output + m_offset, m_capacity - m_offset, m_data + m_offset, protected_length);
    const std::uint8_t* input = m_data;
    m_data = m_output;
    m_mac_end -= trailer;
    if (!mac_matches(layer, input + m_mac_end, trailer))
        fail_mac();
}

// Unwraps the key that follows recipient k's block into layer k. It then decrypts the rest of the
// range up to m_mac_end, minus this layer's trailer, and shrinks m_mac_end by that trailer. For k
// = 0 the ciphertext and trailer come from m_input. For inner layers they are already in the
// output, so decryption works in place.
void PacketZero::open_recipient_layer()
{
    Context& c = *m_context;
    const std::uint32_t k = m_recipient_index;
    RecipientKey& recipient = c.m_keys.recipients[k];
    CipherLayer& layer = *c.m_layers[k];
    const std::uint32_t wrapped = recipient.wrapped_size();
    if (bytes_left(m_mac_end) < wrapped)
        throw exception(ERR_PAYLOAD_LENGTH);
    BigInteger key_integer;
    m_offset += recipient.unwrap_key(key_integer, m_data + m_offset, bytes_left(m_mac_end));
    layer.parse(key_integer);
    // The first opened layer fixes the block size, and later layers must match it.
    if (c.m_block_size == 0)
        c.m_block_size = layer.block_size();
    else if (layer.block_size() != c.m_block_size)
        throw exception(ERR_LAYERS_DO_NOT_FIT);
    const std::uint32_t b = c.m_block_size;
    layer.make_suite();
    layer.start(m_data, m_offset);
    const std::uint32_t pad_n = k == 0 ? m_offset : KEY_BLOCK_SIZE + wrapped;
    const std::uint32_t pad_b = k == 0 ? 4 : b;
    if (bytes_left(m_mac_end) < padding_length(pad_n, pad_b))
        throw exception(ERR_PAYLOAD_LENGTH);
    m_offset += copy_padding(m_output + m_offset, m_data + m_offset, pad_n, pad_b);
    const std::uint32_t mac = layer.mac_length();
    const std::uint32_t trailer = mac + padding_length(mac, b);
    if (bytes_left(m_mac_end) <= trailer)
        throw exception(ERR_PAYLOAD_LENGTH);
    const std::uint32_t protected_length = m_mac_end - m_offset - trailer;
    m_output_holds_plain = true;
    layer.decrypt(m_output + m_offset, m_capacity - m_offset, m_data + m_offset, protected_length);
    // Inner trailers were decrypted by the outer layer, so they are read from the output.
    const std::uint8_t* source = k == 0 ? m_input : m_output;
    m_data = m_output;
    m_mac_end -= trailer;
    if (!mac_matches(layer, source + m_mac_end, trailer))
        fail_mac();
}

// A state machine that loops while each state hands off to the next. It returns 0 at 207 and 212,
// where the caller must supply a key, and 1 after the payload is out. States 205, 208, 213 and 214
// are entered from outside this loop.
int PacketZero::read(std::uint32_t& written)
{
    Context& c = *m_context;
    for (;;) {
        switch (c.m_state) {
        case 202:
            m_recipient_index = 0;
            m_signer_index = 0;
            m_offset = FIRST_HEADER_SIZE;
            m_data = m_input;
            m_total = m_length;
            m_mac_end = m_total;
            // The held input must cover the packet's full stated length.
            if (m_input_length < m_total)
                throw exception(ERR_PAYLOAD_LENGTH);
            // The reader writes up to the packet's length into the output.
            if (m_capacity < m_total)
                throw exception(ERR_OUTPUT_ROOM);
            c.m_state = 203;
            break;
        case 203: {
            if (bytes_left(m_total) < 2)
                throw exception(ERR_PAYLOAD_LENGTH);
            // The block type is read big-endian with the flag bit masked off. Type 1 is a
            // recipient block and type 4 is a shared key block, and anything else is rejected.
            const std::uint32_t type = detail::get_u16_be(m_data + m_offset) & 0x7FFF;
            if (type == 1)
                c.m_state = 206;
            else if (type == 4)
                c.m_state = 204;
            else
                throw exception(ERR_FIRST_BLOCK_TYPE);
            break;
        }
        case 204: {
            c.m_layers.push_back(CipherLayer::for_reader());
            // The shared key is bound to the first, and only, layer.
            c.m_keys.shared.emplace_back(c.m_layers.front().get());
            m_offset += c.m_keys.shared.back().parse_block(m_data + m_offset, bytes_left(m_total));
            c.m_state = 207;
            return 0;
        }
        case 205:
            open_shared_layer();
            c.m_state = 210;
            break;
        case 206: {
            if (bytes_left(m_mac_end) == 0)
                throw exception(ERR_PAYLOAD_LENGTH);
            c.m_keys.recipients.emplace_back();
            c.m_layers.push_back(CipherLayer::for_reader());
            RecipientKey& recipient = c.m_keys.recipients.back();
            m_offset += recipient.parse_block(m_data + m_offset, bytes_left(m_mac_end));
            // For the first recipient, the outermost layer leaves everything up to the end of the
            // wrapped key in clear, so that prefix is copied to the output now. It is checked in
            // 64 bits against the packet and the output; for example, offset 60 with a 256-byte
            // wrapped key needs 316 bytes.
            if (m_recipient_index == 0) {
                const std::uint64_t prefix =
                    static_cast<std::uint64_t>(m_offset) + recipient.wrapped_size();
                if (prefix > m_total)
                    throw exception(ERR_PAYLOAD_LENGTH);
                if (prefix > m_capacity)
                    throw exception(ERR_OUTPUT_ROOM);
                std::memcpy(m_output, m_data, static_cast<std::size_t>(prefix));
            }
            c.m_state = 207;
            return 0;
        }
        case 207:
            return 0;
        case 208:
            // A shared key is supplied through set_shared_key, which moves on
            // to 205; until then the reader keeps waiting.
            if (c.has_shared_key())
                return 0;
            c.m_state = 209;
            break;
        case 209:
            open_recipient_layer();
            if (c.m_keys.recipients[m_recipient_index].more_follows()) {
                ++m_recipient_index;
                c.m_state = 206;
            } else {
                c.m_state = 210;
            }
            break;
        case 210: {
            // The 22 bytes cover the type word, the context id and the tag, which together advance
            // m_offset by 2 + 20.
            if (bytes_left(m_mac_end) < INNER_HEADER_SIZE)
                throw exception(ERR_PAYLOAD_LENGTH);
            const std::uint32_t word = detail::get_u16_be(m_data + m_offset);
            m_offset += 2;
            m_signer_flag = (word & 0x8000) ? 1 : 0;
            if ((word & 0x7FFF) != 2)
                throw exception(ERR_BLOCK_NOT_TYPE_2);
            // The context id and tag from the packet replace the context's own values.
            c.m_context_id.assign(m_data + m_offset, m_data + m_offset + 16);
            c.m_tag = detail::get_u32_le(m_data + m_offset + 16);
            m_offset += 20;
            c.m_state = m_signer_flag ? 211 : 215;
            break;
        }
        case 211: {
            // At most three signer blocks are read, and a fourth throws.
            if (c.m_keys.signers.size() >= 3)
                throw exception(ERR_TOO_MANY_SIGNERS);
            if (bytes_left(m_mac_end) == 0)
                throw exception(ERR_PAYLOAD_LENGTH);
            c.m_keys.signers.emplace_back();
            m_offset += c.m_keys.signers.back().parse_block(m_data + m_offset, bytes_left(m_mac_end));
            c.m_state = 212;
            return 0;
        }
        case 212:
            return 0;
        case 213:
        case 214: {
            SignerKey& signer = c.m_keys.signers.back();
            const std::uint32_t size = signer.signature_size();
            if (bytes_left(m_mac_end) < size || m_offset == 0)
                throw exception(ERR_PAYLOAD_LENGTH);
            std::pair<bool, std::uint32_t> result(false, size);
            // With tolerate_bad set, a failed or throwing verification counts as unverified, and
            // reading skips signature_size bytes. Otherwise the output is zeroed and
            // ERR_BAD_SIGNATURE is thrown.
            if (c.m_signatures.tolerate_bad) {
                try {
                    result = signer.verify(m_data, m_offset, m_data + m_offset, bytes_left(m_mac_end));
                } catch (...) {
                    result = std::make_pair(false, size);
                }
            } else {
                result = signer.verify(m_data, m_offset, m_data + m_offset, bytes_left(m_mac_end));
                if (!result.first) {
                    zero_output();
                    throw exception(ERR_BAD_SIGNATURE);
                }
            }
            m_offset += result.second;
            const bool first = m_signer_index == 0;
            // The overall result is the AND of every signer's result, and the first signer resets
            // it.
            c.m_signatures.verified = first ? result.first : (result.first && c.m_signatures.verified);
            const std::uint32_t padded = KEY_BLOCK_SIZE + size + (first ? INNER_HEADER_SIZE : 0);
            const std::uint32_t pad = padding_length(padded, c.m_block_size);
            if (bytes_left(m_mac_end) < pad)
                throw exception(ERR_PAYLOAD_LENGTH);
            m_offset += pad;
            if (signer.more_follows()) {
                ++m_signer_index;
                c.m_state = 211;
            } else {
                c.m_state = 215;
            }
            break;
        }
        case 215: {
            if (c.m_keys.signers.empty()) {
                // Mirrors the writer's padding of a signer-less inner header at 377.
                const std::uint32_t pad = padding_length(INNER_HEADER_SIZE, c.m_block_size);
                if (bytes_left(m_mac_end) < pad)
                    throw exception(ERR_PAYLOAD_LENGTH);
                m_offset += pad;
            }
            if (bytes_left(m_mac_end) < 4)
                throw exception(ERR_PAYLOAD_LENGTH);
            const std::uint32_t payload = detail::get_u32_le(m_data + m_offset);
            m_offset += 4;
            // The payload must lie inside the decrypted range, before the
            // innermost layer's MAC.
            if (payload > m_capacity || payload > bytes_left(m_mac_end)) {
                zero_output();
                throw exception(ERR_PAYLOAD_LENGTH);
            }
            // memmove is needed because the payload already sits in the output, since m_data is
            // m_output after any layer is opened. Moving it to the start overlaps.
            std::memmove(m_output, m_data + m_offset, payload);
            written = payload;
            m_payload_length = payload;
            c.m_state = 216;
            break;
        }
        case 216:
            // written was set at 672 during this same call.
            c.m_state = 400;
            c.m_first_packet_done = true;
            return 1;
        default:
            throw exception(ERR_WRONG_STATE);
        }
    }
}

} // namespace orvcrypt
