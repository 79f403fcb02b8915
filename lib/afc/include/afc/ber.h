// ASN.1 Basic Encoding Rules (X.690, definite lengths) for the update package
// library: identifier and length octets, the encoder that frames a value in
// its EXPLICIT context tags, and the value types INTEGER, OBJECT IDENTIFIER,
// BIT STRING, SEQUENCE and SEQUENCE OF.
//
// Every value owns one encoder that knows its tags. A schema class derives
// from asn1_sequence, holds its members as data members and registers them
// (tagging step, OPTIONAL step, add_member) in its constructor.
//
// Decoding always runs against an expected schema, so nesting depth is fixed
// by the schema and never by the input. Every length read from the input is
// checked against the octets present before anything is copied or allocated.
// All failures raise afc::exception (codes in afc/exception.h); assigning or
// comparing a SEQUENCE with a value of another type raises std::bad_cast.
#ifndef AFC_BER_H
#define AFC_BER_H

#include <afc/exception.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <vector>

namespace afc {

using byte_vector = std::vector<std::uint8_t>;

// Class ids returned by iinterface::class_id.
enum class_id_value : int {
    CLASS_INTEGER = 1001,
    CLASS_OBJECT_IDENTIFIER = 1005,
    CLASS_BIT_STRING = 1007,
    CLASS_SEQUENCE = 1010,
    CLASS_SEQUENCE_OF = 1012,
    CLASS_SEQUENCE_OF_SET = 1013, // decoded like a SEQUENCE OF; no type here has it
    CLASS_UNTAGGED = 1014         // no tags of its own; no type here has it
};

// Reads octets from a byte vector through a position. The vector must outlive
// the reader and stay unchanged while it is read.
class octet_reader {
public:
    explicit octet_reader(const byte_vector& data) : data_(&data) {}
    // A reader over a buffer that values may keep a share of: large BIT
    // STRING contents then refer to the buffer instead of copying it.
    explicit octet_reader(std::shared_ptr<const byte_vector> data)
        : data_(data.get()), owner_(std::move(data)) {}
    const std::shared_ptr<const byte_vector>& owner() const { return owner_; }

    std::size_t position() const { return pos_; }
    std::size_t remaining() const { return data_->size() - pos_; }
    bool at_end() const { return pos_ >= data_->size(); }
    // Callers check remaining() first.
    std::uint8_t peek(std::size_t ahead = 0) const { return (*data_)[pos_ + ahead]; }
    const std::uint8_t* current() const { return data_->data() + pos_; }
    void skip(std::size_t n) { pos_ += n; }
    // Moves back to a position read earlier.
    void rewind(std::size_t pos) { pos_ = pos; }
    const byte_vector& data() const { return *data_; }

private:
    const byte_vector* data_;
    std::shared_ptr<const byte_vector> owner_;
    std::size_t pos_ = 0;
};

// One tag: class 0 universal, 1 application, 2 context-specific, 3 private.
struct tag {
    int tag_class = 0;
    int constructed = 0;
    unsigned int number = 0;
    int explicit_marker = 0; // 1 for an EXPLICIT wrapper; informative only

    tag() = default;
    tag(int cls, int cons, unsigned int num, int marker = 0)
        : tag_class(cls), constructed(cons), number(num), explicit_marker(marker) {}

    // Appends the identifier octets. Raises ERR_TAG_CLASS_RANGE or
    // ERR_TAG_CONSTRUCTED_RANGE for an invalid tag.
    void encode(byte_vector& out) const;
    // Reads identifier octets that must match this tag. Raises ERR_SHORT_INPUT,
    // ERR_TAG_CLASS, ERR_TAG_CONSTRUCTED, ERR_TAG_NUMBER or ERR_TAG_TOO_LONG and
    // then consumes nothing.
    void decode(octet_reader& in) const;
};

// Length octets: definite (value) or indefinite.
struct length {
    int definite = 1;
    std::uint32_t value = 0;

    length() = default;
    explicit length(std::uint32_t v) : definite(1), value(v) {}

    // Appends the length octets in the shortest definite form (or 0x80).
    void encode(byte_vector& out) const;
    // Reads length octets. Raises ERR_SHORT_INPUT,
    // ERR_LENGTH_TOO_LONG or ERR_LENGTH_RESERVED and then consumes nothing.
    // Does not compare the value with the octets left; the types do.
    void decode(octet_reader& in);
    // The definite length of n octets; raises ERR_LENGTH_TOO_LONG when n does
    // not fit 32 bits.
    static length of(std::size_t n);
};

class nocopycon {
protected:
    nocopycon() = default;
    ~nocopycon() = default;

public:
    nocopycon(const nocopycon&) = delete;
    nocopycon& operator=(const nocopycon&) = delete;
};

// Serialisation interface: encode appends to out, decode reads from the
// front of in.
class iserialize : private nocopycon {
public:
    virtual ~iserialize() = default;
    virtual int codec_id() const { return 1; }
    virtual void encode(byte_vector& out) { encode_content(out); }
    // Decodes from the front of in and removes the octets read. On failure
    // in is left unchanged.
    void decode(byte_vector& in);
    virtual void decode(octet_reader& in) { decode_content(in); }
    virtual void encode_content(byte_vector& out) = 0;
    virtual void decode_content(octet_reader& in) = 0;
};

// Base of every value.
class iinterface {
public:
    virtual int class_id() const = 0;
    virtual ~iinterface() = default;
    // Copies other's content (not its default content).
    virtual void assign(const iinterface& other);
    virtual const byte_vector& content() const { return content_; }
    virtual const byte_vector& default_content() const { return default_content_; }
    // Raise ERR_NO_SELECTOR_TYPE unless a type overrides them.
    virtual void set_selector(const iinterface& value);
    virtual const iinterface& selector() const;
    // Same class id and same content octets.
    virtual bool equals(const iinterface& other) const;
    virtual bool differs(const iinterface& other) const { return !equals(other); }

    virtual void set_content(const byte_vector& c) { content_ = c; }

protected:
    iinterface() = default;
    iinterface(const iinterface&) = default;
    iinterface& operator=(const iinterface&) = default;

    byte_vector content_;
    byte_vector default_content_;
};

// The encoder base: the value's universal tag at index 0 of tags, EXPLICIT
// wrappers after it (last outermost), and the framing of encode and decode.
class iencoder : public iserialize {
public:
    iencoder(iinterface* value, const tag& universal);

    // Writes the value in its wrappers; an OPTIONAL empty SEQUENCE OF and a
    // DEFAULT member holding its default are left out.
    void encode(byte_vector& out) override;
    using iserialize::decode;
    // Reads the wrappers and the value. An OPTIONAL member whose identifier
    // does not match (or whose input ended) is left as it was; a mandatory
    // one raises ERR_MISSING_MEMBER. Other errors pass unchanged.
    void decode(octet_reader& in) override;

    // The item's octets after encode; after decode only for the small
    // primitive types (INTEGER, OBJECT IDENTIFIER): a SEQUENCE, a SEQUENCE
    // OF or a BIT STRING would otherwise hold a second copy of its content.
    const byte_vector& octets() const { return octets_; }
    const std::vector<tag>& tags() const { return tags_; }
    std::vector<tag>& tags() { return tags_; }
    int default_flag() const { return default_flag_; }
    int optional_flag() const { return optional_flag_; }
    void set_optional_flag(int f) { optional_flag_ = f; }

protected:
    // Whether decode keeps the item's raw octets (see octets()).
    virtual bool keeps_decoded_octets() const { return false; }
    // Identifier and length of the universal tag; checks the length against
    // the octets left (ERR_SHORT_INPUT) and returns it (0 for the indefinite form).
    std::size_t decode_universal_header(octet_reader& in) const;

    std::vector<tag> tags_;
    iinterface* value_;
    int default_flag_ = 0;
    int optional_flag_ = 0;
    byte_vector octets_;
};

// Tagging policy: validity flag, error selector, IMPLICIT flag, class, number.
struct tagging_policy {
    int valid;
    int second;
    int implicit;
    int tag_class;
    unsigned int number;
};

// The EXPLICIT context-specific tag [n] used by every schema of this system.
inline tagging_policy explicit_context_tag(unsigned int n) { return {1, 0, 0, 2, n}; }

// Applies a tagging policy to a member's encoder. Raises ERR_POLICY_INVALID or
// ERR_POLICY_INVALID_ALT for a
// policy whose validity flag is 0.
void apply_context_tag(iencoder& encoder, const tagging_policy& policy);

// The OPTIONAL member policy: no tag and no DEFAULT of its own.
struct optional_policy {
    bool has_tag() const { return false; }
    tagging_policy tag() const;           // raises ERR_POLICY_NO_TAG
    const iinterface& default_value() const; // raises ERR_POLICY_NO_DEFAULT
};

// Marks a member OPTIONAL; applied before the tagging step.
void apply_optional(iencoder& encoder);

// Second base of every concrete value class.
class asn1_type {
public:
    virtual ~asn1_type() = default;
    virtual iencoder& encoder() = 0;
    virtual const iencoder& encoder() const = 0;
};

// ---- INTEGER -------------------------------------------------------------

class iinteger : public iinterface {
public:
    int class_id() const override { return CLASS_INTEGER; }
    // 00: the content of an INTEGER not yet set.
    const byte_vector& default_content() const override;

protected:
    iinteger();
};

class iinteger_encoder : public iencoder {
public:
    explicit iinteger_encoder(iinteger* value);
    void encode_content(byte_vector& out) override;
    void decode_content(octet_reader& in) override;

protected:
    bool keeps_decoded_octets() const override { return true; }
};

class asn1_integer : public iinteger, public asn1_type {
public:
    asn1_integer() : encoder_(this) {}
    asn1_integer(const asn1_integer& other) : iinteger(other), encoder_(this) {}
    asn1_integer& operator=(const asn1_integer& other)
    {
        assign(other);
        return *this;
    }
    iencoder& encoder() override { return encoder_; }
    const iencoder& encoder() const override { return encoder_; }

private:
    iinteger_encoder encoder_;
};

// The INTEGER's content as an int: at most 5 content octets (else 122), no
// octets read as 0, a non-negative number gives its low 31 bits. A content
// of 1 to 4 octets whose first octet is 0x80 or above reads as the negative
// number X.690 gives it.
int to_int(const iinteger& value);
// Sets the minimal two's-complement content of v (00 for 0).
void set_int(iinteger& value, int v);

// ---- OBJECT IDENTIFIER ---------------------------------------------------

class iobject_identifier : public iinterface {
public:
    int class_id() const override { return CLASS_OBJECT_IDENTIFIER; }

protected:
    iobject_identifier() = default;
};

class iobject_identifier_encoder : public iencoder {
public:
    explicit iobject_identifier_encoder(iobject_identifier* value);
    void encode_content(byte_vector& out) override;
    void decode_content(octet_reader& in) override;

protected:
    bool keeps_decoded_octets() const override { return true; }
};

class asn1_object_identifier : public iobject_identifier, public asn1_type {
public:
    asn1_object_identifier() : encoder_(this) {}
    // From arcs; fewer than 3 raise ERR_OID_ARCS.
    explicit asn1_object_identifier(const std::vector<std::uint32_t>& arcs);
    asn1_object_identifier(std::initializer_list<std::uint32_t> arcs)
        : asn1_object_identifier(std::vector<std::uint32_t>(arcs)) {}
    // A base identifier extended by one or two arcs. A base whose content
    // holds fewer than 3 arcs raises ERR_SHORT_INPUT.
    asn1_object_identifier(const iobject_identifier& base, std::uint32_t arc);
    asn1_object_identifier(const iobject_identifier& base, std::uint32_t arc1, std::uint32_t arc2);
    asn1_object_identifier(const asn1_object_identifier& other)
        : iobject_identifier(other), encoder_(this) {}
    asn1_object_identifier& operator=(const asn1_object_identifier& other)
    {
        assign(other);
        return *this;
    }
    iencoder& encoder() override { return encoder_; }
    const iencoder& encoder() const override { return encoder_; }

    // The arcs of the content (30 when it is cut short or holds fewer than
    // 3 arcs; 80 when an arc does not fit 32 bits).
    std::vector<std::uint32_t> arcs() const;

private:
    iobject_identifier_encoder encoder_;
};

// ---- BIT STRING ----------------------------------------------------------

class ibit_string : public iinterface {
public:
    int class_id() const override { return CLASS_BIT_STRING; }
    // Copies the content and the unused-bits count.
    void assign(const iinterface& other) override;
    int unused_bits() const { return unused_bits_; }
    void set_unused_bits(int n) { unused_bits_ = n; }

    // The content bytes without copying them: a large content decoded from
    // a shared buffer stays in that buffer until content() is asked for,
    // which then copies it into the value (so content() is not safe to call
    // from two threads at once on the same value).
    const std::uint8_t* bytes() const;
    std::size_t byte_count() const;
    const byte_vector& content() const override;
    void set_content(const byte_vector& c) override;
    // Makes the content the n bytes at offset of a shared buffer.
    void refer_to(std::shared_ptr<const byte_vector> buffer, std::size_t offset, std::size_t n);

protected:
    ibit_string() = default;
    ibit_string(const ibit_string& other);
    ibit_string& operator=(const ibit_string&) = delete;
    int unused_bits_ = 0;

private:
    std::shared_ptr<const byte_vector> shared_;
    std::size_t offset_ = 0;
    std::size_t size_ = 0;
};

class ibit_string_encoder : public iencoder {
public:
    explicit ibit_string_encoder(ibit_string* value);
    void encode_content(byte_vector& out) override;
    void decode_content(octet_reader& in) override;

private:
    ibit_string* bits_;
};

class asn1_bit_string : public ibit_string, public asn1_type {
public:
    asn1_bit_string() : encoder_(this) {}
    asn1_bit_string(const asn1_bit_string& other) : ibit_string(other), encoder_(this) {}
    asn1_bit_string& operator=(const asn1_bit_string& other)
    {
        assign(other);
        return *this;
    }
    iencoder& encoder() override { return encoder_; }
    const iencoder& encoder() const override { return encoder_; }

private:
    ibit_string_encoder encoder_;
};

// ---- SEQUENCE ------------------------------------------------------------

class isequence : public iinterface {
public:
    int class_id() const override { return CLASS_SEQUENCE; }
    // other must be a SEQUENCE (std::bad_cast); another member count or a
    // missing member raises ERR_SEQUENCE_SHAPE; then member by member.
    void assign(const iinterface& other) override;
    bool equals(const iinterface& other) const override;
    // Stores the pointer (not owned); selector raises ERR_NO_SELECTOR while unset.
    void set_selector(const iinterface& value) override;
    const iinterface& selector() const override;

    // Registers a member after its tagging steps; the member must live as
    // long as this SEQUENCE (it is a data member of the schema class).
    void add_member(iinterface& value, iencoder& encoder);
    template <typename T>
    void add_member(T& value)
    {
        add_member(value, value.encoder());
    }
    std::size_t member_count() const { return members_.size(); }
    // Room for n members, so that registering them allocates once.
    void reserve_members(std::size_t n) { members_.reserve(n); }
    iinterface& member(std::size_t i) const { return *members_.at(i).value; }
    iencoder& member_encoder(std::size_t i) const { return *members_.at(i).encoder; }

protected:
    isequence() = default;
    // Copies the content only: the copy registers its own members.
    isequence(const isequence& other) : iinterface(other) {}
    isequence& operator=(const isequence&) = delete;

private:
    struct member_entry {
        iinterface* value;
        iencoder* encoder;
    };
    std::vector<member_entry> members_;
    const iinterface* selector_ = nullptr;
};

class isequence_encoder : public iencoder {
public:
    explicit isequence_encoder(isequence* value);
    void encode_content(byte_vector& out) override;
    void decode_content(octet_reader& in) override;

private:
    isequence* sequence_;
};

class asn1_sequence : public isequence, public asn1_type {
public:
    asn1_sequence() : encoder_(this) {}
    asn1_sequence(const asn1_sequence& other) : isequence(other), encoder_(this) {}
    asn1_sequence& operator=(const asn1_sequence& other)
    {
        assign(other);
        return *this;
    }
    iencoder& encoder() override { return encoder_; }
    const iencoder& encoder() const override { return encoder_; }

private:
    isequence_encoder encoder_;
};

// ---- SEQUENCE OF ---------------------------------------------------------

class isequence_of : public iinterface {
public:
    int class_id() const override { return CLASS_SEQUENCE_OF; }
    // Stores a copy of an OBJECT IDENTIFIER or INTEGER; any other type
    // ERR_SELECTOR_TYPE.
    void set_selector(const iinterface& value) override;
    // Raises ERR_SELECTOR_UNSET while unset.
    const iinterface& selector() const override;
    bool has_selector() const { return selector_ != nullptr; }

    virtual std::size_t size() const = 0;
    // Element i (60 at or past size).
    virtual iinterface& element(std::size_t i) = 0;
    virtual iencoder& element_encoder(std::size_t i) = 0;
    // Builds a new element, decodes it from in and appends it.
    virtual void decode_element(octet_reader& in) = 0;

    ~isequence_of() override;

protected:
    isequence_of() = default;
    isequence_of(const isequence_of& other);
    isequence_of& operator=(const isequence_of&) = delete;
    void copy_selector_from(const isequence_of& other);

    std::unique_ptr<iinterface> selector_;
};

class isequence_of_encoder : public iencoder {
public:
    explicit isequence_of_encoder(isequence_of* value);
    // Raises ERR_EMPTY_SEQUENCE_OF after writing an empty list (the framing handles it).
    void encode_content(byte_vector& out) override;
    // Appends the decoded elements to those already held. An element that
    // reads past the list's length, or reads nothing, raises ERR_SHORT_INPUT.
    void decode_content(octet_reader& in) override;

private:
    isequence_of* list_;
};

// SEQUENCE OF T, T a value type with a default constructor that registers
// its members and a copy constructor.
template <typename T>
class asn1_sequence_of : public isequence_of, public asn1_type {
public:
    asn1_sequence_of() : encoder_(this) {}
    asn1_sequence_of(const asn1_sequence_of& other) : isequence_of(other), encoder_(this)
    {
        copy_elements(other);
    }
    asn1_sequence_of& operator=(const asn1_sequence_of& other)
    {
        assign(other);
        return *this;
    }

    std::size_t size() const override { return elements_.size(); }
    T& at(std::size_t i)
    {
        check_index(i);
        return *elements_[i];
    }
    const T& at(std::size_t i) const
    {
        check_index(i);
        return *elements_[i];
    }
    void push_back(const T& element) { elements_.push_back(std::make_unique<T>(element)); }
    void clear() { elements_.clear(); }

    iinterface& element(std::size_t i) override { return at(i); }
    iencoder& element_encoder(std::size_t i) override { return at(i).encoder(); }
    void decode_element(octet_reader& in) override
    {
        auto element = std::make_unique<T>();
        if (element->class_id() == CLASS_UNTAGGED)
            element->set_selector(selector());
        element->encoder().decode(in);
        elements_.push_back(std::move(element));
    }

    // other must be a SEQUENCE OF the same element type (std::bad_cast).
    void assign(const iinterface& other) override
    {
        const auto& list = dynamic_cast<const asn1_sequence_of<T>&>(other);
        if (&list == this)
            return;
        iinterface::assign(other);
        elements_.clear();
        copy_elements(list);
        copy_selector_from(list);
    }
    bool equals(const iinterface& other) const override
    {
        const auto* list = dynamic_cast<const asn1_sequence_of<T>*>(&other);
        if (!list || list->size() != size())
            return false;
        for (std::size_t i = 0; i < size(); ++i)
            if (!elements_[i]->equals(*list->elements_[i]))
                return false;
        return true;
    }

    iencoder& encoder() override { return encoder_; }
    const iencoder& encoder() const override { return encoder_; }

private:
    void check_index(std::size_t i) const
    {
        if (i >= elements_.size())
            throw exception(ERR_INDEX);
    }
    void copy_elements(const asn1_sequence_of& other)
    {
        for (const auto& e : other.elements_)
            elements_.push_back(std::make_unique<T>(*e));
    }

    std::vector<std::unique_ptr<T>> elements_;
    isequence_of_encoder encoder_;
};

} // namespace afc

#endif
