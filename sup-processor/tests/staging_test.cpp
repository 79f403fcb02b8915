// Staging a component: the package chain that builds each next version tree,
// and the version-file driven copy.
#include "staged_install.h"

#include <supprocessor/staging.h>
#include <supprocessor/sup_settings.h>

#include <gtest/gtest.h>

using namespace staged_install;

namespace {

// A staging folder holding the system component at 000101 and an updates
// folder; the run's log goes to a file.
struct stage {
    // Builds stage/000101 as the start tree the chains grow from, holding the same system files
    // and version file the installation has at 000101, beside an empty updates folder.
    stage()
    {
        for (const std::string& f : {root / "updates", root / "stage", start(), start() + "/lib"})
            ::mkdir(f.c_str(), 0755);
        sup_test::write_text(start() + "/sys.bin", "system binary 101\n");
        sup_test::write_text(start() + "/lib/x.so", "library\n");
        write_bytes(start() + "/quorlix-system.ver",
                    installation::system_version_file(101, "system binary 101\n"));
    }
    std::string start() const { return root / "stage/000101"; }

    // Runs process_component in a child; returns its result and sets the
    // processed version as the child left it.
    int process(const std::vector<std::string>& packages, std::string& processed)
    {
        const std::string out = root / "processed";
        // Running in a child keeps a failing process_component from ending the test and sends its
        // log to root/log; the version goes through a file because the child's variable is not
        // visible here.
        const int result = sup_test::run_in_child(root / "log", [&] {
            // The sentinel shows whether process_component ever set the version: every failing
            // case expects it to stay "unchanged".
            std::string version = "unchanged";
            const int r = process_component(packages, root / "updates", root / "stage", "000101",
                                            version, "[ process_system_component ] ");
            sup_test::write_text(out, version);
            return r;
        });
        processed = sup_test::read_text(out);
        return result;
    }

    sup_test::temp_dir root;
};

} // namespace

TEST(ProcessComponent, ChainsAndTheirFailures)
{
    // Each case gives the files to write into updates and the package list, then the expected
    // result, processed version, one log line, one tree under stage that must exist and one that
    // must not.
    struct {
        const char* name;
        std::vector<std::pair<std::string, bytes>> files;  // written into updates
        std::vector<std::string> packages;
        int result;
        const char* processed;
        const char* log_line;      // must be in the log
        const char* tree_built;    // folder under stage that must exist
        const char* tree_missing;  // folder under stage that must not exist
    } const cases[] = {
        {"empty list keeps the start version", {}, {}, 1, "000101", "]  in done. \n", "000101", "000102"},
        {"a package holding another step than its name says",
         {{"quorlix-system-mac-ppc-000101-000103.sup", signed_package(installation::system_package(104))}},
         {"quorlix-system-mac-ppc-000101-000103.sup"}, 0, "unchanged",
         "]  error:  package quorlix-system-mac-ppc-000101-000103.sup holds 000101 to 000104.\n",
         "000101", "000104"},
        {"a package holding the step its name says",
         {{"quorlix-system-mac-ppc-000101-000104.sup", signed_package(installation::system_package(104))}},
         {"quorlix-system-mac-ppc-000101-000104.sup"}, 1, "000104",
         "]  process: quorlix-system-mac-ppc-000101-000104.sup\n", "000104/patch-applied-client.000104",
         "000103"},
        {"two packages starting from the same version",
         {{"a.sup", signed_package(installation::system_package())},
          {"b.sup", signed_package(installation::system_package())}},
         {"a.sup", "b.sup"}, 0, "unchanged", "]  error:  package b.sup holds 000101 to 000102.\n",
         "000102", "000103"},
        {"no signature block", {{"a.sup", installation::system_package()}}, {"a.sup"}, 0,
         "unchanged", "]  error:  striping signature.\n", "000101", "000102"},
        {"a name that climbs out of the updates folder",
         {{"../outside.sup", signed_package(installation::system_package())}}, {"../outside.sup"},
         0, "unchanged", "]  error:  package name leaves the updates folder.\n", "000101", "000102"},
    };
    // Tracing "two packages starting from the same version": a.sup builds 000102, then b.sup still
    // holds 000101 while the chain stands at 000102, so it is refused with 0; the 000102 tree
    // stays, yet the version is left "unchanged". A name ending 000103 over data ending 000104
    // builds nothing, while a name and data both ending 000104 build that tree directly with no
    // 000103.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new stage per case, so a tree left by an earlier case cannot satisfy tree_built.
        stage s;
        for (const auto& f : c.files)
            write_bytes(s.root / ("updates/" + f.first), f.second);
        std::string processed;
        EXPECT_EQ(c.result, s.process(c.packages, processed));
        EXPECT_EQ(c.processed, processed);
        const std::string log = sup_test::read_text(s.root / "log");
        EXPECT_NE(std::string::npos, log.find(c.log_line)) << log;
        EXPECT_TRUE(sup_test::exists(s.root / (std::string("stage/") + c.tree_built)));
        EXPECT_FALSE(sup_test::exists(s.root / (std::string("stage/") + c.tree_missing)));
    }
}

TEST(ProcessComponent, BuildsEachVersionBesideTheLast)
{
    stage s;
    write_bytes(s.root / "updates/one.sup", signed_package(installation::system_package(102)));
    // The second step keeps sys.bin and removes lib/x.so, so 000102 and 000103 differ only in that
    // file.
    bytes second = document(102, 103,
                            {{KEEP, "sys.bin", FILE_KIND, {}, {}},
                             {KEEP, "lib", FOLDER_KIND, {}, {}},
                             {REMOVE_FILE, "lib/x.so", FILE_KIND, {}, {}},
                             {KEEP, "quorlix-system.ver", FILE_KIND, {}, {}}});
    write_bytes(s.root / "updates/two.sup", signed_package(second));
    std::string processed;
    ASSERT_EQ(1, s.process({"one.sup", "two.sup"}, processed));
    EXPECT_EQ("000103", processed);
    // Each version is built in its own folder beside the last, and earlier trees are left as they
    // were: 000101 keeps the old sys.bin and 000102 still holds lib/x.so.
    EXPECT_EQ("system binary 101\n", sup_test::read_text(s.root / "stage/000101/sys.bin"));
    EXPECT_EQ("system binary 102\n", sup_test::read_text(s.root / "stage/000102/sys.bin"));
    EXPECT_TRUE(sup_test::exists(s.root / "stage/000102/lib/x.so"));
    EXPECT_EQ("system binary 102\n", sup_test::read_text(s.root / "stage/000103/sys.bin"));
    EXPECT_FALSE(sup_test::exists(s.root / "stage/000103/lib/x.so"));
    // The record written into the newest tree lists the removal in this exact form, with a CRLF
    // line end.
    EXPECT_NE(std::string::npos,
              sup_test::read_text(s.root / "stage/000103/patch-applied-client.000103")
                  .find("delete     :lib/x.so\r\n"));
}

TEST(CopyComponent, MissingVersionFileFailsWithoutTouchingTheTarget)
{
    sup_test::temp_dir root;
    ::mkdir((root / "source").c_str(), 0755);
    ::mkdir((root / "target").c_str(), 0755);
    sup_test::write_text(root / "source/sys.bin", "system binary 101\n");
    // The source has no version file; the log names it under the third argument's folder, and the
    // copy fails with 0 before writing anything into target.
    const int result = sup_test::run_in_child(root / "log", [&] {
        return copy_component(root / "source", root / "target", root.path(), SYSTEM_VERSION_FILE,
                              "[ do_system_backup          ] ");
    });
    EXPECT_EQ(0, result);
    EXPECT_EQ("[ do_system_backup          ]  in progress ...\n"
              "[ do_system_backup          ]  error:  eXception caught.101 0\n"
              "[ do_system_backup          ]    the path does not exist: " + root / SYSTEM_VERSION_FILE + "\n",
              sup_test::read_text(root / "log"));
    // An empty snapshot means not a single entry was created below target.
    EXPECT_TRUE(snapshot(root / "target").empty());
}

TEST(StaysInside, RelativeNamesWithoutClimbing)
{
    // Only a whole ".." component counts as climbing, so "..a.sup" and "a..sup" pass; an empty
    // name, an absolute path, ".", "..", an empty component and a trailing slash are refused.
    for (const char* good : {"a.sup", "sub/a.sup", "..a.sup", "a..sup"})
        EXPECT_TRUE(stays_inside(good)) << good;
    for (const char* bad : {"", "/etc/a.sup", "../a.sup", "sub/../../a.sup", "sub/..", ".",
                            "sub//a.sup", "sub/"})
        EXPECT_FALSE(stays_inside(bad)) << bad;
}
