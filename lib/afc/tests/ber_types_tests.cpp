// The value types: content rules, conversions, round trips, comparison,
// assignment and selectors.
#include <afc/ber.h>

#include "ber_test_helpers.h"

#include <gtest/gtest.h>

#include <memory>
#include <typeinfo>

namespace {

using ber_test::bytes;
using ber_test::code_of;

// Decodes input into value, checks that all of it was read, and that
// encoding the value gives the same octets back.
template <typename T>
void expect_round_trip(T& value, const bytes& input)
{
    bytes in = input;
    value.encoder().decode(in);
    EXPECT_TRUE(in.empty()) << ::testing::PrintToString(input);
    bytes out;
    value.encoder().encode(out);
    EXPECT_EQ(out, input);
}

TEST(BerInteger, ToIntReadsContentOctets)
{
    struct Case {
        bytes content;
        int expected;
        int code;
    };
    const Case cases[] = {
        {{0x0A}, 10, 0},
        {{0x01, 0xED}, 493, 0},
        {{0x00, 0xFF}, 255, 0},
        {{0x01, 0x00, 0x00, 0x00, 0x00}, 0, 0}, // 2^32: its low 31 bits
        {{0x00, 0x80, 0x00, 0x00, 0x01}, 1, 0}, // 2^31 + 1: its low 31 bits
        {{0x7F, 0xFF, 0xFF, 0xFF}, 2147483647, 0},
        {{}, 0, 0},
        {{0xFF}, -1, 0},
        {{0xFF, 0x7F}, -129, 0},
        {{0x00, 0x00, 0x00, 0x00, 0x00, 0x01}, 0, 122},
    };
    for (const auto& c : cases) {
        afc::asn1_integer value;
        value.set_content(c.content);
        int got = 0;
        EXPECT_EQ(code_of([&] { got = afc::to_int(value); }), c.code) << ::testing::PrintToString(c.content);
        if (c.code == 0) {
            EXPECT_EQ(got, c.expected) << ::testing::PrintToString(c.content);
        }
    }
}

TEST(BerInteger, SetIntWritesMinimalTwosComplement)
{
    struct Case {
        int value;
        bytes content;
    };
    const Case cases[] = {
        {0, {0x00}},          {10, {0x0A}},         {127, {0x7F}},
        {128, {0x00, 0x80}},  {493, {0x01, 0xED}},  {-1, {0xFF}},
        {-128, {0x80}},       {-129, {0xFF, 0x7F}},
        {2147483647, {0x7F, 0xFF, 0xFF, 0xFF}},
        {-2147483647 - 1, {0x80, 0x00, 0x00, 0x00}},
    };
    for (const auto& c : cases) {
        afc::asn1_integer value;
        afc::set_int(value, c.value);
        EXPECT_EQ(value.content(), c.content) << c.value;
        EXPECT_EQ(afc::to_int(value), c.value);
    }
    afc::asn1_integer fresh;
    EXPECT_EQ(fresh.content(), bytes{0x00});
    EXPECT_EQ(fresh.default_content(), bytes{0x00});
}

TEST(BerInteger, RoundTripAndShortContent)
{
    afc::asn1_integer value;
    expect_round_trip(value, {0x02, 0x02, 0x01, 0xED});
    EXPECT_EQ(afc::to_int(value), 493);
    expect_round_trip(value, {0x02, 0x00});
    EXPECT_EQ(afc::to_int(value), 0);
    // A length that announces more octets than there are.
    bytes in{0x02, 0x84, 0x7F, 0xFF, 0xFF, 0xFF, 0x01};
    EXPECT_EQ(code_of([&] { value.encoder().decode(in); }), 47);
}

TEST(BerObjectIdentifier, ArcsToContentAndBack)
{
    const afc::asn1_object_identifier internet{1, 3, 6, 1, 4, 1};
    EXPECT_EQ(internet.content(), (bytes{0x2B, 0x06, 0x01, 0x04, 0x01}));
    const afc::asn1_object_identifier short_one{1, 3, 6, 1, 4};
    EXPECT_EQ(short_one.content(), (bytes{0x2B, 0x06, 0x01, 0x04}));
    EXPECT_EQ((afc::asn1_object_identifier{1, 3, 200}).content(), (bytes{0x2B, 0x81, 0x48}));
    EXPECT_EQ((afc::asn1_object_identifier{2, 999, 3}).content(), (bytes{0x88, 0x37, 0x03}));
    EXPECT_EQ(code_of([] { afc::asn1_object_identifier{1, 3}; }), 80);

    const afc::asn1_object_identifier base{1, 3, 6, 1, 4, 1, 48213};
    EXPECT_EQ(base.content(), (bytes{0x2B, 0x06, 0x01, 0x04, 0x01, 0x82, 0xF8, 0x55}));
    const afc::asn1_object_identifier one_more(base, 5);
    const afc::asn1_object_identifier two_more(base, 5, 2);
    EXPECT_EQ(two_more.arcs(), (std::vector<std::uint32_t>{1, 3, 6, 1, 4, 1, 48213, 5, 2}));
    EXPECT_TRUE(afc::asn1_object_identifier(one_more, 2).equals(two_more));
    EXPECT_EQ(two_more.default_content(), two_more.content());

    afc::asn1_object_identifier two_arcs;
    two_arcs.set_content({0x2B});
    EXPECT_EQ(code_of([&] { afc::asn1_object_identifier(two_arcs, 1); }), 30);
    afc::asn1_object_identifier cut;
    cut.set_content({0x2B, 0x06, 0x81});
    EXPECT_EQ(code_of([&] { afc::asn1_object_identifier(cut, 1); }), 30);
    cut.set_content({0x2B, 0x06, 0x80}); // an empty trailing group is dropped
    EXPECT_EQ(afc::asn1_object_identifier(cut, 1).arcs(), (std::vector<std::uint32_t>{1, 3, 6, 1}));
}

TEST(BerObjectIdentifier, RoundTripAndEquality)
{
    afc::asn1_object_identifier value;
    expect_round_trip(value, {0x06, 0x05, 0x2B, 0x06, 0x01, 0x04, 0x01});
    EXPECT_TRUE(value.equals(afc::asn1_object_identifier{1, 3, 6, 1, 4, 1}));
    EXPECT_TRUE(value.differs(afc::asn1_object_identifier{1, 3, 6, 1, 4, 2}));

    afc::asn1_integer integer;
    integer.set_content(value.content());
    EXPECT_FALSE(value.equals(integer)); // same octets, another type
}

TEST(BerBitString, DecodeTable)
{
    struct Case {
        bytes input;
        int code;
        bytes octets;
    };
    const Case cases[] = {
        {{0x03, 0x01, 0x00}, 0, {}},
        {{0x03, 0x03, 0x00, 0x41, 0x42}, 0, {0x41, 0x42}},
        {{0x03, 0x03, 0x04, 0x41, 0x40}, 0, {0x41, 0x40}}, // count kept, not checked
        {{0x03, 0x01, 0x05}, 64, {}},
        {{0x03, 0x00}, 47, {}}, // no unused-bits octet
        {{0x03, 0x05, 0x00, 0x41}, 47, {}},
        {{0x23, 0x01, 0x00}, 47, {}}, // constructed form is not accepted
    };
    for (const auto& c : cases) {
        afc::asn1_bit_string value;
        bytes in = c.input;
        EXPECT_EQ(code_of([&] { value.encoder().decode(in); }), c.code) << ::testing::PrintToString(c.input);
        if (c.code == 0) {
            EXPECT_EQ(value.content(), c.octets);
        }
    }
}

TEST(BerBitString, EncodeKeepsEveryOctet)
{
    struct Case {
        bytes octets;
        bytes expected;
    };
    const Case cases[] = {
        {{}, {0x03, 0x01, 0x00}},
        {{0x41, 0x42}, {0x03, 0x03, 0x00, 0x41, 0x42}},
        // A file of zero bytes is still a file of zero bytes.
        {{0x00, 0x00}, {0x03, 0x03, 0x00, 0x00, 0x00}},
    };
    for (const auto& c : cases) {
        afc::asn1_bit_string value;
        value.set_content(c.octets);
        bytes out;
        value.encoder().encode(out);
        EXPECT_EQ(out, c.expected);
        afc::asn1_bit_string back;
        expect_round_trip(back, out);
        EXPECT_EQ(back.content(), c.octets);
    }
    // A long string takes the long length form.
    afc::asn1_bit_string big;
    big.set_content(bytes(300, 0x5A));
    bytes out;
    big.encoder().encode(out);
    EXPECT_EQ(bytes(out.begin(), out.begin() + 5), (bytes{0x03, 0x82, 0x01, 0x2D, 0x00}));
    afc::asn1_bit_string back;
    expect_round_trip(back, out);
    EXPECT_TRUE(back.equals(big));
}

// SEQUENCE { [1] INTEGER, [2] BIT STRING, [3] SEQUENCE OF INTEGER }
struct Record : afc::asn1_sequence {
    afc::asn1_integer number;
    afc::asn1_bit_string name;
    afc::asn1_sequence_of<afc::asn1_integer> values;
    Record()
    {
        afc::apply_context_tag(number.encoder(), afc::explicit_context_tag(1));
        add_member(number);
        afc::apply_context_tag(name.encoder(), afc::explicit_context_tag(2));
        add_member(name);
        afc::apply_context_tag(values.encoder(), afc::explicit_context_tag(3));
        add_member(values);
    }
    Record(const Record& other) : Record() { assign(other); }
};

// Decoded from a shared buffer, a large content stays in that buffer (and
// keeps it alive); a small one is copied. Either way the value reads,
// compares, copies and encodes as if it held its own bytes.
TEST(BerBitString, LargeContentDecodedFromASharedBufferStaysThere)
{
    for (const std::size_t size : {std::size_t(10), std::size_t(70000)}) {
        SCOPED_TRACE(size);
        bytes payload(size);
        for (std::size_t i = 0; i < size; ++i)
            payload[i] = static_cast<std::uint8_t>(i * 7);
        afc::asn1_bit_string original;
        original.set_content(payload);
        bytes encoded;
        original.encoder().encode(encoded);
        encoded.push_back(0xEE);

        afc::asn1_bit_string value;
        auto buffer = std::make_shared<const bytes>(encoded);
        const std::uint8_t* start = buffer->data();
        {
            afc::octet_reader reader(buffer);
            value.encoder().decode(reader);
            EXPECT_EQ(reader.position(), encoded.size() - 1);
        }
        const bool shared = value.bytes() >= start && value.bytes() < start + encoded.size();
        EXPECT_EQ(shared, size >= 4096);
        buffer.reset(); // the value keeps what it refers to
        EXPECT_EQ(bytes(value.bytes(), value.bytes() + value.byte_count()), payload);

        afc::asn1_bit_string copy(value);
        bytes again;
        copy.encoder().encode(again);
        EXPECT_EQ(again, bytes(encoded.begin(), encoded.end() - 1));
        EXPECT_TRUE(copy.equals(original));
        EXPECT_EQ(value.content(), payload);

        value.set_content(bytes{1, 2, 3});
        EXPECT_EQ(value.byte_count(), 3u);
        EXPECT_EQ(copy.content(), payload);
    }
}

TEST(BerSequence, RoundTripCopyAndCompare)
{
    using namespace ber_test;
    const bytes encoded = sequence(cat({ctx(1, integer({0x2A})), ctx(2, bit_string(text("ab"))),
                                        ctx(3, sequence(cat({integer({0x01}), integer({0x02})})))}));
    Record r;
    expect_round_trip(r, encoded);
    EXPECT_EQ(afc::to_int(r.number), 42);
    EXPECT_EQ(r.name.content(), text("ab"));
    ASSERT_EQ(r.values.size(), 2u);
    EXPECT_EQ(afc::to_int(r.values.at(1)), 2);

    Record copy(r);
    EXPECT_TRUE(copy.equals(r));
    afc::set_int(copy.values.at(0), 9);
    EXPECT_FALSE(copy.equals(r));
    EXPECT_EQ(afc::to_int(r.values.at(0)), 1); // the copy is independent
    bytes out;
    copy.encoder().encode(out);
    Record back;
    expect_round_trip(back, out);
    EXPECT_TRUE(back.equals(copy));
}

TEST(BerSequence, AssignmentAndSelectorErrors)
{
    Record r;
    afc::asn1_sequence empty;
    EXPECT_EQ(code_of([&] { r.assign(empty); }), 62);
    afc::asn1_integer integer;
    EXPECT_THROW(r.assign(integer), std::bad_cast);
    EXPECT_THROW(r.equals(integer), std::bad_cast);
    EXPECT_EQ(code_of([&] { r.selector(); }), 1);
    EXPECT_EQ(code_of([&] { integer.set_selector(integer); }), 102);
    EXPECT_EQ(code_of([&] { integer.selector(); }), 102);
}

TEST(BerSequenceOf, EmptyListsAndIndex)
{
    afc::asn1_sequence_of<afc::asn1_integer> list;
    bytes out;
    list.encoder().encode(out);
    EXPECT_EQ(out, (bytes{0x30, 0x00}));
    bytes in{0x30, 0x00};
    list.encoder().decode(in);
    EXPECT_EQ(list.size(), 0u);
    EXPECT_EQ(code_of([&] { list.at(0); }), 60);

    // An OPTIONAL empty list is left out when encoding.
    afc::asn1_sequence_of<afc::asn1_integer> optional;
    afc::apply_optional(optional.encoder());
    out.clear();
    optional.encoder().encode(out);
    EXPECT_TRUE(out.empty());
}

TEST(BerSequenceOf, DecodeAppendsAndChecksElementBounds)
{
    using namespace ber_test;
    afc::asn1_sequence_of<afc::asn1_integer> list;
    bytes in = sequence(cat({integer({0x01}), integer({0x02})}));
    list.encoder().decode(in);
    in = sequence(integer({0x03}));
    list.encoder().decode(in);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(afc::to_int(list.at(2)), 3);
    EXPECT_EQ(code_of([&] { list.at(3); }), 60);

    struct Case {
        const char* name;
        bytes input;
    };
    const Case malformed[] = {
        {"element runs past the list", {0x30, 0x04, 0x02, 0x01, 0x01, 0x02, 0x01, 0x02}},
        {"list length past the input", {0x30, 0x09, 0x02, 0x01, 0x01}},
        {"element of another type", {0x30, 0x03, 0x06, 0x01, 0x01}},
        {"huge list length", {0x30, 0x84, 0xFF, 0xFF, 0xFF, 0xFF, 0x02, 0x01, 0x01}},
    };
    for (const auto& c : malformed) {
        afc::asn1_sequence_of<afc::asn1_integer> target;
        bytes input = c.input;
        EXPECT_EQ(code_of([&] { target.encoder().decode(input); }), 47) << c.name;
        EXPECT_EQ(input, c.input) << c.name;
    }
}

TEST(BerSequenceOf, SelectorKeepsACopyOfOidOrInteger)
{
    afc::asn1_sequence_of<afc::asn1_integer> list;
    EXPECT_EQ(code_of([&] { list.selector(); }), 104);
    afc::asn1_bit_string bits;
    EXPECT_EQ(code_of([&] { list.set_selector(bits); }), 103);
    {
        afc::asn1_object_identifier oid{1, 3, 6};
        list.set_selector(oid);
    }
    EXPECT_TRUE(list.selector().equals(afc::asn1_object_identifier{1, 3, 6}));
    afc::asn1_sequence_of<afc::asn1_integer> copy(list);
    EXPECT_TRUE(copy.selector().equals(list.selector()));
    afc::asn1_sequence_of<afc::asn1_integer> unset;
    copy.assign(unset); // a source without selector leaves none
    EXPECT_FALSE(copy.has_selector());
    afc::asn1_sequence_of<afc::asn1_bit_string> other_type;
    EXPECT_THROW(copy.assign(other_type), std::bad_cast);
}

} // namespace
