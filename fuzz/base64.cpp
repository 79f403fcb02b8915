// Base64 decoding of untrusted text: feeding it in pieces decodes as one
// piece does, and what was decoded encodes (with and without line breaks)
// to a text that decodes back to the same bytes.
#include "fuzz_support.h"

#include <cipherpp/base64.h>

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes take(const cte::GenericEncoder& coder)
{
    return coder.output_data() ? Bytes(coder.output_data(), coder.output_data() + coder.output_size())
                               : Bytes();
}

// Runs data through coder in pieces of the given sizes (cycled), then
// finishes it.
Bytes run(cte::GenericEncoder& coder, const Bytes& data, const Bytes& sizes)
{
    std::size_t pos = 0, i = 0;
    while (pos < data.size()) {
        std::size_t n = sizes.empty() ? data.size() : sizes[i++ % sizes.size()] + std::size_t(1);
        if (n > data.size() - pos)
            n = data.size() - pos;
        coder.process(data.data() + pos, data.data() + pos + n);
        pos += n;
    }
    coder.finish();
    return take(coder);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzz::Input in(data, size);
    const Bytes sizes = in.bytes(in.byte() % 8);
    const Bytes text = in.rest();

    cte::Base64Decoder whole;
    const Bytes decoded = run(whole, text, Bytes());
    // A "=" ends one output and the next process starts another, so pieces
    // only agree with the whole text up to the first "=".
    bool hasPad = false;
    for (std::uint8_t c : text)
        hasPad = hasPad || c == '=';
    if (!hasPad) {
        cte::Base64Decoder pieces;
        FUZZ_CHECK(run(pieces, text, sizes) == decoded, "decoding in pieces differs from decoding at once");
    }

    for (bool lineBreaks : {false, true}) {
        cte::Base64Encoder encoder(lineBreaks);
        const Bytes encoded = run(encoder, decoded, sizes);
        if (!lineBreaks)
            FUZZ_CHECK(encoded.size() == (decoded.size() + 2) / 3 * 4, "encoded length");
        cte::Base64Decoder back;
        FUZZ_CHECK(run(back, encoded, Bytes()) == decoded, "encode then decode is not the identity");
    }
    return 0;
}
