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
#include <sys/resource.h>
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
        const std::string why = sup_test::own_mount_namespace();
        if (!why.empty())
            GTEST_SKIP() << why;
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

    // Resizes the disk to what it holds now and room bytes more.
    void resize_to_room(std::uint64_t room)
    {
        const std::uint64_t used = disk_size - free_bytes(disk);
        disk_size = (used + room + 4095) / 4096 * 4096;
        resize(disk_size);
    }

    // The tmpfs goes before the folder it sits on, or that folder stays behind.
    void TearDown() override { ::umount2(disk.c_str(), MNT_DETACH); }

    sup_test::temp_dir base;
    const std::string disk = base / "disk";
    std::optional<installation> inst;
    tree_snapshot v101;
    std::uint64_t disk_size = 64u << 20;
};

} // namespace

TEST_F(FullDisk, AnUpdateThatDoesNotFitIsRefusedBeforeAnythingChanges)
{
    // The new file is counted in the tree that holds it and again in the
    // copy-over, once as the installation's growth, once as its temporary copy.
    const std::uint64_t needed = room_needed();
    EXPECT_GE(needed, 3 * BIG);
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
    const std::vector<msg_double::call> shown = msg_double::read_calls(inst->msg_program());
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ((msg_double::call{"-s", std::string(POPUP_UPDATE_FAILED) + "000101"}), shown.back());
}

namespace {

std::string noise(std::size_t size, std::uint32_t seed)
{
    std::string out(size, '\0');
    for (char& c : out) {
        seed = seed * 1103515245u + 12345u;
        c = static_cast<char>(seed >> 24);
    }
    return out;
}

void put_le32(bytes& out, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// A binary patch that copies all of `source` and appends `tail`; its header
// carries the source's size and its Adler sums started at 0.
bytes appending_patch(const std::string& source, const std::string& tail)
{
    std::uint32_t a = 0;
    std::uint32_t b = 0;
    for (const char c : source) {
        a = (a + static_cast<std::uint8_t>(c)) % 65521;
        b = (b + a) % 65521;
    }
    bytes patch;
    put_le32(patch, (b << 16) | a);
    put_le32(patch, static_cast<std::uint32_t>(source.size()));
    patch.push_back(2);  // copy
    put_le32(patch, 0);
    put_le32(patch, static_cast<std::uint32_t>(source.size()));
    patch.push_back(1);  // insert
    patch.push_back(static_cast<std::uint8_t>(tail.size()));
    patch.insert(patch.end(), tail.begin(), tail.end());
    return patch;
}

// Puts big.bin (old_big) in the installed client and a client package that
// builds new_big from it by patch, the rest as in the installation.
void install_patching_package(const installation& inst, const std::string& old_big,
                              const bytes& patch, const std::string& new_big)
{
    sup_test::write_text(inst.client + "/big.bin", old_big);
    const std::vector<std::pair<std::string, std::string>> files = {
        {"data/a.txt", "client data 101\n"}, {"readme.txt", "readme 101\n"}};
    std::vector<std::pair<std::string, std::string>> files_101 = files;
    files_101.emplace_back("big.bin", old_big);
    std::vector<std::pair<std::string, std::string>> files_102 = files;
    files_102.emplace_back("big.bin", new_big);
    write_bytes(inst.client + "/quorlix-client.ver", installation::client_version_file(101, files_101));

    processor_test::document package;
    package.product = 0x51;
    package.old_version = 101;
    package.new_version = 102;
    package.so_id = 0x1A2;
    for (const token& t : installation::kept_programs())
        package.tokens.emplace_back(t.operation, t.path, t.kind);
    package.tokens.emplace_back(KEEP, "data", FOLDER_KIND);
    package.tokens.emplace_back(KEEP, "data/a.txt", FILE_KIND);
    package.tokens.emplace_back(KEEP, "readme.txt", FILE_KIND);
    package.tokens.emplace_back(2, "big.bin", FILE_KIND, -1, patch,
                                double_sha256(text(new_big)));
    package.tokens.emplace_back(REMOVE_FILE, "quorlix-client.ver", FILE_KIND);
    package.tokens.emplace_back(NEW_FILE, "quorlix-client.ver", FILE_KIND, 0644,
                                installation::client_version_file(102, files_102));
    package.tokens.emplace_back(REMOVE_FILE, "quorlix-system.ver", FILE_KIND);
    package.tokens.emplace_back(NEW_FILE, "quorlix-system.ver", FILE_KIND, 0644,
                                installation::system_version_file(102, "system binary 102\n"));
    write_bytes(inst.client + "/updates/" + CLIENT_PACKAGE,
                signed_package(processor_test::package(package)));
}

// A binary patch that copies all of `source` `times` times.
bytes repeating_patch(const std::string& source, int times)
{
    bytes patch = appending_patch(source, "");
    patch.resize(patch.size() - 2);  // the empty insert
    const bytes copy(patch.end() - 9, patch.end());
    for (int i = 1; i < times; ++i)
        patch.insert(patch.end(), copy.begin(), copy.end());
    return patch;
}

} // namespace

// A package of a few bytes that patches a big file: the staging takes
// little room beyond the copies of the installation, but the copy-over
// writes the new big file beside the old one before it replaces it. On a
// disk with just the room the estimate asks for, the update goes through;
// with a little less it is refused before anything changes.
TEST_F(FullDisk, TheEstimateHoldsTheCopyOversTemporaryCopyOfTheLargestFile)
{
    // Bigger than the estimate's margin on an installation of this size.
    const std::string old_big = noise(8u << 20, 7);
    const std::string new_big = old_big + "patched\n";
    install_patching_package(*inst, old_big, appending_patch(old_big, "patched\n"), new_big);
    const tree_snapshot old_version = installed(disk);

    // Just too small: refused, nothing changed, the packages stay.
    resize_to_room(room_needed() - (256u << 10));
    EXPECT_EQ(4, run_and_settle(base / "streams", {}, [&] { return normal_run_body(disk); }));
    EXPECT_EQ(old_version, installed(disk)) << inst->log();
    EXPECT_FALSE(sup_test::exists(inst->client + "/backup"));
    EXPECT_TRUE(sup_test::exists(inst->client + "/updates/" + CLIENT_PACKAGE));
    EXPECT_NE(std::string::npos,
              inst->log().find("not enough disk space for the update; nothing was changed."));

    // Just large enough (beyond the estimate only what the run writes before
    // it measures: its log, its lock): staged, copied over, checked; the
    // packages go.
    resize_to_room(room_needed() + (128u << 10));
    EXPECT_EQ(0, run_and_settle(base / "streams", {}, [&] { return normal_run_body(disk); }));
    const std::string log = inst->log();
    EXPECT_NE(std::string::npos, log.find("copy over ...successfully completed !!!")) << log;
    EXPECT_EQ(std::string::npos, log.find("eXception caught.108 " + std::to_string(ENOSPC))) << log;
    EXPECT_TRUE(new_big == sup_test::read_text(inst->client + "/big.bin"));
    EXPECT_EQ("system binary 102\n", sup_test::read_text(inst->system + "/sys.bin"));
    EXPECT_FALSE(sup_test::exists(inst->client + "/quorlix-sup.journal"));
    EXPECT_FALSE(sup_test::exists(inst->client + "/updates/" + CLIENT_PACKAGE));
    EXPECT_FALSE(sup_test::exists(inst->client + "/updates/" + SYSTEM_PACKAGE));
}

// A patch of about a hundred bytes that makes a file of twelve copies of an
// installed one writes far more than the package holds: the estimate counts
// what it writes. With a little less room than the estimate the update is
// refused before anything changes; with the estimate's room it goes through
// (the staged tree, the installation's growth and the copy-over's temporary
// copy all hold the new file).
TEST_F(FullDisk, APatchThatCopiesAFileManyTimesIsCountedByWhatItWrites)
{
    const std::string old_big = noise(2u << 20, 11);
    std::string new_big;
    for (int i = 0; i < 12; ++i)
        new_big += old_big;
    const bytes patch = repeating_patch(old_big, 12);
    ASSERT_LT(patch.size(), 128u);
    install_patching_package(*inst, old_big, patch, new_big);
    const tree_snapshot old_version = installed(disk);

    const std::uint64_t needed = room_needed();
    EXPECT_GE(needed, 3 * new_big.size());

    resize_to_room(needed - (256u << 10));
    EXPECT_EQ(4, run_and_settle(base / "streams", {}, [&] { return normal_run_body(disk); }));
    EXPECT_EQ(old_version, installed(disk)) << inst->log();
    EXPECT_FALSE(sup_test::exists(inst->client + "/backup"));
    EXPECT_FALSE(sup_test::exists(inst->client + "/tmp"));
    EXPECT_TRUE(sup_test::exists(inst->client + "/updates/" + CLIENT_PACKAGE));
    EXPECT_NE(std::string::npos,
              inst->log().find("not enough disk space for the update; nothing was changed."));

    resize_to_room(room_needed() + (128u << 10));
    EXPECT_EQ(0, run_and_settle(base / "streams", {}, [&] { return normal_run_body(disk); }));
    const std::string log = inst->log();
    EXPECT_NE(std::string::npos, log.find("copy over ...successfully completed !!!")) << log;
    EXPECT_EQ(std::string::npos, log.find("eXception caught.108 " + std::to_string(ENOSPC))) << log;
    EXPECT_TRUE(new_big == sup_test::read_text(inst->client + "/big.bin"));
    EXPECT_FALSE(sup_test::exists(inst->client + "/updates/" + CLIENT_PACKAGE));
}

// A file size limit is a full disk for one file: the write that passes it
// fails (EFBIG) and is reported, the run is not ended by SIGXFSZ between
// two steps, nothing of the installation changes and the packages stay.
TEST_F(FullDisk, AFileSizeLimitFailsTheWriteNotTheRun)
{
    const int status = run_and_settle(base / "streams", {}, [&] {
        const rlimit small{256u << 10, 256u << 10};
        if (::setrlimit(RLIMIT_FSIZE, &small) != 0)
            return 90;
        return normal_run_body(disk);
    });
    const std::string log = inst->log();
    EXPECT_EQ(4, status) << log;
    // The first file past the limit is a program the backup copies.
    EXPECT_NE(std::string::npos, log.find("eXception caught.108 " + std::to_string(EFBIG) + "\n"))
        << log;
    EXPECT_NE(std::string::npos, log.find("writing a file failed: " + inst->client + "/backup/"))
        << log;
    EXPECT_NE(std::string::npos, log.find(std::string(": ") + std::strerror(EFBIG) + "\n")) << log;
    EXPECT_EQ(v101, installed(disk)) << log;
    EXPECT_TRUE(sup_test::exists(inst->client + "/updates/" + CLIENT_PACKAGE));
}
