// Handing a recovery to the processor saved with a backup: only a copy that
// root alone can change, reached without a single link on the way, is ever
// started; any other is refused with its reason and the run restores with
// its own code.
#include "test_support.h"

#include <supprocessor/saved_processor.h>
#include <supprocessor/sup_settings.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>

namespace {

constexpr char SAVED[] = "backup/client/000101/quorlix-sup-processor";

// Moves path aside to path + ".real" and puts a link to it in its place.
void linkInPlace(const std::string& path)
{
    ASSERT_EQ(0, ::rename(path.c_str(), (path + ".real").c_str())) << std::strerror(errno);
    ASSERT_EQ(0, ::symlink((path + ".real").c_str(), path.c_str())) << std::strerror(errno);
}

class SavedProcessor : public testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "the saved processor is started only with root's rights";
        ASSERT_EQ(0, ::chmod(root.path().c_str(), 0755));
        fresh();
    }

    // The installation with a saved copy (a script: one that passes the
    // checks is not started here).
    void fresh()
    {
        client = root / ("inst" + std::to_string(++count));
        for (const std::string& folder :
             {client, client + "/backup", client + "/backup/client", client + "/backup/client/000101"})
            ASSERT_EQ(0, ::mkdir(folder.c_str(), 0755));
        program = client + "/" + SAVED;
        sup_test::write_text(program, "#!/bin/sh\nexit 0\n");
        ASSERT_EQ(0, ::chmod(program.c_str(), 0755));
        settings = sup_settings{};
        settings.client_folder = client;
        settings.system_folder = client;
        settings.user_folder = root / "user";
        settings.uid_text = settings.gid_text = "0";
    }

    // Whether the hand-over returned (the copy was not started); its log
    // is in log.
    bool refused(std::string& log)
    {
        const std::string streams = client + ".streams";
        const int status = sup_test::run_in_child(streams, [&] {
            hand_over_to_saved_processor(settings, "000101", "[ test ]");
            return 99;
        });
        log = sup_test::read_text(streams);
        return status == 99;
    }

    sup_test::temp_dir root;
    int count = 0;
    std::string client;
    std::string program;
    sup_settings settings;
};

} // namespace

// Started from the descriptor it was checked through: a script could not
// be, so the saved copy is the built processor, which finds no journal.
TEST_F(SavedProcessor, ACopyRootAloneCanChangeRunsTheRecovery)
{
    {
        std::ifstream in(SUP_PROCESSOR_PROGRAM, std::ios::binary);
        std::ofstream out(program, std::ios::binary | std::ios::trunc);
        out << in.rdbuf();
    }
    std::string log;
    const int status = sup_test::run_in_child(client + ".streams", [&] {
        hand_over_to_saved_processor(settings, "000101", "[ test ]");
        return 99;
    });
    log = sup_test::read_text(client + ".streams");
    EXPECT_NE(99, status) << log;
    EXPECT_NE(std::string::npos,
              log.find("[ test ] handing the restore to the processor saved with version 000101: '" +
                       program + "'"))
        << log;
    EXPECT_EQ(std::string::npos, log.find("could not be started")) << log;
}

TEST_F(SavedProcessor, AnyOtherCopyIsRefusedWithItsReason)
{
    const struct {
        const char* what;
        std::function<void(const std::string& client, const std::string& program)> make;
        const char* reason;
    } cases[] = {
        {"group-writable copy", [](auto&, auto& p) { ::chmod(p.c_str(), 0775); }, "not root's alone"},
        {"world-writable copy", [](auto&, auto& p) { ::chmod(p.c_str(), 0757); }, "not root's alone"},
        {"copy of another owner",
         [](auto&, auto& p) { ASSERT_EQ(0, ::chown(p.c_str(), 61234, 0)) << std::strerror(errno); },
         "not root's alone"},
        {"group-writable version folder",
         [](auto& c, auto&) { ::chmod((c + "/backup/client/000101").c_str(), 0775); },
         "not root's alone"},
        {"group-writable installation", [](auto& c, auto&) { ::chmod(c.c_str(), 0775); },
         "not root's alone"},
        {"copy reached through a link", [](auto&, auto& p) { linkInPlace(p); }, "quorlix-sup-processor: "},
        {"version folder reached through a link",
         [](auto& c, auto&) { linkInPlace(c + "/backup/client/000101"); }, "000101: "},
        {"copy that is a folder",
         [](auto&, auto& p) {
             ::unlink(p.c_str());
             ::mkdir(p.c_str(), 0755);
         },
         "not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fresh();
        c.make(client, program);
        std::string log;
        EXPECT_TRUE(refused(log)) << log;
        EXPECT_NE(std::string::npos,
                  log.find("[ test ] no saved processor of version 000101 to restore with ("))
            << log;
        EXPECT_NE(std::string::npos, log.find(c.reason)) << log;
        EXPECT_EQ(std::string::npos, log.find("handing the restore")) << log;
    }
}

// A link in place of the installation folder or of a folder between it and
// the version's: each is refused where it stands, named in the reason.
TEST_F(SavedProcessor, ALinkAnywhereOnTheWayIsRefusedWhereItStands)
{
    const struct {
        const char* what;
        const char* folder;  // below the installation; "" the installation itself
        const char* named;   // how the reason names it; "" the installation's path
    } cases[] = {
        {"installation folder", "", ""},
        {"backup folder", "/backup", "(backup: "},
        {"its client folder", "/backup/client", "(client: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fresh();
        linkInPlace(client + c.folder);
        std::string log;
        EXPECT_TRUE(refused(log)) << log;
        const std::string named = *c.named ? std::string(c.named) : "(" + client + ": ";
        // The kernel names a link opened as a folder either way.
        EXPECT_TRUE(log.find(named + std::strerror(ELOOP) + ")") != std::string::npos ||
                    log.find(named + std::strerror(ENOTDIR) + ")") != std::string::npos)
            << log;
        EXPECT_EQ(std::string::npos, log.find("handing the restore")) << log;
    }
}

// A copy that passes every check but cannot be started (a script, opened
// close-on-exec) is logged and the run restores with its own code.
TEST_F(SavedProcessor, ACopyThatCannotStartLeavesTheRestoreToThisRun)
{
    std::string log;
    EXPECT_TRUE(refused(log)) << log;
    EXPECT_NE(std::string::npos, log.find("[ test ] handing the restore to the processor saved with "
                                          "version 000101: '" +
                                          program + "'"))
        << log;
    EXPECT_NE(std::string::npos, log.find("[ test ] the saved processor could not be started (")) << log;
    EXPECT_NE(std::string::npos, log.find("); restoring with this one")) << log;
}
