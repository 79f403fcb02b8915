// What building the next version tree keeps of each file besides its bytes:
// owner, group and mode with the set-user-id and set-group-id bits, for
// kept and for patched files; and the bound on what one patch may build.
#include "processor_test_support.h"

#include <swupdate/processor.h>

#include <gtest/gtest.h>

using namespace processor_test;

namespace {

bytes le32(std::uint32_t v)
{
    return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
            static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
}

// "Wikipedia" (zero-seeded Adler-32 0x11DD0397, 9 bytes) to "Wiki!".
const bytes WIKI_TO_WIKI = {0x97, 0x03, 0xDD, 0x11, 0x09, 0x00, 0x00, 0x00,
                            0x02, 0, 0, 0, 0, 4, 0, 0, 0,
                            0x01, 0x01, '!'};

int apply(const document& doc, const std::string& old_tree, const std::string& new_tree)
{
    sw_update::processor p;
    p.load_package(package(doc));
    testing::internal::CaptureStderr();
    const int code = code_of([&] { p.apply_package(old_tree, new_tree, new_tree + "/listing"); });
    testing::internal::GetCapturedStderr();
    return code;
}

}  // namespace

TEST(ProcessorAttributes, SetIdBitsOwnerAndGroupSurviveKeepAndPatch)
{
    scratch_folder scratch;
    const std::string old_tree = scratch / "old";
    const std::string new_tree = scratch / "new";
    make_dir(old_tree, 0755);
    write_file(old_tree + "/suid-helper", text("helper"));
    write_file(old_tree + "/sgid-patched", text("Wikipedia"));
    const bool root = swupdate_test::running_as_root();
    for (const char* name : {"/suid-helper", "/sgid-patched"}) {
        if (root) {
            ASSERT_EQ(0, ::chown((old_tree + name).c_str(), 65534, 65533));
        }
    }
    ::chmod((old_tree + "/suid-helper").c_str(), 04755);
    ::chmod((old_tree + "/sgid-patched").c_str(), 02755);

    document doc;
    doc.tokens = {{9, "suid-helper", 10},
                  {2, "sgid-patched", -1, -1, WIKI_TO_WIKI, double_sha256(text("Wiki!"))}};
    ASSERT_EQ(-1, apply(doc, old_tree, new_tree));

    EXPECT_EQ(04755u, mode_of(new_tree + "/suid-helper"));
    EXPECT_EQ(02755u, mode_of(new_tree + "/sgid-patched"));
    EXPECT_EQ(text("Wiki!"), read_file(new_tree + "/sgid-patched"));
    for (const char* name : {"/suid-helper", "/sgid-patched"}) {
        struct stat st {};
        ::lstat((new_tree + name).c_str(), &st);
        EXPECT_EQ(root ? 65534u : ::getuid(), st.st_uid) << name;
        EXPECT_EQ(root ? 65533u : ::getgid(), st.st_gid) << name;
    }
    // The listing is an ordinary readable text file.
    EXPECT_EQ(0644u, mode_of(new_tree + "/listing"));
}

TEST(ProcessorAttributes, PatchAskingForTooMuchIsRefused)
{
    scratch_folder scratch;
    const std::string old_tree = scratch / "old";
    make_dir(old_tree, 0755);
    // Some 37 KB asking for 4,100 copies of a 64 KiB file: just past the
    // bound of 256 MiB.
    const bytes source(64 * 1024, 'q');
    write_file(old_tree + "/big", source);
    std::uint32_t low = 0, high = 0;
    for (std::uint8_t b : source) {
        low = (low + b) % 65521;
        high = (high + low) % 65521;
    }
    bytes patch = le32((high << 16) | low);
    const bytes size = le32(static_cast<std::uint32_t>(source.size()));
    patch.insert(patch.end(), size.begin(), size.end());
    const bytes copy_all = {0x02, 0, 0, 0, 0, 0x00, 0x00, 0x01, 0x00};
    for (int i = 0; i < 4100; ++i)
        patch.insert(patch.end(), copy_all.begin(), copy_all.end());

    document doc;
    doc.tokens = {{2, "big", -1, -1, patch, double_sha256(text("never built"))}};
    EXPECT_EQ(405, apply(doc, old_tree, scratch / "new"));
    EXPECT_FALSE(exists(scratch / "new/big"));
}
