// A full disk, on a small tmpfs the test mounts: an update that does not
// fit is refused before anything changes, with a message that says how
// much room is missing; one that still runs out of room during the
// copy-over is undone, the restore first freeing what the run itself left
// (the staged trees, half-written files), so that it always completes.
#include "crash_support.h"

#include <supprocessor/disk_space.h>
#include <supprocessor/popups.h>

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>

#include <fstream>

using namespace staged_install;
using namespace crash_support;

namespace {

constexpr std::size_t BIG = 512u << 10;

// 000101 -> 000102 as in the installation, and a new file big.bin of BIG
// bytes that do not compress.
bytes client_package_with_big_file()
{
    std::string big(BIG, '\0');
    std::uint32_t x = 12345;
    for (char& c : big) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
    }
    return installation::client_package(102, {{"big.bin", big}});
}

std::uint64_t free_bytes(const std::string& path)
{
    struct statvfs fs;
    return ::statvfs(path.c_str(), &fs) == 0 ? static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize : 0;
}

// The installation at 000101 with the big package, on a tmpfs of its own.
class FullDisk : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root to mount a small tmpfs";
        const std::string why = sup_test::private_mounts_unavailable();
        if (!why.empty())
            GTEST_SKIP() << why;
        ASSERT_EQ(0, ::unshare(CLONE_NEWNS)) << std::strerror(errno);
        ASSERT_EQ(0, ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr));
        ASSERT_EQ(0, ::mkdir(disk.c_str(), 0755));
        ASSERT_EQ(0, ::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=64m"));
        inst.emplace(disk + "/client", disk + "/system", disk + "/user");
        // The processor a small script that runs the built one: the trees
        // the update copies stay small.
        sup_test::write_text(inst->client + "/" + PROGRAM_NAME,
                             "#!/bin/sh\nexec '" + std::string(SUP_PROCESSOR_PROGRAM) + "' \"$@\"\n");
        ::chmod((inst->client + "/" + PROGRAM_NAME).c_str(), 0755);
        write_bytes(inst->client + "/updates/" + CLIENT_PACKAGE,
                    signed_package(client_package_with_big_file()));
        v101 = installed(disk);
    }

    // The room the staging asks for, as the normal run computes it.
    std::uint64_t room_needed() const
    {
        sup_settings settings;
        settings.client_folder = inst->client;
        settings.system_folder = inst->system;
        settings.client_version = settings.system_version = "000101";
        settings.client_packages = {CLIENT_PACKAGE};
        settings.system_packages = {SYSTEM_PACKAGE};
        return staging_room_for(settings).needed;
    }

    void resize(std::uint64_t bytes)
    {
        const std::string options = "size=" + std::to_string(bytes);
        ASSERT_EQ(0, ::mount(nullptr, disk.c_str(), nullptr, MS_REMOUNT, options.c_str()))
            << std::strerror(errno);
    }

    // The tmpfs goes before the folder it sits on, or that folder stays behind.
    void TearDown() override { ::umount2(disk.c_str(), MNT_DETACH); }

    sup_test::temp_dir base;
    const std::string disk = base / "disk";
    std::optional<installation> inst;
    tree_snapshot v101;
};

} // namespace

TEST_F(FullDisk, AnUpdateThatDoesNotFitIsRefusedBeforeAnythingChanges)
{
    // The package's inflated document is counted, read from its first bytes.
    EXPECT_GE(inflated_document_size(inst->client + "/updates/" + CLIENT_PACKAGE), BIG);
    const std::uint64_t needed = room_needed();
    const std::uint64_t used = (64u << 20) - free_bytes(disk);
    resize(used + needed / 2);

    EXPECT_EQ(4, run_and_settle(base / "streams", {}, [&] { return normal_run_body(disk); }));

    EXPECT_EQ(v101, installed(disk));
    EXPECT_FALSE(sup_test::exists(inst->client + "/backup"));
    EXPECT_FALSE(sup_test::exists(inst->client + "/tmp"));
    EXPECT_TRUE(sup_test::exists(inst->client + "/updates/" + CLIENT_PACKAGE));
    EXPECT_TRUE(sup_test::exists(inst->client + "/updates/" + SYSTEM_PACKAGE));
    const std::vector<msg_double::call> shown = msg_double::read_calls(inst->msg_program());
    ASSERT_EQ(1u, shown.size()) << inst->log();
    ASSERT_EQ(2u, shown[0].size());
    EXPECT_EQ(0u, shown[0][1].find(POPUP_NO_DISK_SPACE)) << shown[0][1];
    EXPECT_NE(std::string::npos, shown[0][1].find(POPUP_NO_DISK_SPACE_WHERE + inst->client +
                                                  POPUP_NO_DISK_SPACE_END + "000101"));
    EXPECT_NE(std::string::npos,
              inst->log().find("not enough disk space for the update; nothing was changed."));
}

TEST_F(FullDisk, RunningOutDuringTheCopyOverIsUndoneWithTheRoomTheRunLeft)
{
    // Staged, the apply run not yet begun.
    run_and_settle(base / "streams", {{"QUORLIX_SUP_KILL_AT", "apply:1"}},
                   [&] { return normal_run_body(disk); });
    ASSERT_TRUE(sup_test::exists(inst->client + "/tmp/client/000102/big.bin")) << inst->log();
    ASSERT_EQ(v101, installed(disk));

    // Then the disk fills up: far less room is left than big.bin needs.
    {
        std::ofstream filler(disk + "/filler", std::ios::binary);
        const std::string block(1u << 16, 'f');
        while (free_bytes(disk) > (128u << 10) && filler.write(block.data(), block.size()))
            filler.flush();
    }
    ASSERT_LT(free_bytes(disk), BIG);

    EXPECT_EQ(255, run_and_settle(base / "streams", {}, [&] { return apply_run_body(disk); }));

    const std::string log = inst->log();
    EXPECT_NE(std::string::npos, log.find("error:  eXception caught.108 " + std::to_string(ENOSPC)))
        << log;
    EXPECT_EQ(v101, installed(disk)) << log;
    EXPECT_FALSE(sup_test::exists(inst->client + "/quorlix-sup.journal"));
    EXPECT_FALSE(sup_test::exists(inst->client + "/tmp"));
    EXPECT_EQ("-registry\n", inst->wait_for_launcher());
    const std::vector<msg_double::call> shown =
        msg_double::read_calls(inst->client + "/backup/client/000101/" + MSG_IN_BUNDLE);
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ((msg_double::call{"-s", std::string(POPUP_UPDATE_FAILED) + "000101"}), shown.back());
}
