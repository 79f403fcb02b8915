// Data packets and what every packet has: writers and readers.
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

const std::uint32_t DATA_HEADER_SIZE = 24;
const std::uint32_t RECEIVED_BIT = 0x20000000u;

} // namespace

// ---- Packet: the base and the data packets ---------------------------------

Packet::Packet(Context& context, std::uint32_t kind)
    : m_length(0), m_sequence(0), m_context(&context), m_kind(kind), m_input(nullptr),
      m_input_length(0), m_output(nullptr), m_capacity(0), m_begun(false)
{
    context.next_sequence(*this);
}

Packet::~Packet()
{
    detail::wipe(m_decoded);
}

bool Packet::is_receiving_kind() const
{
    return m_kind != KIND_FIRST_PACKET && (m_kind & RECEIVED_BIT) != 0;
}

bool Packet::is_sending_kind() const
{
    return m_kind != KIND_FIRST_PACKET && (m_kind & RECEIVED_BIT) == 0;
}

void Packet::ensure_room(std::uint32_t written, std::uint64_t needed) const
{
    if (written > m_capacity || needed > static_cast<std::uint64_t>(m_capacity - written))
        throw exception(ERR_OUTPUT_ROOM);
}

void Packet::zero_output()
{
    if (m_output != nullptr && m_capacity != 0)
        detail::wipe(m_output, m_capacity);
}

bool Packet::take_whole_packet(const std::uint8_t* input, std::uint32_t length, std::uint32_t total)
{
    if (!m_context->m_text_mode) {
        if (length < total)
            return false;
        m_input = input;
        m_input_length = length;
        return true;
    }
    const std::uint64_t text = base64_length64(total, true);
    if (length < text)
        return false;
    const std::uint8_t* p = input;
    std::uint32_t n = static_cast<std::uint32_t>(text);
    base64_decode_in_place(p, n, m_decoded);
    // A text that decodes to less than the header promised cannot be read
    // as that packet.
    if (n < total)
        throw exception(ERR_BASE64_DECODE);
    m_input = p;
    m_input_length = n;
    return true;
}

std::uint32_t Packet::output_size() const
{
    Context& c = *m_context;
    const std::uint32_t b = c.m_block_size;
    std::uint64_t total = DATA_HEADER_SIZE + 4ull + m_input_length
                          + padding_length(m_input_length + 4u, b);
    for (const auto& layer : c.m_layers) {
        const std::uint32_t mac = layer->mac_length();
        total += mac + padding_length(mac, b);
    }
    return to_u32_or(total, ERR_OUTPUT_ROOM);
}

std::uint32_t Packet::begin(const std::uint8_t* input, std::uint32_t length)
{
    Context& c = *m_context;
    // Data packets run on the layers of a finished first packet; before that
    // there is nothing to protect them with.
    if (!c.m_first_packet_done)
        throw exception(ERR_WRONG_STATE);
    if (is_sending_kind())
        c.m_state = 300;
    else if (is_receiving_kind())
        c.m_state = 400;

    if (c.m_state == 300) {
        orvcrypt_require(input != nullptr || length == 0);
        m_input = input;
        m_input_length = length;
        m_length = output_size();
        m_begun = true;
        c.m_state = 301;
        return c.m_text_mode ? to_u32_or(base64_length64(m_length, true), ERR_OUTPUT_ROOM) : m_length;
    }
    if (c.m_state == 400 || c.m_state == 401) {
        const std::uint32_t needed =
            c.m_text_mode ? base64_length(DATA_HEADER_SIZE, false) : DATA_HEADER_SIZE;
        if (length < needed)
            throw exception(ERR_HEADER_SHORT);
        c.parse_data_header(input, length, c.m_data_header);
        const DataHeader& h = c.m_data_header;
        if (!c.has_shared_key()) {
            if (h.sequence != m_sequence)
                throw exception(ERR_SEQUENCE);
            if (h.header_id != c.m_context_id)
                throw exception(ERR_FOREIGN_CONTEXT);
        }
        m_length = h.total;
        m_begun = true;
        c.m_state = take_whole_packet(input, length, h.total) ? 403 : 401;
        return h.total;
    }
    throw exception(ERR_WRONG_STATE);
}

std::uint32_t Packet::sequence() const
{
    const Context& c = *m_context;
    if (c.m_state == 400 || !is_receiving_kind() || !m_begun)
        throw exception(ERR_WRONG_STATE);
    return c.m_data_header.sequence;
}

std::uint32_t Packet::length() const
{
    if (!m_begun)
        throw exception(ERR_WRONG_STATE);
    return m_context->m_text_mode ? base64_length(m_length, true) : m_length;
}

bytes Packet::context_id() const
{
    const Context& c = *m_context;
    if (c.m_state == 400 || !is_receiving_kind() || !m_begun)
        throw exception(ERR_WRONG_STATE);
    return c.m_data_header.header_id;
}

int Packet::process(std::uint8_t* output, std::uint32_t capacity, std::uint32_t& written)
{
    orvcrypt_require(output != nullptr);
    m_output = output;
    m_capacity = capacity;
    switch (m_context->m_state) {
    case 301:
        return write_data(written);
    case 403:
        try {
            return read_data(written);
        } catch (...) {
            discard_plain_text();
            throw;
        }
    default:
        throw exception(ERR_WRONG_STATE);
    }
}

void Packet::discard_plain_text()
{
    if (m_output_holds_plain)
        zero_output();
    m_output_holds_plain = false;
}

int Packet::write_data(std::uint32_t& written)
{
    Context& c = *m_context;
    std::uint8_t* out = m_output;
    const std::uint32_t b = c.m_block_size;
    // Everything below fits once the whole packet does.
    ensure_room(0, m_length);

    std::uint32_t w = 0;
    detail::put_u32_le(out, m_length);
    detail::put_u32_le(out + 4, m_sequence);
    if (c.m_context_id.size() > m_capacity - 8)
        throw exception(ERR_OUTPUT_ROOM);
    std::memcpy(out + 8, c.m_context_id.data(), c.m_context_id.size());
    w = DATA_HEADER_SIZE;
    detail::put_u32_le(out + w, m_input_length);
    w += 4;
    ensure_room(w, m_input_length);
    if (m_input_length != 0)
        std::memcpy(out + w, m_input, m_input_length);
    w += m_input_length;
    const std::uint32_t pad = padding_length(m_input_length + 4, b);
    ensure_room(w, pad);
    w += write_random_padding(out + w, m_input_length + 4, b);
    c.m_state = 302;

    for (std::size_t i = c.m_layers.size(); i-- > 0;) {
        CipherLayer& layer = *c.m_layers[i];
        layer.make_suite();
        layer.start(out, DATA_HEADER_SIZE);
        layer.encrypt(out + DATA_HEADER_SIZE, m_capacity - DATA_HEADER_SIZE,
                      out + DATA_HEADER_SIZE, w - DATA_HEADER_SIZE);
        const std::uint32_t k = w;
        const std::uint32_t mac = layer.mac_length();
        ensure_room(w, static_cast<std::uint64_t>(mac) + padding_length(mac, b));
        w += layer.finish_mac(out + w, m_capacity - w);
        w += write_random_padding(out + w, mac, b);
        layer.final_encrypt(out + k, m_capacity - k, out + k, w - k);
    }
    c.m_state = 304;

    c.next_sequence(*this);
    if (c.m_text_mode)
        base64_encode_in_place(out, m_capacity, w);
    c.m_state = 300;
    written = w;
    return 1;
}

int Packet::read_data(std::uint32_t& written)
{
    Context& c = *m_context;
    const std::uint32_t total = m_length;
    const std::uint32_t b = c.m_block_size;
    if (m_input_length < total || total < DATA_HEADER_SIZE)
        throw exception(ERR_PAYLOAD_LENGTH);
    if (m_capacity < total)
        throw exception(ERR_OUTPUT_ROOM);

    std::uint32_t protected_length = total - DATA_HEADER_SIZE;
    std::uint32_t trailers = 0;
    m_output_holds_plain = true;
    for (std::size_t i = 0; i < c.m_layers.size(); ++i) {
        CipherLayer& layer = *c.m_layers[i];
        layer.make_suite();
        layer.start(m_input, DATA_HEADER_SIZE);
        const std::uint32_t mac = layer.mac_length();
        const std::uint32_t trailer = mac + padding_length(mac, b);
        if (protected_length <= trailer)
            throw exception(ERR_PAYLOAD_LENGTH);
        protected_length -= trailer;
        trailers += trailer;
        const std::uint8_t* source = i == 0 ? m_input : m_output;
        layer.decrypt(m_output + DATA_HEADER_SIZE, m_capacity - DATA_HEADER_SIZE,
                      source + DATA_HEADER_SIZE, protected_length);
        if (!mac_matches(layer, source + (total - trailers), trailer)) {
            zero_output();
            const bytes zero_id(16, 0);
            throw exception(c.m_data_header.header_id == zero_id ? ERR_MAC_ZERO_CONTEXT : ERR_MAC);
        }
    }
    if (protected_length < 4)
        throw exception(ERR_PAYLOAD_LENGTH);
    const std::uint32_t payload = detail::get_u32_le(m_output + DATA_HEADER_SIZE);
    if (payload > m_capacity || payload > protected_length - 4) {
        zero_output();
        throw exception(ERR_PAYLOAD_LENGTH);
    }
    std::memmove(m_output, m_output + DATA_HEADER_SIZE + 4, payload);
    written = payload;
    m_output_holds_plain = false;
    c.m_state = 405;

    c.next_sequence(*this);
    c.m_state = 400;
    return 1;
}

} // namespace orvcrypt
