// The BER decoder on untrusted octets, one universal type at a time: a
// failed decode leaves its input as it was, and a value that decodes
// encodes to octets that decode and encode to the same octets again.
#include "fuzz_support.h"

#include <afc/ber.h>
#include <algorithm>
#include <afc/exception.h>

namespace {

using afc::byte_vector;

// The type under test and a fresh one for the second pass.
template <class T>
void roundTrip(const byte_vector& input)
{
    T value;
    byte_vector rest = input;
    try {
        value.encoder().decode(rest);
    } catch (const afc::exception&) {
        FUZZ_CHECK(rest == input, "a failed decode consumed input");
        return;
    }
    FUZZ_CHECK(rest.size() < input.size(), "a decode read nothing");
    FUZZ_CHECK(std::equal(rest.begin(), rest.end(), input.end() - rest.size()),
               "decode left other octets than its tail");
    T again;
    fuzz::checkReencoding(value, again);
}

struct IntegerList : afc::asn1_sequence_of<afc::asn1_integer> {};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzz::Input in(data, size);
    const std::uint8_t selector = in.byte();
    const byte_vector input = in.rest();
    switch (selector % 5) {
    case 0:
        roundTrip<afc::asn1_integer>(input);
        break;
    case 1:
        roundTrip<afc::asn1_object_identifier>(input);
        break;
    case 2:
        roundTrip<afc::asn1_bit_string>(input);
        break;
    case 3:
        roundTrip<IntegerList>(input);
        break;
    default: { // an int survives encoding
        fuzz::Input n(input.data(), input.size());
        const int v = int(n.u32());
        afc::asn1_integer value;
        afc::set_int(value, v);
        byte_vector octets;
        value.encoder().encode(octets);
        afc::asn1_integer back;
        back.encoder().decode(octets);
        FUZZ_CHECK(octets.empty() && afc::to_int(back) == v, "an int does not read back");
        break;
    }
    }
    return 0;
}
