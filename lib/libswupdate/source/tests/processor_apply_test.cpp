// Building the next version tree from an update package: every operation,
// the applied-patch listing, and failures that must leave the old tree as
// it was.
#include "processor_test_support.h"

#include <swupdate/processor.h>
#include <swupdate/tree_writes.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>

using namespace processor_test;

namespace {

class ProcessorApply : public testing::Test {
public:
    void SetUp() override
    {
        make_dir(old_tree, 0755);
        write_file(old_tree + "/keep.txt", text("keep me"), 0640);
        write_file(old_tree + "/plain.txt", text("plain"), 0604);
        make_dir(old_tree + "/sub", 0750);
        write_file(old_tree + "/sub/patched.bin", text("Wikipedia"), 0604);
        make_dir(old_tree + "/gonedir", 0755);
        write_file(old_tree + "/gonedir/x", text("x"));
        write_file(old_tree + "/untracked.txt", text("no token"), 0640);
        write_file(old_tree + "/ignored.txt", text("reserved"));

        package_doc.product = 0x1A2B3;
        package_doc.so_id = 0x1A2;
        package_doc.old_version = 42;
        package_doc.new_version = 1234567;
        package_doc.post_action = 0;
        package_doc.tokens = {
            {1, "keep.txt", 10, -1, {}, double_sha256(text("keep me"))},
            {9, "plain.txt", 10},
            {9, "sub", 20},
            {2, "sub/patched.bin", -1, -1, WIKI_PATCH, double_sha256(text("WikiWIK!!pedia"))},
            {6, "gonedir"},
            {4, "gonedir/x"},
            {7, "ignored.txt"},
            {5, "newdir", -1, 0750},
            {3, "newdir/new.txt", -1, 0640, text("fresh")},
            {1, "not-in-old-tree.txt", 10},
        };
    }

    // Starts again from the old tree alone.
    void reset()
    {
        for (const char* name : {"000042", "1234567", "listing", "outside"})
            remove_all(scratch / name);
        package_doc = document();
        SetUp();
    }

    // Applies package_doc; returns the code raised, or -1.
    int apply(const std::string& listing)
    {
        sw_update::processor p;
        p.load_package(package(package_doc));
        testing::internal::CaptureStderr();
        const int code = code_of([&] { p.apply_package(old_tree, new_tree, listing); });
        log = testing::internal::GetCapturedStderr();
        return code;
    }

    scratch_folder scratch;
    const std::string old_tree = scratch / "000042";
    const std::string new_tree = scratch / "1234567";
    const std::string listing = new_tree + "/patch-applied-client.1234567";
    document package_doc;
    std::string log;
};

}  // namespace

TEST_F(ProcessorApply, BuildsTheNewTreeAndTheListing)
{
    const tree_snapshot old_before = snapshot(old_tree);
    ASSERT_EQ(-1, apply(listing));
    EXPECT_EQ(old_before, snapshot(old_tree));

    const tree_snapshot built = snapshot(new_tree);
    const std::string listing_text = "product    :01A2B3\r\n"
                                     "so-id      :0001A2\r\n"
                                     "new-version:1234567\r\n"
                                     "old-version:000042\r\n"
                                     "post-action:00\r\n"
                                     "delete     :gonedir/x\r\n"
                                     "delete     :gonedir\r\n";
    const tree_snapshot expected = {
        {"keep.txt", {S_IFREG | 0640, "keep me"}},
        {"plain.txt", {S_IFREG | 0604, "plain"}},
        {"sub", {S_IFDIR | 0750, ""}},
        {"sub/patched.bin", {S_IFREG | 0604, "WikiWIK!!pedia"}},
        // A file no token names is carried over as a folder of its mode.
        {"untracked.txt", {S_IFDIR | 0640, ""}},
        {"newdir", {S_IFDIR | 0750, ""}},
        {"newdir/new.txt", {S_IFREG | 0640, "fresh"}},
        {"patch-applied-client.1234567", {S_IFREG | 0644, listing_text}},
    };
    EXPECT_EQ(expected, built);
    EXPECT_EQ(0700u, mode_of(new_tree));

    EXPECT_NE(std::string::npos, log.find("ignore: " + std::string(40 - 11, ' ') + "ignored.txt\n"));
    EXPECT_NE(std::string::npos, log.find("not-in-old-tree.txt\n"));
    EXPECT_NE(std::string::npos, log.find("   done.check   passed.\n"));
}

TEST_F(ProcessorApply, EmptyPackageTurnsEveryEntryIntoAFolder)
{
    package_doc = document();
    ASSERT_EQ(-1, apply(listing));
    const tree_snapshot built = snapshot(new_tree);
    EXPECT_EQ(9u, built.size());
    for (const auto& entry : built) {
        if (entry.first.find("patch-applied-client") == std::string::npos) {
            EXPECT_TRUE(S_ISDIR(entry.second.mode)) << entry.first;
        }
    }
    EXPECT_EQ(text("product    :000000\r\nso-id      :000000\r\nnew-version:000000\r\n"
                   "old-version:000000\r\npost-action:00\r\n"),
              read_file(listing));
}

TEST_F(ProcessorApply, FailuresLeaveTheOldTreeAsItWas)
{
    struct failure_case {
        const char* name;
        std::function<void(ProcessorApply&)> change;
        int code;
    };
    const std::vector<failure_case> cases = {
        {"new tree exists", [](ProcessorApply& t) { make_dir(t.new_tree); }, 402},
        {"listing exists", [](ProcessorApply& t) { write_file(t.scratch / "listing", text("old")); }, 404},
        {"kept file changed", [](ProcessorApply& t) { t.package_doc.tokens[0].digest = double_sha256(text("other")); }, 403},
        {"patch for another source", [](ProcessorApply& t) { t.package_doc.tokens[3].data[0] ^= 1; }, 405},
        {"patch cut short", [](ProcessorApply& t) { t.package_doc.tokens[3].data.resize(12); }, 405},
        {"patch without data", [](ProcessorApply& t) { t.package_doc.tokens[3].data.clear(); }, 405},
        {"patched result differs", [](ProcessorApply& t) { t.package_doc.tokens[3].digest = double_sha256(text("x")); }, 403},
        {"patch of a folder", [](ProcessorApply& t) { t.package_doc.tokens[2].op = 2; }, 407},
        {"kept entry without kind", [](ProcessorApply& t) { t.package_doc.tokens[1].kind = -1; }, 409},
        {"verified folder", [](ProcessorApply& t) { t.package_doc.tokens[2].op = 1; }, 102},
        {"removed folder keeps content", [](ProcessorApply& t) {
             t.package_doc.tokens.erase(t.package_doc.tokens.begin() + 5);
         }, 116},
        // A kept file is copied as the file it is: never through a link,
        // and a FIFO in its place is refused, not waited on.
        {"kept file is a link", [](ProcessorApply& t) {
             ASSERT_EQ(0, ::unlink((t.old_tree + "/plain.txt").c_str())) << std::strerror(errno);
             ASSERT_EQ(0, ::symlink("keep.txt", (t.old_tree + "/plain.txt").c_str())) << std::strerror(errno);
         }, 109},
        {"kept file is a fifo", [](ProcessorApply& t) {
             ::unlink((t.old_tree + "/plain.txt").c_str());
             ::mkfifo((t.old_tree + "/plain.txt").c_str(), 0644);
         }, 109},
        {"link out of the old tree", [](ProcessorApply& t) {
             make_dir(t.scratch / "outside");
             write_file(t.scratch / "outside/secret", text("secret"));
             ASSERT_EQ(0, ::symlink((t.scratch / "outside").c_str(), (t.old_tree + "/link").c_str()))
                 << std::strerror(errno);
         }, 409},
    };
    for (const failure_case& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        c.change(*this);
        const tree_snapshot before = snapshot(old_tree);
        const std::string listing_path =
            std::string(c.name) == "listing exists" ? scratch / "listing" : listing;
        EXPECT_EQ(c.code, apply(listing_path));
        EXPECT_EQ(before, snapshot(old_tree));
    }
    // A patched file whose digest differs stays where it was built.
    reset();
    package_doc.tokens[3].digest = double_sha256(text("x"));
    EXPECT_EQ(403, apply(listing));
    EXPECT_EQ(text("WikiWIK!!pedia"), read_file(new_tree + "/sub/patched.bin"));
    EXPECT_NE(std::string::npos, log.find("   done.check   failed.\n"));
}

TEST_F(ProcessorApply, LaterTokenOfTheSamePathIsHandledAsNew)
{
    package_doc.tokens.push_back({3, "plain.txt", -1, 0600, text("second")});
    package_doc.tokens.push_back({3, "fresh.txt", -1, 0600, text("new file")});
    // The duplicate meets an existing file in the new tree: write refuses it.
    EXPECT_EQ(104, apply(listing));
    EXPECT_EQ(text("plain"), read_file(new_tree + "/plain.txt"));
}

// A verified kept file keeps its owner, group and set-id bits and is checked
// from the bytes it was copied from; a large new file, whose bytes the
// package holds in its inflated buffer, is written whole.
TEST_F(ProcessorApply, KeptFilesKeepSetIdBitsAndOwnerAndLargeNewFilesArriveWhole)
{
    const bool root = ::geteuid() == 0;
    if (root) {
        ASSERT_EQ(0, ::chown((old_tree + "/keep.txt").c_str(), 65534, 65534));
    }
    ASSERT_EQ(0, ::chmod((old_tree + "/keep.txt").c_str(), 06755));
    bytes large(300000);
    for (std::size_t i = 0; i < large.size(); ++i)
        large[i] = static_cast<std::uint8_t>(i * 31 + (i >> 9));
    package_doc.tokens.push_back({3, "newdir/large.bin", -1, 0604, large});

    ASSERT_EQ(-1, apply(listing));
    struct stat st;
    ASSERT_EQ(0, ::stat((new_tree + "/keep.txt").c_str(), &st));
    EXPECT_EQ(06755u, st.st_mode & 07777);
    if (root) {
        EXPECT_EQ(65534u, st.st_uid);
        EXPECT_EQ(65534u, st.st_gid);
    }
    EXPECT_EQ(text("keep me"), read_file(new_tree + "/keep.txt"));
    EXPECT_NE(std::string::npos, log.find("keep.txt ...   passed.\n"));
    EXPECT_EQ(large, read_file(new_tree + "/newdir/large.bin"));
    EXPECT_EQ(0604u, mode_of(new_tree + "/newdir/large.bin"));

    // A verified kept file that differs is copied, then refused.
    reset();
    write_file(old_tree + "/keep.txt.tmp", text("changed"), 0640);
    ::rename((old_tree + "/keep.txt.tmp").c_str(), (old_tree + "/keep.txt").c_str());
    EXPECT_EQ(403, apply(listing));
    EXPECT_EQ(text("changed"), read_file(new_tree + "/keep.txt"));
    EXPECT_NE(std::string::npos, log.find("keep.txt ...   failed.\n"));
}

namespace {

// Every entry below root, each file with its size.
sw_update::tree_entries entries_of(const std::string& root)
{
    sw_update::tree_entries out;
    for_each_entry(root, [&](const std::string& rel, const std::string&, const struct stat& st) {
        out[rel] = sw_update::tree_entry{S_ISDIR(st.st_mode),
                                         S_ISDIR(st.st_mode) ? 0u : std::uint64_t(st.st_size)};
    });
    return out;
}

}  // namespace

// What the next tree will hold is told from the package and the old tree's
// sizes alone, and is what apply_package then builds: kept files as large
// as the old ones, a patch that copies its source twelve times as twelve
// times its source (its own size says nothing of that), new files as their
// data, unnamed entries as folders, removed and ignored entries not at all.
TEST_F(ProcessorApply, TheEntriesToldBeforehandAreTheOnesBuilt)
{
    const bytes big(64u << 10, 0x3C);
    write_file(old_tree + "/big.bin", big);
    const std::uint32_t sum = [&] {
        std::uint32_t a = 0, b = 0;
        for (const std::uint8_t c : big) {
            a = (a + c) % 65521;
            b = (b + a) % 65521;
        }
        return (b << 16) | a;
    }();
    bytes copies = {std::uint8_t(sum), std::uint8_t(sum >> 8), std::uint8_t(sum >> 16),
                    std::uint8_t(sum >> 24), 0x00, 0x00, 0x01, 0x00};
    bytes built_big;
    for (int i = 0; i < 12; ++i) {
        copies.insert(copies.end(), {0x02, 0, 0, 0, 0, 0x00, 0x00, 0x01, 0x00});
        built_big.insert(built_big.end(), big.begin(), big.end());
    }
    package_doc.tokens.push_back({2, "big.bin", 10, -1, copies, double_sha256(built_big)});

    const sw_update::next_tree told =
        sw_update::next_tree_entries(package(package_doc), entries_of(old_tree));
    ASSERT_EQ(-1, apply(listing)) << log;

    sw_update::tree_entries built = entries_of(new_tree);
    const std::string listing_name = "patch-applied-client.1234567";
    ASSERT_EQ(1u, built.count(listing_name));
    EXPECT_GE(told.listing_size, built[listing_name].size);
    built.erase(listing_name);
    EXPECT_TRUE(built == told.entries);
    EXPECT_EQ(12u * big.size(), told.entries.at("big.bin").size);
    EXPECT_EQ(1234567, told.new_version);

    // A patch that cannot build anything (its copy reaches past the source
    // its header names) counts for nothing.
    copies.insert(copies.end(), {0x02, 1, 0, 0, 0, 0x00, 0x00, 0x01, 0x00});
    package_doc.tokens.back() = {2, "big.bin", 10, -1, copies, {}};
    EXPECT_EQ(0u, sw_update::next_tree_entries(package(package_doc), entries_of(old_tree))
                      .entries.at("big.bin")
                      .size);
}
