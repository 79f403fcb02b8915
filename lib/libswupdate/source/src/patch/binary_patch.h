// Application of binary patches in the copy/insert format of libxdiff's
// binary diff, the format update packages carry for patched files.
//
// A patch is an 8-byte header followed by instructions, every number
// least significant byte first:
//   header   checksum of the source (4 bytes), size of the source (4 bytes)
//   1 (INS)  one length byte n, then n bytes to insert
//   2 (CPY)  offset (4 bytes) and length (4 bytes) of a source range to copy
//   3 (INSB) a 4-byte length n, then n bytes to insert
// The patch comes from a package, so every length and offset is checked
// against the bytes that are really there before it is used, and the size of
// the result is added up and bounded before any of it is built: a few
// copies of the whole source would otherwise ask for gigabytes.
#ifndef SWUPDATE_PATCH_BINARY_PATCH_H
#define SWUPDATE_PATCH_BINARY_PATCH_H

#include <swupdate/compressor.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace sw_update {
namespace internal {

enum class binary_patch_result {
    ok,
    header_too_short,       // fewer than 8 bytes
    source_size_mismatch,   // the header names a source of another size
    source_checksum_mismatch,  // the header names another source's checksum
    truncated_instruction,  // an instruction or its data runs past the end
    copy_out_of_range,      // a copy starts at or past the end of the
                            // source, or reaches past it
    unknown_instruction,    // an opcode other than 1, 2 and 3
    output_too_large        // the result would pass max_patch_output
};

// The most bytes a patch may build: as much as one package may inflate to,
// or, for a source larger than that, the source and the patch together.
constexpr std::uint64_t max_patch_output(std::uint64_t source_size, std::uint64_t patch_size)
{
    return source_size + patch_size > max_inflated_size ? source_size + patch_size
                                                        : max_inflated_size;
}

// Applies `patch` to `source` and replaces `output` with the result. On any
// result other than ok, `output` is left empty. Never reads outside the two
// inputs; allocation failures surface as std::bad_alloc.
binary_patch_result apply_binary_patch(const std::vector<std::uint8_t>& source,
                                       const std::vector<std::uint8_t>& patch,
                                       std::vector<std::uint8_t>& output);

// The size of what apply_binary_patch builds from patch and a source of
// the size its header names, told from the instructions alone; 0 when it
// would build nothing (a patch too short, malformed, reaching past that
// source or building too much).
std::uint64_t binary_patch_output_size(const std::vector<std::uint8_t>& patch);

// The checksum the patch header carries for its source: Adler-32 (RFC 1950)
// with both sums starting at 0 instead of 1, as libxdiff computes it; the
// checksum of no bytes is 0.
std::uint32_t binary_patch_checksum(const std::uint8_t* data, std::size_t size);

}  // namespace internal
}  // namespace sw_update

#endif
