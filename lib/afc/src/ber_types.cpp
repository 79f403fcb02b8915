// Content encoding and decoding of the value types, their comparison and
// assignment, and the INTEGER and OBJECT IDENTIFIER conversions.
#include <afc/ber.h>

#include "base128.h"

#include <cipherpp/biginteger.h>

#include <limits>
#include <typeinfo>

namespace afc {
namespace {

const tag integer_tag(0, 0, 2);
const tag object_identifier_tag(0, 0, 6);
const tag bit_string_tag(0, 0, 3);
const tag sequence_tag(0, 1, 16);

// Identifier, length and content octets of one item.
void encode_item(const tag& t, const byte_vector& content, byte_vector& out)
{
    t.encode(out);
    length::of(content.size()).encode(out);
    out.insert(out.end(), content.begin(), content.end());
}

// Takes n octets (already checked against the input) as a new content.
byte_vector take_octets(octet_reader& in, std::size_t n)
{
    byte_vector result(in.current(), in.current() + n);
    in.skip(n);
    return result;
}

byte_vector arcs_to_content(const std::vector<std::uint32_t>& arcs)
{
    if (arcs.size() < 3)
        throw exception(ERR_OID_ARCS);
    byte_vector content;
    append_base128(content, std::uint64_t(arcs[0]) * 40 + arcs[1]);
    for (std::size_t i = 2; i < arcs.size(); ++i)
        append_base128(content, arcs[i]);
    return content;
}

std::uint32_t checked_arc(std::uint64_t value)
{
    if (value > std::numeric_limits<std::uint32_t>::max())
        throw exception(ERR_OID_ARCS);
    return static_cast<std::uint32_t>(value);
}

std::vector<std::uint32_t> content_to_arcs(const byte_vector& content)
{
    std::size_t pos = 0;
    std::uint64_t first = 0;
    for (;;) {
        if (pos >= content.size())
            throw exception(ERR_SHORT_INPUT);
        const std::uint8_t octet = content[pos++];
        if (first > (std::numeric_limits<std::uint64_t>::max() >> 7))
            throw exception(ERR_OID_ARCS);
        first = (first << 7) | (octet & 0x7F);
        if ((octet & 0x80) == 0)
            break;
    }
    if (pos >= content.size())
        throw exception(ERR_SHORT_INPUT);
    std::vector<std::uint32_t> arcs;
    if (first < 40) {
        arcs = {0, checked_arc(first)};
    } else if (first < 80) {
        arcs = {1, checked_arc(first - 40)};
    } else {
        arcs = {2, checked_arc(first - 80)};
    }
    std::uint64_t value = 0;
    bool partial = false;
    while (pos < content.size()) {
        const std::uint8_t octet = content[pos++];
        value = (value << 7) | (octet & 0x7F);
        if (value > std::numeric_limits<std::uint32_t>::max())
            throw exception(ERR_OID_ARCS);
        partial = (octet & 0x80) != 0;
        if (!partial) {
            arcs.push_back(static_cast<std::uint32_t>(value));
            value = 0;
        }
    }
    // A subidentifier cut off at the end is dropped when nothing of it is
    // set, and is an error otherwise.
    if (partial && value != 0)
        throw exception(ERR_SHORT_INPUT);
    return arcs;
}

} // namespace

// ---- INTEGER -------------------------------------------------------------

iinteger::iinteger()
{
    content_ = {0x00};
}

const byte_vector& iinteger::default_content() const
{
    // The same for every INTEGER: one copy instead of one per value.
    static const byte_vector zero{0x00};
    return zero;
}

iinteger_encoder::iinteger_encoder(iinteger* value) : iencoder(value, integer_tag) {}

void iinteger_encoder::encode_content(byte_vector& out)
{
    encode_item(tags_[0], value_->content(), out);
}

void iinteger_encoder::decode_content(octet_reader& in)
{
    const std::size_t n = decode_universal_header(in);
    value_->set_content(take_octets(in, n));
}

int to_int(const iinteger& value)
{
    const byte_vector& c = value.content();
    if (c.size() > 5)
        throw exception(ERR_INTEGER_TOO_LONG);
    if (c.empty())
        return 0;
    if (c[0] >= 0x80 && c.size() <= 4) {
        // Two's complement: sign-extend from the first octet.
        std::int64_t v = -1;
        for (std::uint8_t octet : c)
            v = v * 256 + octet;
        return static_cast<int>(v);
    }
    const std::uint8_t* p = c.data();
    std::size_t n = c.size();
    if (n >= 2 && p[0] == 0x00) {
        ++p;
        --n;
    }
    BigInteger number;
    number.setFromBigEndian(p, static_cast<std::uint32_t>(n), false);
    return number.toLong();
}

void set_int(iinteger& value, int v)
{
    // Minimal two's complement, most significant octet first.
    byte_vector c;
    std::int64_t x = v;
    for (;;) {
        c.insert(c.begin(), static_cast<std::uint8_t>(x & 0xFF));
        const bool sign = (c.front() & 0x80) != 0;
        x >>= 8; // arithmetic shift: gcc and clang define it for negatives
        if ((x == 0 && !sign) || (x == -1 && sign))
            break;
    }
    value.set_content(c);
}

// ---- OBJECT IDENTIFIER ---------------------------------------------------

iobject_identifier_encoder::iobject_identifier_encoder(iobject_identifier* value)
    : iencoder(value, object_identifier_tag)
{
}

void iobject_identifier_encoder::encode_content(byte_vector& out)
{
    encode_item(tags_[0], value_->content(), out);
}

void iobject_identifier_encoder::decode_content(octet_reader& in)
{
    const std::size_t n = decode_universal_header(in);
    value_->set_content(take_octets(in, n));
}

asn1_object_identifier::asn1_object_identifier(const std::vector<std::uint32_t>& arcs)
    : encoder_(this)
{
    content_ = arcs_to_content(arcs);
    default_content_ = content_;
}

asn1_object_identifier::asn1_object_identifier(const iobject_identifier& base, std::uint32_t arc)
    : encoder_(this)
{
    auto arcs = content_to_arcs(base.content());
    arcs.push_back(arc);
    content_ = arcs_to_content(arcs);
    default_content_ = content_;
}

asn1_object_identifier::asn1_object_identifier(const iobject_identifier& base, std::uint32_t arc1,
                                               std::uint32_t arc2)
    : encoder_(this)
{
    auto arcs = content_to_arcs(base.content());
    arcs.push_back(arc1);
    arcs.push_back(arc2);
    content_ = arcs_to_content(arcs);
    default_content_ = content_;
}

std::vector<std::uint32_t> asn1_object_identifier::arcs() const
{
    return content_to_arcs(content_);
}

// ---- BIT STRING ----------------------------------------------------------

// A content below this size is copied even from a shared buffer: paths and
// digests are small, and only large contents are worth the shared buffer.
constexpr std::size_t SHARE_FROM_SIZE = 4096;

ibit_string::ibit_string(const ibit_string& other)
    : iinterface(other), unused_bits_(other.unused_bits_), shared_(other.shared_),
      offset_(other.offset_), size_(other.size_)
{
}

void ibit_string::assign(const iinterface& other)
{
    if (const auto* bits = dynamic_cast<const ibit_string*>(&other)) {
        if (bits == this)
            return;
        content_ = bits->content_;
        shared_ = bits->shared_;
        offset_ = bits->offset_;
        size_ = bits->size_;
        unused_bits_ = bits->unused_bits_;
        return;
    }
    set_content(other.content());
}

const std::uint8_t* ibit_string::bytes() const
{
    return shared_ ? shared_->data() + offset_ : content_.data();
}

std::size_t ibit_string::byte_count() const
{
    return shared_ ? size_ : content_.size();
}

const byte_vector& ibit_string::content() const
{
    if (shared_) {
        // Asked for as a vector: the bytes become the value's own.
        auto& self = const_cast<ibit_string&>(*this);
        self.content_.assign(bytes(), bytes() + size_);
        self.shared_.reset();
        self.offset_ = self.size_ = 0;
    }
    return content_;
}

void ibit_string::set_content(const byte_vector& c)
{
    shared_.reset();
    offset_ = size_ = 0;
    content_ = c;
}

void ibit_string::refer_to(std::shared_ptr<const byte_vector> buffer, std::size_t offset,
                           std::size_t n)
{
    content_.clear();
    content_.shrink_to_fit();
    shared_ = std::move(buffer);
    offset_ = offset;
    size_ = n;
}

ibit_string_encoder::ibit_string_encoder(ibit_string* value)
    : iencoder(value, bit_string_tag), bits_(value)
{
}

void ibit_string_encoder::encode_content(byte_vector& out)
{
    tags_[0].encode(out);
    const std::uint8_t* c = bits_->bytes();
    const std::size_t n = bits_->byte_count();
    if (n == 0) {
        out.push_back(0x01);
        out.push_back(0x00);
        return;
    }
    length::of(n + 1).encode(out);
    out.push_back(static_cast<std::uint8_t>(bits_->unused_bits() & 0xFF));
    out.insert(out.end(), c, c + n);
}

void ibit_string_encoder::decode_content(octet_reader& in)
{
    const std::size_t n = decode_universal_header(in);
    // The unused-bits octet is required; a length of 0 is input cut short.
    if (n == 0)
        throw exception(ERR_SHORT_INPUT);
    const std::uint8_t unused = in.peek();
    if (n == 1 && unused != 0)
        throw exception(ERR_BIT_STRING_UNUSED);
    in.skip(1);
    bits_->set_unused_bits(unused);
    if (in.owner() && n - 1 >= SHARE_FROM_SIZE) {
        bits_->refer_to(in.owner(), in.position(), n - 1);
        in.skip(n - 1);
    } else {
        bits_->set_content(take_octets(in, n - 1));
    }
}

// ---- SEQUENCE ------------------------------------------------------------

void isequence::assign(const iinterface& other)
{
    const auto& seq = dynamic_cast<const isequence&>(other);
    if (&seq == this)
        return;
    iinterface::assign(other);
    if (seq.members_.size() != members_.size())
        throw exception(ERR_SEQUENCE_SHAPE);
    for (std::size_t i = 0; i < members_.size(); ++i) {
        if (!members_[i].value || !seq.members_[i].value)
            throw exception(ERR_SEQUENCE_SHAPE);
        members_[i].value->assign(*seq.members_[i].value);
    }
}

bool isequence::equals(const iinterface& other) const
{
    const auto& seq = dynamic_cast<const isequence&>(other);
    if (seq.members_.size() != members_.size())
        return false;
    for (std::size_t i = 0; i < members_.size(); ++i) {
        if (!members_[i].value || !seq.members_[i].value)
            return false;
        if (!members_[i].value->equals(*seq.members_[i].value))
            return false;
    }
    return true;
}

void isequence::set_selector(const iinterface& value)
{
    selector_ = &value;
}

const iinterface& isequence::selector() const
{
    if (!selector_)
        throw exception(ERR_NO_SELECTOR);
    return *selector_;
}

void isequence::add_member(iinterface& value, iencoder& encoder)
{
    members_.push_back({&value, &encoder});
}

isequence_encoder::isequence_encoder(isequence* value)
    : iencoder(value, sequence_tag), sequence_(value)
{
}

void isequence_encoder::encode_content(byte_vector& out)
{
    byte_vector body;
    for (std::size_t i = 0; i < sequence_->member_count(); ++i)
        sequence_->member_encoder(i).encode(body);
    encode_item(tags_[0], body, out);
}

void isequence_encoder::decode_content(octet_reader& in)
{
    decode_universal_header(in);
    // Members are read one after the other; the SEQUENCE's own length only
    // has to fit the input.
    for (std::size_t i = 0; i < sequence_->member_count(); ++i) {
        iinterface& member = sequence_->member(i);
        const int id = member.class_id();
        if (id == CLASS_UNTAGGED) {
            member.set_selector(sequence_->selector());
        } else if (id == CLASS_SEQUENCE_OF || id == CLASS_SEQUENCE_OF_SET) {
            try {
                member.set_selector(sequence_->selector());
            } catch (const exception&) {
                // A SEQUENCE without selector has none to hand down.
            }
        }
        sequence_->member_encoder(i).decode(in);
    }
}

// ---- SEQUENCE OF ---------------------------------------------------------

isequence_of::~isequence_of() = default;

isequence_of::isequence_of(const isequence_of& other) : iinterface(other)
{
    copy_selector_from(other);
}

void isequence_of::set_selector(const iinterface& value)
{
    std::unique_ptr<iinterface> copy;
    if (value.class_id() == CLASS_OBJECT_IDENTIFIER) {
        auto oid = std::make_unique<asn1_object_identifier>();
        oid->assign(value);
        copy = std::move(oid);
    } else if (value.class_id() == CLASS_INTEGER) {
        auto integer = std::make_unique<asn1_integer>();
        integer->assign(value);
        copy = std::move(integer);
    } else {
        selector_.reset();
        throw exception(ERR_SELECTOR_TYPE);
    }
    selector_ = std::move(copy);
}

const iinterface& isequence_of::selector() const
{
    if (!selector_)
        throw exception(ERR_SELECTOR_UNSET);
    return *selector_;
}

void isequence_of::copy_selector_from(const isequence_of& other)
{
    try {
        set_selector(other.selector());
    } catch (const exception&) {
        selector_.reset();
    }
}

isequence_of_encoder::isequence_of_encoder(isequence_of* value)
    : iencoder(value, sequence_tag), list_(value)
{
}

void isequence_of_encoder::encode_content(byte_vector& out)
{
    byte_vector body;
    for (std::size_t i = 0; i < list_->size(); ++i)
        list_->element_encoder(i).encode(body);
    encode_item(tags_[0], body, out);
    if (list_->size() == 0)
        throw exception(ERR_EMPTY_SEQUENCE_OF);
}

void isequence_of_encoder::decode_content(octet_reader& in)
{
    const std::size_t n = decode_universal_header(in);
    const std::size_t end = in.position() + n;
    while (in.position() < end) {
        const std::size_t before = in.position();
        list_->decode_element(in);
        // An element that reads nothing would loop for ever.
        if (in.position() == before)
            throw exception(ERR_SHORT_INPUT);
    }
    // The last element ran past the list's own length.
    if (in.position() != end)
        throw exception(ERR_SHORT_INPUT);
}

} // namespace afc
