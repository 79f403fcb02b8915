// Reading version files and checking component folders against them.
#include "test_support.h"
// Version files are written byte by byte from the package layout by the
// update library's own test support.
#include "../../lib/libswupdate/source/tests/processor_test_support.h"

#include <supprocessor/install_checks.h>
#include <supprocessor/sup_log.h>

#include <gtest/gtest.h>

using namespace processor_test;

namespace {

constexpr char PREFIX[] = "[ get_client_version        ] ";

class InstallChecks : public testing::Test {
protected:
    void SetUp() override
    {
        make_dir(component);
        write_file(component + "/tool", text("tool v1"));
        write_file(component + "/notes", text("notes"));
        version.new_version = 100;
        // A verified file (operation 1, with its digest) and a kept one
        // (operation 9, checked for presence only).
        version.tokens = {{1, "tool", 10, -1, {}, double_sha256(text("tool v1"))},
                          {9, "notes", 10}};
        write_file(version_file, package(version));
    }

    scratch_folder scratch;
    const std::string component = scratch / "client";
    const std::string version_file = scratch / "quorlix-client.ver";
    document version;
};

} // namespace

TEST_F(InstallChecks, GetVersionFormatsSixDigitsAtLeast)
{
    for (const std::uint64_t number : {100ull, 0ull, 1234567ull}) {
        version.new_version = number;
        ::unlink(version_file.c_str());
        write_file(version_file, package(version));
        std::string text;
        char expected[32];
        std::snprintf(expected, sizeof expected, "%06d", static_cast<int>(number));

        testing::internal::CaptureStderr();
        EXPECT_TRUE(get_version(version_file, text, PREFIX));
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(expected, text);
        EXPECT_EQ(std::string(PREFIX) + " in progress ...\n" + PREFIX + " : " + expected + "\n" +
                      PREFIX + " done.\n",
                  log);
    }
}

// The codes are the update library's: a file that does not inflate fails in
// the compressor (501) before anything could be decoded (401); a missing
// path is 101, also for a listed file whose digest is to be computed.
TEST_F(InstallChecks, GetVersionFailuresEmptyTheTextAndLogTheCode)
{
    const std::string plain = scratch / "plain.ver";
    write_file(plain, text("not a deflated document"));
    const std::string not_a_document = scratch / "other.ver";
    write_file(not_a_document, raw_deflate(text("not a document")));
    const struct {
        std::string path;
        int code;
    } cases[] = {{scratch / "missing.ver", 101}, {plain, 501}, {not_a_document, 401}};
    for (const auto& c : cases) {
        std::string text = "000099";
        testing::internal::CaptureStderr();
        EXPECT_FALSE(get_version(c.path, text, PREFIX)) << c.path;
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ("", text);
        EXPECT_NE(std::string::npos, log.find(std::string(PREFIX) + " error:  eXception caught." +
                                              std::to_string(c.code) + " "))
            << log;
        EXPECT_EQ(std::string::npos, log.find("done."));
    }
}

TEST_F(InstallChecks, CheckComponentFindsChangedAndMissingFiles)
{
    const struct {
        const char* what;
        const char* removed;  // relative to the test folder
        int code;             // 0: the check passes
    } cases[] = {
        {"intact", nullptr, 0},
        {"file changed", nullptr, 403},
        {"verified file missing", "client/tool", 101},
        {"kept file missing", "client/notes", 408},
        {"version file missing", "quorlix-client.ver", 101},
    };
    for (const auto& c : cases) {
        SetUp();
        if (c.code == 403)
            write_file(component + "/tool", text("tool v2"));
        if (c.removed != nullptr)
            ::unlink((scratch / c.removed).c_str());
        testing::internal::CaptureStderr();
        const bool result = check_component(component, version_file, PREFIX_CHECK_CLIENT_COMPONENT);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(c.code == 0, result) << c.what;
        const std::string expected =
            c.code == 0 ? " done.\n" : " error:  eXception caught." + std::to_string(c.code) + " ";
        EXPECT_NE(std::string::npos, log.find(PREFIX_CHECK_CLIENT_COMPONENT + expected))
            << c.what << "\n" << log;
    }
}
