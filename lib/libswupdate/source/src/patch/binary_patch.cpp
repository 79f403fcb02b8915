// Binary patch application (copy/insert instructions against one source).
#include "patch/binary_patch.h"

#include <swupdate/compressor.h>

#include <zlib.h>

#include <limits>

namespace sw_update {
namespace internal {

namespace {

const std::uint8_t OP_INSERT = 1;
const std::uint8_t OP_COPY = 2;
const std::uint8_t OP_INSERT_LONG = 3;
const std::size_t HEADER_SIZE = 8;

std::uint32_t read_le32(const std::uint8_t* p)
{
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// Walks the instructions. With output null it only checks them and adds up
// the size of the result in total; otherwise it appends the result to
// output. The checks are the same on both walks.
// source_size is the size of source, or, with no source (null, so no
// output either), the size the header names.
binary_patch_result walk(const std::uint8_t* source, std::size_t source_size,
                         const std::vector<std::uint8_t>& patch, std::uint64_t& total,
                         std::vector<std::uint8_t>* output)
{
    const std::size_t patch_size = patch.size();
    const std::uint8_t* p = patch.data();
    std::size_t pos = HEADER_SIZE;
    while (pos < patch_size) {
        const std::uint8_t op = p[pos++];
        const std::size_t left = patch_size - pos;
        switch (op) {
        case OP_INSERT:
        case OP_INSERT_LONG: {
            const std::size_t field = (op == OP_INSERT) ? 1 : 4;
            if (left < field)
                return binary_patch_result::truncated_instruction;
            const std::size_t count = (op == OP_INSERT) ? p[pos] : read_le32(p + pos);
            pos += field;
            if (count > left - field)
                return binary_patch_result::truncated_instruction;
            if (output)
                output->insert(output->end(), p + pos, p + pos + count);
            total += count;
            pos += count;
            break;
        }
        case OP_COPY: {
            if (left < 8)
                return binary_patch_result::truncated_instruction;
            const std::size_t offset = read_le32(p + pos);
            const std::size_t count = read_le32(p + pos + 4);
            pos += 8;
            // The offset must name a byte of the source.
            if (offset >= source_size || count > source_size - offset)
                return binary_patch_result::copy_out_of_range;
            if (output)
                output->insert(output->end(), source + offset, source + offset + count);
            total += count;
            break;
        }
        default:
            return binary_patch_result::unknown_instruction;
        }
    }
    return binary_patch_result::ok;
}

binary_patch_result run(const std::vector<std::uint8_t>& source,
                        const std::vector<std::uint8_t>& patch,
                        std::vector<std::uint8_t>& output)
{
    if (patch.size() < HEADER_SIZE)
        return binary_patch_result::header_too_short;
    const std::uint8_t* p = patch.data();
    // A 4-byte size cannot name a source of 4 GiB or more.
    if (source.size() > std::numeric_limits<std::uint32_t>::max() ||
        read_le32(p + 4) != static_cast<std::uint32_t>(source.size()))
        return binary_patch_result::source_size_mismatch;
    if (read_le32(p) != binary_patch_checksum(source.data(), source.size()))
        return binary_patch_result::source_checksum_mismatch;

    // Every copy may ask for the whole source again: the size of the result
    // is known, and bounded, before a byte of it is allocated.
    std::uint64_t total = 0;
    const binary_patch_result checked = walk(source.data(), source.size(), patch, total, nullptr);
    if (checked != binary_patch_result::ok)
        return checked;
    if (total > max_patch_output(source.size(), patch.size()))
        return binary_patch_result::output_too_large;
    output.reserve(static_cast<std::size_t>(total));
    std::uint64_t written = 0;
    return walk(source.data(), source.size(), patch, written, &output);
}

}  // namespace

std::uint32_t binary_patch_checksum(const std::uint8_t* data, std::size_t size)
{
    // libxdiff's fingerprint starts both Adler sums at 0, not at 1 as RFC 1950
    // does: zlib's adler32 seeded with 0 gives the same value, and no bytes
    // give 0. zlib takes the length as uInt; feed large inputs in slices.
    uLong sum = 0;
    const std::size_t slice = 1u << 30;
    while (size > 0) {
        const std::size_t n = size < slice ? size : slice;
        sum = adler32(sum, data, static_cast<uInt>(n));
        data += n;
        size -= n;
    }
    return static_cast<std::uint32_t>(sum);
}

std::uint64_t binary_patch_output_size(const std::vector<std::uint8_t>& patch)
{
    if (patch.size() < HEADER_SIZE)
        return 0;
    // The instructions are checked against the source the header names;
    // a patch that fails there builds nothing.
    const std::size_t source_size = read_le32(patch.data() + 4);
    std::uint64_t total = 0;
    if (walk(nullptr, source_size, patch, total, nullptr) != binary_patch_result::ok ||
        total > max_patch_output(source_size, patch.size()))
        return 0;
    return total;
}

binary_patch_result apply_binary_patch(const std::vector<std::uint8_t>& source,
                                       const std::vector<std::uint8_t>& patch,
                                       std::vector<std::uint8_t>& output)
{
    output.clear();
    const binary_patch_result result = run(source, patch, output);
    if (result != binary_patch_result::ok)
        std::vector<std::uint8_t>().swap(output);
    return result;
}

}  // namespace internal
}  // namespace sw_update
