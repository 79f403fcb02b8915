// Binary patch application: patches are written out by hand from the
// format (header, INS, CPY, INSB), not produced by the code under test.
#include "../src/patch/binary_patch.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

using sw_update::internal::apply_binary_patch;
using sw_update::internal::binary_patch_checksum;
using sw_update::internal::binary_patch_result;

namespace {

typedef std::vector<std::uint8_t> bytes;

bytes text(const std::string& s) { return bytes(s.begin(), s.end()); }

bytes cat(std::initializer_list<bytes> parts)
{
    bytes out;
    for (const bytes& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

// "Wikipedia" has the published Adler-32 0x11E60398. The header's checksum
// starts both sums at 0 instead of 1, so over these 9 bytes the low sum is 1
// less and the high sum 9 less: 0x11DD0397. The header is that checksum and
// the size 9, least significant byte first.
const bytes WIKI_HEADER = {0x97, 0x03, 0xDD, 0x11, 0x09, 0x00, 0x00, 0x00};

}  // namespace

TEST(BinaryPatch, ChecksumIsAdler32SeededWithZero)
{
    const bytes wiki = text("Wikipedia");
    EXPECT_EQ(0x11DD0397u, binary_patch_checksum(wiki.data(), wiki.size()));
    // "a": both sums are 0x61 (RFC 1950's Adler-32 would give 0x00620062).
    const bytes a = text("a");
    EXPECT_EQ(0x00610061u, binary_patch_checksum(a.data(), a.size()));
    EXPECT_EQ(0u, binary_patch_checksum(nullptr, 0));
}

TEST(BinaryPatch, CopiesAndInsertsInOrder)
{
    const bytes patch = cat({WIKI_HEADER,
                             {0x02, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00},  // CPY 0,4
                             {0x01, 0x03}, text("WIK"),                                // INS 3
                             {0x03, 0x02, 0x00, 0x00, 0x00}, text("!!"),               // INSB 2
                             {0x02, 0x04, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00},  // CPY 4,5
                             {0x01, 0x00}});                                           // INS 0
    bytes out = text("stale");
    ASSERT_EQ(binary_patch_result::ok, apply_binary_patch(text("Wikipedia"), patch, out));
    EXPECT_EQ(text("WikiWIK!!pedia"), out);
}

TEST(BinaryPatch, EmptySourceAndEmptyResult)
{
    // The checksum of no bytes is 0.
    const bytes empty_header = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    bytes out;
    ASSERT_EQ(binary_patch_result::ok,
              apply_binary_patch(bytes(), cat({empty_header, {0x01, 0x03}, text("abc")}), out));
    EXPECT_EQ(text("abc"), out);

    out = text("stale");
    ASSERT_EQ(binary_patch_result::ok, apply_binary_patch(text("Wikipedia"), WIKI_HEADER, out));
    EXPECT_TRUE(out.empty());
}

TEST(BinaryPatch, MalformedPatchesAreRefused)
{
    struct malformed_case {
        const char* name;
        bytes patch;
        binary_patch_result expected;
    };
    const std::vector<malformed_case> cases = {
        {"empty", {}, binary_patch_result::header_too_short},
        {"seven header bytes", {0x97, 0x03, 0xDD, 0x11, 0x09, 0x00, 0x00},
         binary_patch_result::header_too_short},
        {"other size", {0x97, 0x03, 0xDD, 0x11, 0x0A, 0x00, 0x00, 0x00},
         binary_patch_result::source_size_mismatch},
        {"other checksum", {0x98, 0x03, 0xDD, 0x11, 0x09, 0x00, 0x00, 0x00},
         binary_patch_result::source_checksum_mismatch},
        {"RFC 1950 Adler-32 of the source", {0x98, 0x03, 0xE6, 0x11, 0x09, 0x00, 0x00, 0x00},
         binary_patch_result::source_checksum_mismatch},
        {"INS without length", cat({WIKI_HEADER, {0x01}}), binary_patch_result::truncated_instruction},
        {"INS data cut short", cat({WIKI_HEADER, {0x01, 0x05}, text("abcd")}),
         binary_patch_result::truncated_instruction},
        {"INSB length cut short", cat({WIKI_HEADER, {0x03, 0x01, 0x00, 0x00}}),
         binary_patch_result::truncated_instruction},
        {"INSB length past the end", cat({WIKI_HEADER, {0x03, 0xFF, 0xFF, 0xFF, 0xFF}, text("ab")}),
         binary_patch_result::truncated_instruction},
        {"CPY operands cut short", cat({WIKI_HEADER, {0x02, 0, 0, 0, 0, 1, 0, 0}}),
         binary_patch_result::truncated_instruction},
        {"CPY offset past the source", cat({WIKI_HEADER, {0x02, 10, 0, 0, 0, 0, 0, 0, 0}}),
         binary_patch_result::copy_out_of_range},
        {"CPY end past the source", cat({WIKI_HEADER, {0x02, 5, 0, 0, 0, 5, 0, 0, 0}}),
         binary_patch_result::copy_out_of_range},
        {"CPY at the source's size", cat({WIKI_HEADER, {0x02, 9, 0, 0, 0, 0, 0, 0, 0}}),
         binary_patch_result::copy_out_of_range},
        {"CPY offset wraps", cat({WIKI_HEADER, {0x02, 0xFF, 0xFF, 0xFF, 0xFF, 2, 0, 0, 0}}),
         binary_patch_result::copy_out_of_range},
        {"CPY length wraps", cat({WIKI_HEADER, {0x02, 1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}}),
         binary_patch_result::copy_out_of_range},
        {"opcode 0", cat({WIKI_HEADER, {0x00}}), binary_patch_result::unknown_instruction},
        {"opcode 4 after a good insert", cat({WIKI_HEADER, {0x01, 0x01, 'x', 0x04}}),
         binary_patch_result::unknown_instruction},
    };
    for (const malformed_case& c : cases) {
        SCOPED_TRACE(c.name);
        bytes out = text("stale");
        EXPECT_EQ(c.expected, apply_binary_patch(text("Wikipedia"), c.patch, out));
        EXPECT_TRUE(out.empty());
    }
}

TEST(BinaryPatch, OutputIsBoundedBeforeAnythingIsBuilt)
{
    // 4,508 bytes over a 1 MiB source asking for 500 copies of all of it:
    // 500 MiB. Refused as a whole; in a child, to see that it never came
    // near allocating it.
    const bytes source(std::size_t(1) << 20, 0x5A);
    const std::uint32_t sum = binary_patch_checksum(source.data(), source.size());
    bytes patch = {static_cast<std::uint8_t>(sum), static_cast<std::uint8_t>(sum >> 8),
                   static_cast<std::uint8_t>(sum >> 16), static_cast<std::uint8_t>(sum >> 24),
                   0x00, 0x00, 0x10, 0x00};
    for (int i = 0; i < 500; ++i)
        patch.insert(patch.end(), {0x02, 0, 0, 0, 0, 0x00, 0x00, 0x10, 0x00});
    ASSERT_EQ(4508u, patch.size());

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        struct rusage before {}, after {};
        ::getrusage(RUSAGE_SELF, &before);
        bytes out = text("stale");
        const binary_patch_result result = apply_binary_patch(source, patch, out);
        ::getrusage(RUSAGE_SELF, &after);
        if (result != binary_patch_result::output_too_large || !out.empty())
            ::_exit(1);
        // ru_maxrss is in KiB: the peak may not have grown by 64 MiB.
        ::_exit(after.ru_maxrss - before.ru_maxrss < 64 * 1024 ? 0 : 2);
    }
    int status = 0;
    ASSERT_EQ(child, ::waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status)) << "1: not refused, 2: memory was taken";

    // The same copies, fewer of them, build what they ask for.
    patch.resize(8 + 3 * 9);
    bytes out;
    ASSERT_EQ(binary_patch_result::ok, apply_binary_patch(source, patch, out));
    EXPECT_EQ(3 * source.size(), out.size());
}
