// Reading a version file's entries: paths and folders in the file's order,
// and the same refusals as loading it.
#include "processor_test_support.h"

#include <swupdate/version_listing.h>

#include <gtest/gtest.h>

using namespace processor_test;

namespace {

TEST(VersionListing, EntriesInTheFilesOrder)
{
    document d;
    d.new_version = 42;
    d.tokens = {{9, "bin", 20}, {1, "bin/tool", 10, -1, bytes(), double_sha256(text("x"))},
                {9, "README", 10}, {9, "no-kind"}};
    for (const bool taken_over : {false, true}) {
        SCOPED_TRACE(taken_over);
        bytes file = package(d);
        const sw_update::version_listing listing =
            taken_over ? sw_update::version_listing(std::move(file)) : sw_update::version_listing(file);
        EXPECT_EQ(42, listing.version());
        ASSERT_EQ(4u, listing.size());
        const std::pair<std::string, bool> expected[] = {
            {"bin", true}, {"bin/tool", false}, {"README", false}, {"no-kind", false}};
        for (std::size_t i = 0; i < listing.size(); ++i) {
            EXPECT_EQ(expected[i].first, listing.path(i));
            EXPECT_EQ(expected[i].second, listing.is_folder(i));
        }
    }
}

TEST(VersionListing, RefusesWhatIsNoVersionFile)
{
    document patched;
    patched.tokens = {{9, "a", 10}, {2, "b", 10}};
    document escaping;
    escaping.tokens = {{9, "../b", 10}};
    const struct {
        const char* name;
        bytes file;
        int code;
    } cases[] = {
        {"not deflate", {0xFF, 0xFF}, sw_update::error_decompress_failed},
        {"not a document", raw_deflate(text("text")), sw_update::error_decode_failed},
        {"path out of the tree", package(escaping), sw_update::error_decode_failed},
        {"an entry that is not kept", package(patched), sw_update::error_not_allowed_here},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.code, code_with_zero_sub_code([&] { sw_update::version_listing listing(c.file); }));
    }
}

} // namespace
