// The binary-patch applier on untrusted patches. Raw patches (with the
// header optionally made to match the source, so the instructions are
// reached) either apply or leave the output empty; a patch assembled from
// fuzzed valid instructions gives exactly the bytes those instructions name.
#include "fuzz_support.h"

#include <patch/binary_patch.h>

using sw_update::internal::apply_binary_patch;
using sw_update::internal::binary_patch_checksum;
using sw_update::internal::binary_patch_result;
using Bytes = std::vector<std::uint8_t>;

namespace {

void put_le32(Bytes& out, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(std::uint8_t(v >> (8 * i)));
}

Bytes header(const Bytes& source)
{
    Bytes h;
    put_le32(h, binary_patch_checksum(source.data(), source.size()));
    put_le32(h, std::uint32_t(source.size()));
    return h;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzz::Input in(data, size);
    const std::uint8_t mode = in.byte();
    const Bytes source = in.piece();

    if (mode & 1) { // raw instructions
        Bytes patch = in.rest();
        if (mode & 2) {
            const Bytes h = header(source);
            for (std::size_t i = 0; i < h.size() && i < patch.size(); ++i)
                patch[i] = h[i];
        }
        Bytes output = {0xEE};
        const binary_patch_result result = apply_binary_patch(source, patch, output);
        if (result != binary_patch_result::ok)
            FUZZ_CHECK(output.empty(), "a refused patch left output");
        return 0;
    }

    // Valid instructions from the input, with the output they must give.
    Bytes patch = header(source), expected;
    while (in.left() > 0) {
        const std::uint8_t op = in.byte() % 3;
        if (op == 0) {
            const Bytes insert = in.piece();
            patch.push_back(1);
            patch.push_back(std::uint8_t(insert.size()));
            patch.insert(patch.end(), insert.begin(), insert.end());
            expected.insert(expected.end(), insert.begin(), insert.end());
        } else if (op == 1) {
            const Bytes insert = in.piece();
            patch.push_back(3);
            put_le32(patch, std::uint32_t(insert.size()));
            patch.insert(patch.end(), insert.begin(), insert.end());
            expected.insert(expected.end(), insert.begin(), insert.end());
        } else if (!source.empty()) {
            const std::size_t offset = in.byte() % source.size();
            const std::size_t length = in.byte() % (source.size() - offset + 1);
            patch.push_back(2);
            put_le32(patch, std::uint32_t(offset));
            put_le32(patch, std::uint32_t(length));
            expected.insert(expected.end(), source.begin() + offset, source.begin() + offset + length);
        }
    }
    Bytes output;
    FUZZ_CHECK(apply_binary_patch(source, patch, output) == binary_patch_result::ok, "a valid patch refused");
    FUZZ_CHECK(output == expected, "a valid patch gave other bytes");

    // Cut anywhere inside the instructions, the patch is refused whole.
    if (patch.size() > 9) {
        const Bytes cut(patch.begin(), patch.begin() + 8 + (mode % (patch.size() - 8)));
        Bytes partial;
        if (apply_binary_patch(source, cut, partial) != binary_patch_result::ok)
            FUZZ_CHECK(partial.empty(), "a refused patch left output");
    }
    return 0;
}
