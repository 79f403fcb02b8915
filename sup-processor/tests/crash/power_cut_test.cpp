// The power cut at every step of an update, on a real ext4 file system
// whose disk records every write and flush (recording_disk.h): the normal
// run and the apply run it hands over to are cut at each of their steps and
// once more after both ended. Each state a cut may leave (everything
// written, or only what the last flush made sure of) is then started as the
// next boot would: the launcher's rule finishes an interrupted update with
// the saved processor. The installation must then be exactly 000101 or
// exactly 000102 (contents, types, modes with set-id bits, owners), and
// with 000102 the backup of 000101 must pass its checks.
#include "crash_support.h"
#include "recording_disk.h"

#include <desktoptools/launcher.h>
#include <supprocessor/install_checks.h>
#include <supprocessor/sup_log.h>

#include <gtest/gtest.h>

#include <sched.h>

#include <fstream>
#include <string_view>
#include <unordered_set>
#include <set>

using namespace staged_install;
using namespace crash_support;

namespace {

// The installation is laid out with a copy of the built processor (over
// 13 MB with its debugging data) before a small script takes its place: the
// disk must hold that copy beside the journal of ext4 and the rest.
constexpr std::size_t DISK_SIZE = 24u << 20;

// The work size of one test: the steps are shared out among SHARDS tests
// (step n goes to test (n - 1) % SHARDS), each a CTest test of its own, so
// that each finishes in a fraction of its time limit on two busy cores
// while together they still cut at every step.
constexpr int SHARDS = 6;

std::string mkfs_program()
{
    for (const char* path : {"/usr/sbin/mkfs.ext4", "/sbin/mkfs.ext4"})
        if (::access(path, X_OK) == 0)
            return path;
    return std::string();
}

// Why the test cannot run here; empty when it can.
std::string unavailable()
{
    if (::geteuid() != 0)
        return "needs root for loop devices and mounts";
    if (::access("/dev/fuse", R_OK | W_OK) != 0)
        return "the kernel offers no FUSE (/dev/fuse)";
    if (::access("/dev/loop-control", R_OK | W_OK) != 0)
        return "the kernel offers no loop devices (/dev/loop-control)";
    if (mkfs_program().empty())
        return "mkfs.ext4 (e2fsprogs) is not installed";
    return sup_test::private_mounts_unavailable();
}

recording::image read_image(const std::string& path)
{
    const std::string text = sup_test::read_text(path);
    return recording::image(text.begin(), text.end());
}

void write_image(const std::string& path, const recording::image& contents)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(contents.data()),
               static_cast<std::streamsize>(contents.size()));
}

class PowerCut : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override
    {
        const std::string why = unavailable();
        if (!why.empty())
            GTEST_SKIP() << why;
        // Every mount of the test lives and dies with this process.
        ASSERT_EQ(0, ::unshare(CLONE_NEWNS)) << std::strerror(errno);
        ASSERT_EQ(0, ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr));
        for (const std::string& folder : {scratch, work, check, fuse})
            ASSERT_EQ(0, ::mkdir(folder.c_str(), 0755)) << folder;
        // The images are kept in memory, not written to the machine's disk.
        ASSERT_EQ(0, ::mount("tmpfs", scratch.c_str(), "tmpfs", 0, "size=256m"));

        // The installation at 000101 (as in the fault-injection test: a
        // set-user-id file, a set-group-id file owned 1:2, a 0750 folder,
        // the processor a small script that runs the built one), on a fresh
        // ext4 whose image is then what every cut starts from.
        const std::string plain = scratch + "/v101.img";
        write_image(plain, recording::image(DISK_SIZE));
        ASSERT_EQ(0, program_double::run(mkfs_program(),
                                         {"-q", "-F", "-E",
                                          "nodiscard,lazy_itable_init=0,lazy_journal_init=0", plain}));
        recording::mount_ext4(plain, work);
        {
            installation inst(work + "/client", work + "/system", work + "/user");
            sup_test::write_text(inst.client + "/" + PROGRAM_NAME,
                                 "#!/bin/sh\nexec '" + std::string(SUP_PROCESSOR_PROGRAM) + "' \"$@\"\n");
            ::chmod((inst.client + "/" + PROGRAM_NAME).c_str(), 0755);
            ::chmod((inst.system + "/lib/x.so").c_str(), 04755);
            ASSERT_EQ(0, ::chown((inst.client + "/readme.txt").c_str(), 1, 2));
            ::chmod((inst.client + "/readme.txt").c_str(), 02755);
            ::chmod((inst.client + "/data").c_str(), 0750);
        }
        v101 = installed(work);
        recording::unmount(work);
        v101_image = read_image(plain);

        // 000102, as a whole update leaves it.
        recording::mount_ext4(plain, work);
        ASSERT_EQ(0, run_and_settle(scratch + "/streams", {}, [&] { return normal_run_body(work); }));
        v102 = installed(work);
        recording::unmount(work);
        ASSERT_NE(v101, v102);
        ASSERT_NE(std::string::npos, v102.at("C/data/a.txt").find("client data 102\n"));

        disk.emplace(fuse, DISK_SIZE, std::vector<std::string>{work});
        report("disk " + std::to_string(disk->connection()) + " " +
               std::to_string(disk->server()) + " " + base.path());
    }

    // With QUORLIX_POWER_CUT_REPORT set, where the test is, a line at a time
    // (for the test that kills this one at such a moment).
    static void report(const std::string& line)
    {
        const char* file = std::getenv("QUORLIX_POWER_CUT_REPORT");
        if (file == nullptr)
            return;
        const std::string text = line + "\n";
        const sw_update::unique_fd out(::open(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
        if (out && ::write(out.get(), text.data(), text.size()) < 0)
            ADD_FAILURE() << file << ": " << std::strerror(errno);
    }

    // Runs the update on the recording disk with the step `armed` killed
    // (none for an empty text); returns whether that step was reached.
    bool cut_at(const std::string& armed, recording::recording_disk::cut& cut)
    {
        disk->load(v101_image);
        recording::mount_ext4(disk->file(), work);
        report("cut " + (armed.empty() ? std::string("none") : armed));
        std::vector<std::pair<std::string, std::string>> environment = {
            {"QUORLIX_MSG_DOUBLE_ANSWERS", "100"}};
        if (!armed.empty())
            environment.emplace_back("QUORLIX_SUP_KILL_AT", armed);
        run_and_settle(scratch + "/streams", environment, [&] { return normal_run_body(work); });
        const std::string log = sup_test::read_text(work + "/user/quorlix-sup.log");
        const std::string run = armed.substr(0, armed.find(':'));
        const bool hit = !armed.empty() &&
                         log.find("[ fault point ] " + run + " " + armed.substr(armed.find(':') + 1) +
                                  "\n") != std::string::npos;
        cut = disk->take_cut();
        recording::unmount(work);
        return hit;
    }

    // Starts what a cut left as the next boot would, and judges the result.
    // On the old version the update must still be there; after a cut past
    // the hand-over (next_start) the start after that must install it.
    void judge(const recording::image& state, const std::string& what, bool next_start = false)
    {
        SCOPED_TRACE(what);
        // Cuts between two flushes leave the same state: judged once (once
        // more where a next start is asked for it).
        const std::size_t key = std::hash<std::string_view>()(std::string_view(
                                    reinterpret_cast<const char*>(state.data()), state.size())) *
                                    2 +
                                (next_start ? 1 : 0);
        if (!judged.insert(key).second)
            return;
        const std::string file = scratch + "/state.img";
        write_image(file, state);
        recording::mount_ext4(file, check);
        bool needed = false;
        const std::string program = desktoptools::recoveryProgram(check + "/client", needed);
        if (needed) {
            EXPECT_FALSE(program.empty()) << "no saved processor to restore with";
            EXPECT_EQ(0, run_and_settle(scratch + "/streams", {{"QUORLIX_MSG_DOUBLE_ANSWERS", "100"}},
                                        [&] { return rollback_run_body(check); }))
                << sup_test::read_text(check + "/user/quorlix-sup.log");
        }
        const tree_snapshot now = installed(check);
        if (now != v101 && now != v102) {
            ADD_FAILURE() << "neither 000101 nor 000102" << (needed ? " after the restore" : "")
                          << "\n" << sup_test::read_text(check + "/user/quorlix-sup.log");
        } else if (now == v101) {
            const bool kept = sup_test::exists(check + "/client/updates/" + CLIENT_PACKAGE) &&
                              sup_test::exists(check + "/client/updates/" + SYSTEM_PACKAGE);
            EXPECT_TRUE(kept) << "000101 without the packages: the update is lost\n"
                              << sup_test::read_text(check + "/user/quorlix-sup.log");
            // A cut before the journal leaves the staged old version, one
            // after it the version the restore put back: each kind is
            // started once (a start from it does the same whichever cut
            // left it, and a whole update per cut is more than the test's
            // time allows).
            if (kept && next_start && started_from.insert(needed).second) {
                EXPECT_EQ(0, run_and_settle(scratch + "/streams", {}, [&] { return normal_run_body(check); }));
                EXPECT_EQ(v102, installed(check)) << "the next start did not install 000102\n"
                                                  << sup_test::read_text(check + "/user/quorlix-sup.log");
            }
        } else if (now == v102) {
            const std::string cb = check + "/client/backup/client/000101";
            const std::string sb = check + "/client/backup/system/000101";
            std::string log;
            const bool usable = sup_test::logged(
                [&] {
                    return check_component(cb, cb + "/" + CLIENT_VERSION_FILE, PREFIX_CHECK_BK_CLIENT_COMPONENT) &&
                                   check_component(sb, cb + "/" + SYSTEM_VERSION_FILE, PREFIX_CHECK_BK_SYSTEM_COMPONENT)
                               ? 1
                               : 0;
                },
                log);
            EXPECT_TRUE(usable) << "000102 without a usable backup of 000101\n" << log;
        }
        recording::unmount(check);
    }

    // The mounts go before the folders they sit on, or those folders stay behind.
    void TearDown() override
    {
        disk.reset();
        for (const std::string& folder : {check, work, scratch})
            ::umount2(folder.c_str(), MNT_DETACH);
    }

    sup_test::temp_dir base;
    const std::string scratch = base / "scratch";
    const std::string work = base / "work";
    const std::string check = base / "check";
    const std::string fuse = base / "fuse";
    recording::image v101_image;
    tree_snapshot v101;
    tree_snapshot v102;
    std::optional<recording::recording_disk> disk;
    std::unordered_set<std::size_t> judged;
    std::set<bool> started_from;
};

} // namespace

TEST_P(PowerCut, TheNextStartBringsBackTheOldOrTheNewVersionWithAUsableBackup)
{
    int cuts = 0;
    for (const char* run : {"normal", "apply"}) {
        int n = 1 + GetParam();
        for (;; n += SHARDS) {
            const std::string armed = std::string(run) + ":" + std::to_string(n);
            recording::recording_disk::cut cut;
            const bool hit = cut_at(armed, cut);
            // The next start is run on what a power cut past the hand-over
            // keeps (what was flushed); the kill's state is the fault
            // injection test's.
            const bool handed_over = std::string(run) == "apply";
            judge(cut.last_flush, "cut at " + armed + ", only what was flushed", handed_over);
            judge(cut.all_written, "cut at " + armed + ", everything written");
            ++cuts;
            if (!hit || ::testing::Test::HasFailure() || n > 400)
                break;
        }
        EXPECT_GT(n, 5) << run << ": fewer steps than expected";
    }
    // And once both runs have ended, before anything else reaches the disk.
    recording::recording_disk::cut cut;
    cut_at(std::string(), cut);
    judge(cut.last_flush, "after the update, only what was flushed");
    EXPECT_GT(disk->flushes(), 0u);
    std::cout << cuts << " cuts judged, " << started_from.size() << " next starts run\n";
}

// The third failed attempt of an update whose staging always fails, cut at
// each of its steps (the count's writes, each package's move, the count's
// removal) with only what was flushed kept: the next start finishes the
// set-aside. 000101 stays, both packages end in updates-failed (none taken
// for a stray and deleted) and no count is left.
TEST_P(PowerCut, ASetAsideCutAtAnyStepIsFinishedByTheNextStart)
{
    // 000101 with a package that never stages and a count at 2.
    const std::string start = scratch + "/exhausted.img";
    write_image(start, v101_image);
    recording::mount_ext4(start, work);
    bytes broken = installation::client_package();
    broken.resize(broken.size() / 2);
    write_bytes(work + "/client/updates/" + CLIENT_PACKAGE, signed_package(broken));
    sup_test::write_text(work + "/client/quorlix-sup.attempts", "000102 2\nbuilding the new version failed\n");
    recording::unmount(work);
    const recording::image exhausted = read_image(start);

    int n = 1 + GetParam();
    for (;; n += SHARDS) {
        const std::string armed = "normal:" + std::to_string(n);
        disk->load(exhausted);
        recording::mount_ext4(disk->file(), work);
        report("cut " + armed);
        run_and_settle(scratch + "/streams", {{"QUORLIX_SUP_KILL_AT", armed}},
                       [&] { return normal_run_body(work); });
        const bool hit = sup_test::read_text(work + "/user/quorlix-sup.log")
                             .find("[ fault point ] normal " + std::to_string(n) + "\n") != std::string::npos;
        recording::recording_disk::cut cut = disk->take_cut();
        recording::unmount(work);
        for (const recording::image* state : {&cut.last_flush, &cut.all_written}) {
            SCOPED_TRACE("cut at " + armed + (state == &cut.last_flush ? ", only what was flushed" : ", everything written"));
            const std::string file = scratch + "/state.img";
            write_image(file, *state);
            recording::mount_ext4(file, check);
            run_and_settle(scratch + "/streams", {}, [&] { return normal_run_body(check); });
            const std::string log = sup_test::read_text(check + "/user/quorlix-sup.log");
            EXPECT_EQ(v101, installed(check)) << log;
            for (const char* name : {CLIENT_PACKAGE, SYSTEM_PACKAGE}) {
                EXPECT_FALSE(sup_test::exists(check + "/client/updates/" + name)) << name << "\n" << log;
                EXPECT_TRUE(sup_test::exists(check + "/client/updates-failed/" + name)) << name << "\n" << log;
            }
            EXPECT_FALSE(sup_test::exists(check + "/client/quorlix-sup.attempts")) << log;
            EXPECT_EQ(std::string::npos, log.find("inequal")) << log;
            recording::unmount(check);
        }
        if (!hit || ::testing::Test::HasFailure() || n > 400)
            break;
    }
    EXPECT_GT(n, 5) << "fewer steps than expected";
}

INSTANTIATE_TEST_SUITE_P(Steps, PowerCut, ::testing::Range(0, SHARDS));
