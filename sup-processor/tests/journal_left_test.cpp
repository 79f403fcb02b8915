// An update cut short whose journal stays: start after start, as the
// launcher starts the product (the restore while a journal is left, then
// the normal run with the apply run it hands over to), the user is never
// told two contradicting things, a failure is never told as a success, and
// the old version starts whenever it is whole.
#include "crash_support.h"

#include <desktoptools/launcher.h>
#include <supprocessor/popups.h>
#include <supprocessor/switch_journal.h>
#include <supprocessor/update_attempts.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>

using namespace staged_install;
using namespace crash_support;

namespace {

// The file attribute flags of ext2 and its successors (<linux/fs.h>, whose
// mount constants clash with <sys/mount.h>).
constexpr unsigned long GET_FLAGS = _IOR('f', 1, long);
constexpr unsigned long SET_FLAGS = _IOW('f', 2, long);
constexpr int IMMUTABLE = 0x00000010;

// Sets or clears the immutable attribute of path (nobody, not even root,
// may change, rename or remove the file then); false when the file system
// or the process may not.
bool set_immutable(const std::string& path, bool on)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    int flags = 0;
    bool done = ::ioctl(fd, GET_FLAGS, &flags) == 0;
    flags = on ? flags | IMMUTABLE : flags & ~IMMUTABLE;
    done = done && ::ioctl(fd, SET_FLAGS, &flags) == 0;
    ::close(fd);
    return done;
}

// The entries in which two states differ, by name; empty when they do not.
std::string difference(const tree_snapshot& now, const tree_snapshot& want)
{
    std::string out;
    for (const auto& e : now)
        if (want.count(e.first) == 0 || want.at(e.first) != e.second)
            out += (want.count(e.first) == 0 ? "  extra " : "  differs ") + e.first + "\n";
    for (const auto& e : want)
        if (now.count(e.first) == 0)
            out += "  missing " + e.first + "\n";
    return out;
}


// One start of the product as the launcher makes it.
struct start_record {
    int recovery = -1;  // the restore's status; -1 when none was needed
    int normal = -1;    // the normal run's; -1 when the failed restore ended the start
    std::vector<msg_double::call> popups;  // please-wait notes left out
    // The launcher goes on to start the engine: the restore, if any,
    // succeeded and the normal run left a version that may start.
    bool product_starts() const { return recovery <= 0 && (normal == 0 || normal == 4); }
};

class JournalLeft : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root to make a file immutable or a folder read-only";
        base = inst.root.path();
        v101 = installed(base);
        // The update, killed in the middle of its copy-over: its journal is
        // left, with 000101 and 000102 mixed.
        run_and_settle(base + "/streams", {{"QUORLIX_SUP_KILL_AT", "apply:6"}},
                       [&] { return normal_run_body(base); });
        ASSERT_TRUE(sup_test::exists(journal())) << inst.log();
        ASSERT_NE("", difference(installed(base), v101)) << "the cut changed nothing yet";
    }

    std::string journal() const { return inst.client + "/" + sw_update::journal_file; }

    start_record start()
    {
        std::ofstream(inst.msg_program() + ".calls", std::ios::trunc);
        start_record r;
        bool needed = false;
        desktoptools::recoveryProgram(inst.client, needed);
        if (needed)
            r.recovery = run_and_settle(base + "/streams", {{"QUORLIX_MSG_DOUBLE_ANSWERS", "100"}},
                                        [&] { return recover_run_body(base); });
        if (r.recovery <= 0)
            r.normal = run_and_settle(base + "/streams", {}, [&] { return normal_run_body(base); });
        // What the user is told; the please-wait notes come and go.
        for (const msg_double::call& c : msg_double::read_calls(inst.msg_program()))
            if (c.size() < 2 || c[1].rfind("# ", 0) != 0)
                r.popups.push_back(c);
        return r;
    }

    installation inst;
    std::string base;
    tree_snapshot v101;
};

msg_double::call told(const std::string& text)
{
    return msg_double::call{"-s", text};
}

} // namespace

// The journal is made immutable after the cut. The first start restores
// 000101 and, as the journal cannot go, marks it as finished: the old
// version starts, and the normal run takes it for what it is, tries the
// update once more (it fails: no new journal can take the old one's place)
// and counts it. The next start counts the third attempt and sets the pair
// aside; the one after has nothing to do. No pop-up says the installation
// is corrupted.
TEST_F(JournalLeft, AJournalThatCannotBeRemovedLetsTheOldVersionStartEachTime)
{
    if (!set_immutable(journal(), true))
        GTEST_SKIP() << "the file system of " << base << " has no immutable files";
    const std::unique_ptr<const std::string, void (*)(const std::string*)> mutable_again(
        new std::string(journal()), [](const std::string* path) {
            set_immutable(*path, false);
            delete path;
        });
    const std::vector<msg_double::call> expected[] = {
        {told(std::string(POPUP_RESTORE_SUCCEEDED) + "000101"),
         told(std::string(POPUP_UPDATE_FAILED) + "000101")},
        {told("#OK The software update to version 000102 was not installed:\\n"
              "it failed 3 times, the last time because putting the new version in place failed.\\n"
              "Its update packages were moved to " + inst.client + "/updates-failed.\\n"
              "Current version: 000101")},
        {},
    };
    for (int n = 0; n < 3; ++n) {
        SCOPED_TRACE("start " + std::to_string(n + 1));
        const start_record r = start();
        EXPECT_EQ(n == 0 ? 0 : -1, r.recovery) << inst.log();
        EXPECT_TRUE(r.product_starts()) << r.recovery << " " << r.normal << "\n" << inst.log();
        EXPECT_EQ("", difference(installed(base), v101)) << inst.log();
        EXPECT_EQ(expected[n], r.popups) << inst.log();
        EXPECT_TRUE(sup_test::exists(journal()));
        if (n == 0) {
            EXPECT_EQ("000102 2\nputting the new version in place failed\n",
                      sup_test::read_text(inst.client + "/" + ATTEMPTS_FILE))
                << inst.log();
        }
    }
    EXPECT_TRUE(sup_test::exists(inst.client + "/" + FAILED_UPDATES_FOLDER + "/" + CLIENT_PACKAGE));
}

// The whole installation turns read-only after the cut: no start can
// restore anything, and each says so (the restore fails, the launcher goes
// no further, the pop-up tells the installation is broken); none tells of
// a success, and nothing changes.
TEST_F(JournalLeft, AReadOnlyInstallationIsNeverToldAsRestored)
{
    const std::string why = sup_test::own_mount_namespace();
    if (!why.empty())
        GTEST_SKIP() << why;
    // The message program's record stays writable: a file of the test's
    // own over its place.
    const std::string calls = inst.msg_program() + ".calls";
    const std::string record = base + "/calls";
    sup_test::write_text(calls, "");
    sup_test::write_text(record, "");
    const std::vector<std::string> folders = {inst.client, inst.system};
    for (const std::string& folder : folders) {
        ASSERT_EQ(0, ::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr));
        ASSERT_EQ(0, ::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr));
    }
    ASSERT_EQ(0, ::mount(record.c_str(), calls.c_str(), nullptr, MS_BIND, nullptr));
    const std::vector<std::string> mounts = {calls, inst.client, inst.system};
    const std::unique_ptr<const std::vector<std::string>, void (*)(const std::vector<std::string>*)> unmount(
        &mounts, [](const std::vector<std::string>* all) {
            for (const std::string& path : *all)
                ::umount2(path.c_str(), MNT_DETACH);
        });
    const auto client = [&] { return without(state_of(inst.client), {std::string(MSG_IN_BUNDLE) + "."}); };
    const tree_snapshot cut = client();
    for (int n = 0; n < 3; ++n) {
        SCOPED_TRACE("start " + std::to_string(n + 1));
        const start_record r = start();
        EXPECT_EQ(255, r.recovery) << inst.log();
        EXPECT_EQ(-1, r.normal);
        EXPECT_EQ((std::vector<msg_double::call>{told(POPUP_RESTORE_CORRUPTED)}), r.popups) << inst.log();
        EXPECT_EQ("", difference(client(), cut));
    }
}
