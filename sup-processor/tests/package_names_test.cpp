// Update package names: fields, validity, the filters that remove what does
// not belong in the updates folder, the sort and the chain test.
#include "test_support.h"

#include <supprocessor/package_names.h>

#include <swupdate/exception.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

using sup_test::exists;
using sup_test::temp_dir;
using sup_test::write_text;

namespace {

using names = std::vector<std::string>;

// Checks the parsing and filtering of update package names: splitting a name into its dash and dot
// fields, deciding whether a name is valid, the filters that trim a list of names and delete the
// rejected entries from a folder, the sort, and the test that packages form an unbroken version
// chain. The UpdatesFolder tests use a fresh temporary folder each, where add_file creates an
// entry and returns its name. This lets one list name both real files and entries that are absent
// or are links. VALID is the reference name that every field and validity case starts from.
const char VALID[] = "quorlix-client-mac-ppc-000100-000200.sup";

// Only the last '/' or '\\' counts as a folder separator, so mixed separators give the same
// fields. Index 7 lies past the last field and yields an empty string.
TEST(PackageNames, FieldsAreSplitAtDashAndDotAfterTheLastFolderSeparator)
{
    const names expected{"quorlix", "client", "mac", "ppc", "000100", "000200", "sup", ""};
    for (const std::string& name : {std::string(VALID), "sub/" + std::string(VALID),
                                   "sub\\" + std::string(VALID), "a\\b/" + std::string(VALID),
                                   "a/b\\" + std::string(VALID)}) {
        for (std::size_t i = 0; i < expected.size(); ++i)
            EXPECT_EQ(package_name_field(name, i), expected[i]) << name << " field " << i;
    }
    // Two dashes in a row make an empty field, so index 1 is "" and the next field moves to index
    // 2.
    EXPECT_EQ(package_name_field("quorlix--client", 1), "");
    EXPECT_EQ(package_name_field("quorlix--client", 2), "client");
    // "a.b-c.old" splits at both dots and the dash, giving a, b, c and old.
    EXPECT_EQ(package_name_field("a.b-c.old", 3), "old");
}

TEST(PackageNames, ValidityOfNames)
{
    // Lowercase fields, a known component, platform and architecture, both version fields and the
    // ".sup" extension are all required. A trailing ".old" is still accepted, and versions need
    // not be six digits.
    const struct {
        std::string name;
        bool valid;
    } cases[] = {
        {VALID, true},
        {"quorlix-system-win-x86-000100-000200.sup", true},
        {"quorlix-client-lin-x86-1-2.sup", true},
        {"dir/quorlix-client-mac-ppc-000100-000200.sup", true},
        {std::string(VALID) + ".old", true},
        {"quorlix-client-mac-ppc-000100-000200.SUP", false},
        {"Quorlix-client-mac-ppc-000100-000200.sup", false},
        {"quorlix--client-mac-ppc-000100-000200.sup", false},
        {"quorlix-server-mac-ppc-000100-000200.sup", false},
        {"quorlix-client-osx-ppc-000100-000200.sup", false},
        {"quorlix-client-mac-arm-000100-000200.sup", false},
        {"quorlix-client-mac-ppc-000100.sup", false},
        {"quorlix-client-mac-ppc-000100-000200", false},
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sup_package_name(c.name).is_valid(), c.valid) << c.name;
}

class UpdatesFolder : public ::testing::Test {
protected:
    // Writes the file and returns its bare name, so the call can sit inside a list initialiser.
    std::string add_file(const std::string& name)
    {
        write_text(dir / name, "package");
        return name;
    }
    temp_dir dir;
};

TEST_F(UpdatesFolder, ValidationKeepsValidNamesAndRemovesEverythingElse)
{
    ASSERT_EQ(::mkdir((dir / "junk").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((dir / "junk/deeper").c_str(), 0700), 0);
    add_file("junk/deeper/file");
    // "junk" is a folder holding nested content, which validation must remove as a whole.
    names list{add_file("quorlix-client-mac-ppc-000200-000300.sup"),
               add_file("quorlix-client-mac-ppc-000100-000200.SUP"), "junk",
               add_file("Quorlix-client-mac-ppc-000100-000200.sup"),
               add_file("quorlix-system-mac-ppc-000100-000200.sup.old")};

    // Valid names stay in the list in their original order, and every rejected entry is deleted
    // from disk.
    validate_package_names(list, dir.path());

    EXPECT_EQ(list, (names{"quorlix-client-mac-ppc-000200-000300.sup",
                           "quorlix-system-mac-ppc-000100-000200.sup.old"}));
    EXPECT_TRUE(exists(dir / "quorlix-client-mac-ppc-000200-000300.sup"));
    EXPECT_TRUE(exists(dir / "quorlix-system-mac-ppc-000100-000200.sup.old"));
    EXPECT_FALSE(exists(dir / "quorlix-client-mac-ppc-000100-000200.SUP"));
    EXPECT_FALSE(exists(dir / "Quorlix-client-mac-ppc-000100-000200.sup"));
    EXPECT_FALSE(exists(dir / "junk"));
}

// The links are removed themselves, and nothing is followed through them: the folder outside keeps
// its file.
TEST_F(UpdatesFolder, LinksWithInvalidNamesGoAsLinks)
{
    // A link to a folder of files elsewhere, a dangling link and a loop.
    temp_dir outside;
    write_text(outside / "precious", "keep");
    ASSERT_EQ(0, ::symlink(outside.path().c_str(), (dir / "mirror").c_str()));
    ASSERT_EQ(0, ::symlink((dir / "gone").c_str(), (dir / "stale").c_str()));
    ASSERT_EQ(0, ::symlink("loop", (dir / "loop").c_str()));
    names list{"mirror", "stale", "loop", add_file(VALID)};

    validate_package_names(list, dir.path());

    EXPECT_EQ(list, names{VALID});
    for (const char* link : {"mirror", "stale", "loop"}) {
        struct stat st;
        EXPECT_NE(0, ::lstat((dir / link).c_str(), &st)) << link;
    }
    EXPECT_EQ(sup_test::read_text(outside / "precious"), "keep");
}

TEST_F(UpdatesFolder, FailedRemovalThrowsAndKeepsOnlyTheNamesAcceptedSoFar)
{
    // "not-there" appears in the list but not on disk, so removing it fails.
    names list{add_file(VALID), "not-there", add_file("quorlix-system-mac-ppc-000100-000200.sup")};
    try {
        validate_package_names(list, dir.path());
        FAIL() << "removing a missing entry must fail";
    } catch (const sw_update::exception& e) {
        // Code 101 is the code this failure raises. The third name, though valid, was never
        // reached, so the list keeps only VALID.
        EXPECT_EQ(e.get_code(), 101);
    }
    EXPECT_EQ(list, names{VALID});
}

TEST_F(UpdatesFolder, FilterRemovesPackagesStartingBelowTheCurrentVersion)
{
    names list{add_file("quorlix-client-mac-ppc-000100-000200.sup"),
               add_file("quorlix-system-mac-ppc-000099-000100.sup"),
               add_file("quorlix-client-mac-ppc-1-2.sup"),
               add_file("quorlix-client-mac-ppc-000101-000200.sup"),
               add_file("quorlix-client-mac-ppc-000100-000200.SUP")};

    // "000100" is the current version: a package whose from-version sorts below it is deleted, and
    // so is any invalid name.
    filter_packages(list, dir.path(), "000100");

    // "1" is greater than "000100" as text, so that package stays.
    EXPECT_EQ(list, (names{"quorlix-client-mac-ppc-000100-000200.sup", "quorlix-client-mac-ppc-1-2.sup",
                           "quorlix-client-mac-ppc-000101-000200.sup"}));
    EXPECT_FALSE(exists(dir / "quorlix-system-mac-ppc-000099-000100.sup"));
    EXPECT_FALSE(exists(dir / "quorlix-client-mac-ppc-000100-000200.SUP"));
    EXPECT_TRUE(exists(dir / "quorlix-client-mac-ppc-1-2.sup"));
}

TEST(PackageNames, SortIsAscendingByText)
{
    // The sort compares whole strings, folder prefix included. "sub/" therefore sorts last despite
    // its lower versions, and the duplicate names stay.
    names list{"quorlix-client-mac-ppc-000100-000200.sup", "quorlix-client-mac-ppc-000050-000100.sup",
               "quorlix-client-mac-ppc-000100-000200.sup", "quorlix-system-mac-ppc-000050-000100.sup",
               "sub/quorlix-client-mac-ppc-000010-000050.sup"};
    sort_package_names(list);
    EXPECT_EQ(list, (names{"quorlix-client-mac-ppc-000050-000100.sup",
                           "quorlix-client-mac-ppc-000100-000200.sup",
                           "quorlix-client-mac-ppc-000100-000200.sup",
                           "quorlix-system-mac-ppc-000050-000100.sup",
                           "sub/quorlix-client-mac-ppc-000010-000050.sup"}));
}

TEST(PackageNames, ChainNeedsEachToVersionToBeTheNextFromVersion)
{
    const std::string a = "quorlix-client-mac-ppc-000100-000200.sup";
    const std::string b = "quorlix-client-mac-ppc-000200-000300.sup";
    const std::string gap = "quorlix-client-mac-ppc-000201-000300.sup";
    const std::string c = "quorlix-client-mac-ppc-000300-000400.sup";
    const struct {
        names list;
        bool result;
    } cases[] = {
        {{}, false}, {{a}, true}, {{gap}, true}, {{a, b}, true}, {{a, gap}, false},
        {{a, b, c}, true}, {{a, c}, false}, {{b, a}, false}, {{a, b, gap}, false},
    };
    for (const auto& cs : cases)
        EXPECT_EQ(check_sup_chain(cs.list), cs.result) << ::testing::PrintToString(cs.list);
}

TEST(PackageNames, BackupVersionFilterKeepsSixDigitNamesBelowTheBound)
{
    // Only names of exactly six digits survive, so "00010", "0001a0", "0001000" and "-00100"
    // always go. The bound "000200" also drops itself, so the comparison is strict, while an empty
    // bound keeps every six-digit name.
    const names given{"000100", "00010", "0001a0", "000200", "0001000", "backup", "-00100"};
    names bounded = given;
    filter_backup_versions(bounded, "000200");
    EXPECT_EQ(bounded, names{"000100"});
    names unbounded = given;
    filter_backup_versions(unbounded, "");
    EXPECT_EQ(unbounded, (names{"000100", "000200"}));
}

} // namespace
