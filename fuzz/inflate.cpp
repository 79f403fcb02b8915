// The inflater of update packages on untrusted streams: it fails only with
// sw_update::exception and never passes its output cap; any bytes compress
// to a stream that inflates back to them.
#include "fuzz_support.h"

#include <swupdate/compressor.h>
#include <swupdate/exception.h>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const sw_update::byte_vector input(data, data + size);
    sw_update::compressor compressor;
    sw_update::byte_vector output;
    try {
        compressor.decompress(input, output);
    } catch (const sw_update::exception&) {
    }
    FUZZ_CHECK(output.size() <= sw_update::max_inflated_size, "inflated past the cap");

    sw_update::byte_vector packed, unpacked;
    compressor.compress(input, packed);
    compressor.decompress(packed, unpacked);
    FUZZ_CHECK(unpacked == input, "compress then inflate is not the identity");
    return 0;
}
