// Identifier octets, length octets, the encoder framing and the tagging steps.
//
// Nothing here consumes input when it raises: each reader works on a local
// position and moves the caller's position only after a complete item.
#include <afc/ber.h>

#include "base128.h"

#include <algorithm>
#include <limits>

namespace afc {

// ---- identifier octets ---------------------------------------------------

void tag::encode(byte_vector& out) const
{
    if (tag_class < 0 || tag_class > 3)
        throw exception(ERR_TAG_CLASS_RANGE);
    if (constructed < 0 || constructed > 1)
        throw exception(ERR_TAG_CONSTRUCTED_RANGE);
    const std::uint8_t first =
        static_cast<std::uint8_t>((tag_class << 6) | (constructed << 5));
    if (number <= 30) {
        out.push_back(static_cast<std::uint8_t>(first | number));
        return;
    }
    out.push_back(static_cast<std::uint8_t>(first | 0x1F));
    append_base128(out, number);
}

void tag::decode(octet_reader& in) const
{
    if (in.at_end())
        throw exception(ERR_SHORT_INPUT);
    const std::uint8_t first = in.peek();
    if (((first >> 6) & 0x03) != tag_class)
        throw exception(ERR_TAG_CLASS);
    if (((first >> 5) & 0x01) != constructed)
        throw exception(ERR_TAG_CONSTRUCTED);
    const unsigned int low = first & 0x1F;
    if (low != 0x1F) {
        if (low != number)
            throw exception(ERR_TAG_NUMBER);
        in.skip(1);
        return;
    }
    // High tag number: base-128 groups up to the first with bit 8 clear.
    std::uint32_t value = 0;
    std::size_t used = 1;
    for (;;) {
        if (used >= in.remaining())
            throw exception(ERR_SHORT_INPUT);
        if (used > 4)
            throw exception(ERR_TAG_TOO_LONG);
        const std::uint8_t octet = in.peek(used++);
        value = (value << 7) | (octet & 0x7F);
        if ((octet & 0x80) == 0)
            break;
    }
    if (value != number)
        throw exception(ERR_TAG_NUMBER);
    in.skip(used);
}

// ---- length octets -------------------------------------------------------

void length::encode(byte_vector& out) const
{
    if (!definite) {
        out.push_back(0x80);
        return;
    }
    if (value <= 127) {
        out.push_back(static_cast<std::uint8_t>(value));
        return;
    }
    int count = 0;
    for (std::uint32_t v = value; v != 0; v >>= 8)
        ++count;
    out.push_back(static_cast<std::uint8_t>(0x80 | count));
    for (int i = count - 1; i >= 0; --i)
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

void length::decode(octet_reader& in)
{
    if (in.at_end())
        throw exception(ERR_SHORT_INPUT);
    const std::uint8_t first = in.peek();
    if (first == 0x80) {
        definite = 0;
        value = 0;
        in.skip(1);
        return;
    }
    if (first < 0x80) {
        definite = 1;
        value = first;
        in.skip(1);
        return;
    }
    if (first == 0xFF)
        throw exception(ERR_LENGTH_RESERVED);
    const std::size_t count = first & 0x7F;
    if (count > 4)
        throw exception(ERR_LENGTH_TOO_LONG);
    if (in.remaining() < count + 1)
        throw exception(ERR_SHORT_INPUT);
    std::uint32_t v = 0;
    for (std::size_t i = 1; i <= count; ++i)
        v = (v << 8) | in.peek(i);
    definite = 1;
    value = v;
    in.skip(count + 1);
}

length length::of(std::size_t n)
{
    if (n > std::numeric_limits<std::uint32_t>::max())
        throw exception(ERR_LENGTH_TOO_LONG);
    return length(static_cast<std::uint32_t>(n));
}

// ---- serialisation -------------------------------------------------------

void iserialize::decode(byte_vector& in)
{
    octet_reader reader(in);
    decode(reader);
    in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(reader.position()));
}

// ---- values: base behaviour ----------------------------------------------

void iinterface::assign(const iinterface& other)
{
    content_ = other.content();
}

void iinterface::set_selector(const iinterface&)
{
    throw exception(ERR_NO_SELECTOR_TYPE);
}

const iinterface& iinterface::selector() const
{
    throw exception(ERR_NO_SELECTOR_TYPE);
}

bool iinterface::equals(const iinterface& other) const
{
    return class_id() == other.class_id() && content() == other.content();
}

// ---- encoder framing -----------------------------------------------------

iencoder::iencoder(iinterface* value, const tag& universal) : value_(value)
{
    // The universal tag and, for a schema member, its EXPLICIT wrapper.
    tags_.reserve(2);
    tags_.push_back(universal);
}

std::size_t iencoder::decode_universal_header(octet_reader& in) const
{
    tags_[0].decode(in);
    length len;
    len.decode(in);
    if (len.value > in.remaining())
        throw exception(ERR_SHORT_INPUT);
    return len.value;
}

void iencoder::encode(byte_vector& out)
{
    const bool untagged = value_->class_id() == CLASS_UNTAGGED;
    if (!untagged && default_flag_ && value_->content() == value_->default_content())
        return;
    octets_.clear();
    try {
        encode_content(octets_);
    } catch (const exception& e) {
        if (e.code() != ERR_EMPTY_SEQUENCE_OF)
            throw;
        if (optional_flag_)
            return;
    }
    if (!untagged) {
        for (std::size_t i = 1; i < tags_.size(); ++i) {
            byte_vector header;
            tags_[i].encode(header);
            length::of(octets_.size()).encode(header);
            octets_.insert(octets_.begin(), header.begin(), header.end());
        }
    }
    out.insert(out.end(), octets_.begin(), octets_.end());
}

void iencoder::decode(octet_reader& in)
{
    const std::size_t start = in.position();
    octets_.clear();
    try {
        if (value_->class_id() != CLASS_UNTAGGED) {
            for (std::size_t i = tags_.size(); i-- > 1;) {
                tags_[i].decode(in);
                length outer;
                outer.decode(in);
                // The wrapper's length is not otherwise used, but it may not
                // announce more octets than the input holds.
                if (outer.value > in.remaining())
                    throw exception(ERR_SHORT_INPUT);
            }
        }
        decode_content(in);
    } catch (const exception& e) {
        const int code = e.code();
        const bool absent = code == ERR_SHORT_INPUT || code == ERR_TAG_CLASS ||
                            code == ERR_TAG_CONSTRUCTED || code == ERR_TAG_NUMBER;
        if (!absent)
            throw;
        if (optional_flag_ || default_flag_)
            return;
        throw exception(ERR_MISSING_MEMBER);
    }
    if (keeps_decoded_octets()) {
        const auto& data = in.data();
        octets_.assign(data.begin() + static_cast<std::ptrdiff_t>(start),
                       data.begin() + static_cast<std::ptrdiff_t>(in.position()));
    }
}

// ---- tagging and OPTIONAL steps ------------------------------------------

void apply_context_tag(iencoder& encoder, const tagging_policy& policy)
{
    if (!policy.valid)
        throw exception(policy.second ? ERR_POLICY_INVALID_ALT : ERR_POLICY_INVALID);
    auto& tags = encoder.tags();
    if (!policy.implicit) {
        tags.emplace_back(policy.tag_class, 1, policy.number, 1);
    } else if (!tags.empty()) {
        tags.back().tag_class = policy.tag_class;
        tags.back().number = policy.number;
        tags.back().explicit_marker = 0;
    } else {
        tags.emplace_back(policy.tag_class, 0, policy.number, 0);
    }
}

tagging_policy optional_policy::tag() const
{
    throw exception(ERR_POLICY_NO_TAG);
}

const iinterface& optional_policy::default_value() const
{
    throw exception(ERR_POLICY_NO_DEFAULT);
}

void apply_optional(iencoder& encoder)
{
    encoder.set_optional_flag(1);
}

} // namespace afc
