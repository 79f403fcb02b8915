// Package discovery over a temporary client folder with the mail engine's
// double answering every signature check.
#include "test_support.h"

#include <supprocessor/discovery.h>
#include <supprocessor/sup_settings.h>

#include <mail_double/mail_double.h>

#include <gtest/gtest.h>

#include <memory>

#include <dirent.h>
#include <set>

using sup_test::exists;
using sup_test::temp_dir;

namespace {

std::string package(const char* component, const char* from, const char* to)
{
    return std::string("quorlix-") + component + "-mac-ppc-" + from + "-" + to + ".sup";
}

class Discovery : public testing::Test {
protected:
    void SetUp() override { fresh(); }

    // A new client folder, settings and engine double; table cases start here.
    void fresh()
    {
        // Assigning a new temp_dir releases the previous one, so every call of fresh, including
        // each table case, starts from a folder of its own.
        root_ = std::make_unique<temp_dir>();
        settings = sup_settings{};
        settings.client_folder = root_->path();
        // The client sits at 000101, so only packages whose chain starts at 000101 count as
        // current; a package from 000100 is discarded as stale in NothingUsableMeansNoSups.
        settings.client_version = "000101";
        engine = *root_ / "quorlix-mail";
        updates = *root_ / "updates";
        mail_double::install(engine);
    }

    // The mkdir result is ignored, so add_packages may be called whether or not the updates folder
    // already exists.
    void add_packages(const std::vector<std::string>& names)
    {
        ::mkdir(updates.c_str(), 0755);
        for (const std::string& name : names)
            sup_test::write_text(updates + "/" + name, "package");
    }

    std::set<std::string> updates_content() const
    {
        std::set<std::string> names;
        // Names starting with '.' are skipped, which drops "." and ".." and any hidden entry; a
        // missing updates folder yields an empty set, the same as a cleared one.
        if (DIR* d = ::opendir(updates.c_str())) {
            while (dirent* e = ::readdir(d))
                if (e->d_name[0] != '.')
                    names.insert(e->d_name);
            ::closedir(d);
        }
        return names;
    }

    int search(std::string& log)
    {
        // The bool result becomes 1 or 0 so that EXPECT_EQ failures print a number; the tests then
        // look in log for the processor's messages.
        return sup_test::logged([this] { return search_client_sys_updates(settings) ? 1 : 0; }, log);
    }

    sup_settings settings;
    std::unique_ptr<temp_dir> root_;
    std::string updates;
    std::string engine;
};

} // namespace

TEST_F(Discovery, PairedChainsAreStoredInOrderAndVerifiedClientFirst)
{
    const std::vector<std::string> client{package("client", "000101", "000102"),
                                          package("client", "000102", "000103")};
    const std::vector<std::string> system{package("system", "000101", "000102"),
                                          package("system", "000102", "000103")};
    // The packages are written out of order, so the order checked below must come from following
    // each version chain, not from the directory listing.
    add_packages({system[1], client[1], system[0], client[0]});

    std::string log;
    EXPECT_EQ(1, search(log)) << log;
    EXPECT_EQ(client, settings.client_packages);
    EXPECT_EQ(system, settings.system_packages);
    std::vector<mail_double::call> expected;
    // The expected engine calls are every client package, then every system package, each as
    // "--file-verify" with its full path; vector equality also checks this order.
    for (const auto* list : {&client, &system})
        for (const std::string& name : *list)
            expected.push_back({"--file-verify", updates + "/" + name});
    EXPECT_EQ(expected, mail_double::read_calls(engine));
    EXPECT_NE(std::string::npos, log.find("[ search_client_sys_updates ]  Valid SUP files were detected: \n"));
}

TEST_F(Discovery, UnpairedOrBrokenChainsRemoveEveryKeptPackage)
{
    const struct {
        const char* what;
        std::vector<std::string> packages;
        const char* error;
    } cases[] = {
        {"two client, one system",
         {package("client", "000101", "000102"), package("client", "000102", "000103"),
          package("system", "000101", "000102")},
         "error system/client nr. sup files inequal\n"},
        {"only system",
         {package("system", "000101", "000102")},
         "error system/client nr. sup files inequal\n"},
        {"broken system chain",
         {package("client", "000101", "000102"), package("client", "000102", "000103"),
          package("system", "000101", "000102"), package("system", "000103", "000104")},
         "error system/client chains check failed\n"},
        {"different endings",
         {package("client", "000101", "000102"), package("client", "000102", "000103"),
          package("system", "000101", "000102"), package("system", "000102", "000104")},
         "error system/client chains had different endings.\n"},
    };
    for (const auto& c : cases) {
        // Each case starts from a fresh folder and engine double, so packages or recorded calls
        // from an earlier case cannot leak into the next one.
        fresh();
        add_packages(c.packages);
        std::string log;
        EXPECT_EQ(0, search(log)) << c.what;
        EXPECT_NE(std::string::npos, log.find(std::string("[ search_client_sys_updates ]  ") + c.error))
            << c.what << "\n" << log;
        // No package is left, no signature was checked and no client list was kept: pairing and
        // chain checks reject the set before any verification.
        EXPECT_TRUE(updates_content().empty()) << c.what;
        EXPECT_TRUE(mail_double::read_calls(engine).empty()) << c.what;
        EXPECT_TRUE(settings.client_packages.empty()) << c.what;
    }
}

TEST_F(Discovery, NothingUsableMeansNoSups)
{
    std::string log;
    ::mkdir(updates.c_str(), 0755);
    // Here the updates folder exists but is empty, which counts as no packages rather than as an
    // error.
    EXPECT_EQ(0, search(log));
    EXPECT_NE(std::string::npos, log.find("found 0 files in " + updates + " folder \n"));
    EXPECT_NE(std::string::npos, log.find("[ search_client_sys_updates ]   no SUPs available\n"));

    // A non-package file and a package from a version older than 000101 are both dropped, so 0
    // valid packages remain and both files are gone afterwards.
    add_packages({"readme.txt", package("client", "000100", "000101")});  // not current
    EXPECT_EQ(0, search(log));
    EXPECT_NE(std::string::npos, log.find(" 0 sup valid files remaning.\n"));
    EXPECT_NE(std::string::npos, log.find("[ search_client_sys_updates ]   no SUPs available\n"));
    EXPECT_TRUE(updates_content().empty());
}

TEST_F(Discovery, MissingUpdatesFolderIsAnExceptionAndCreatesNothing)
{
    std::string log;
    // Without an updates folder the search fails through its exception path, and it does not
    // create the folder.
    EXPECT_EQ(0, search(log));
    EXPECT_NE(std::string::npos, log.find("[ search_client_sys_updates ]  error:  eXception caught.")) << log;
    EXPECT_FALSE(exists(updates));
}

TEST_F(Discovery, AnInvalidSignatureRejectsTheSet)
{
    add_packages({package("client", "000101", "000102"), package("system", "000101", "000102")});
    mail_double::set_answers(engine, "0 5");
    std::string log;
    // With the double's answers changed, the signature check fails and both packages of an
    // otherwise valid pair are removed.
    EXPECT_EQ(0, search(log));
    EXPECT_NE(std::string::npos, log.find("[ search_client_sys_updates ]  error checking sup signatures \n"));
    EXPECT_TRUE(updates_content().empty());
}

// A link named like a valid package is a stray like any other: it goes as
// itself, never read or verified through, and what it points at stays.
// Without its client package the system package has no pair and goes too.
TEST_F(Discovery, ALinkNamedLikeAPackageIsRemovedNotFollowed)
{
    const std::string client = package("client", "000101", "000102");
    const std::string system = package("system", "000101", "000102");
    add_packages({system});
    const std::string outside = *root_ / "outside.sup";
    sup_test::write_text(outside, "package");
    // ASSERT, because the rest of the test is meaningless if the link cannot be made.
    ASSERT_EQ(0, ::symlink(outside.c_str(), (updates + "/" + client).c_str()));

    std::string log;
    EXPECT_EQ(0, search(log)) << log;
    EXPECT_NE(std::string::npos, log.find("'" + updates + "/" + client +
                                          "' is not an update package; removed.\n"))
        << log;
    EXPECT_NE(std::string::npos, log.find("error system/client nr. sup files inequal\n")) << log;
    EXPECT_TRUE(updates_content().empty());
    // The link target still holds its text, which shows that the removal took the link itself and
    // did not follow it.
    EXPECT_EQ("package", sup_test::read_text(outside));
    EXPECT_TRUE(mail_double::read_calls(engine).empty());
    EXPECT_TRUE(settings.client_packages.empty());
}
