// The launcher's login item on an ext4 file system whose disk records every
// write and flush (the crash test's recording disk): a power cut right after
// the entry was written leaves the whole entry, in a folder the cut did not
// take away either.
#include "recording_disk.h"

#include <desktoptools/installation.h>
#include <desktoptools/startup_item.h>
#include <loginitems/login_items.h>
#include <platformlog/log.h>

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kDiskSize = 16u << 20;

std::string mkfsProgram() {
  for (const char* path : {"/usr/sbin/mkfs.ext4", "/sbin/mkfs.ext4"})
    if (::access(path, X_OK) == 0) return path;
  return std::string();
}

std::string unavailable() {
  if (::geteuid() != 0) return "needs root for loop devices and mounts";
  if (::access("/dev/fuse", R_OK | W_OK) != 0) return "the kernel offers no FUSE (/dev/fuse)";
  if (::access("/dev/loop-control", R_OK | W_OK) != 0) return "the kernel offers no loop devices";
  if (mkfsProgram().empty()) return "mkfs.ext4 (e2fsprogs) is not installed";
  return std::string();
}

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeImage(const std::string& path, const recording::image& contents) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(contents.data()), static_cast<std::streamsize>(contents.size()));
}

// The file names and contents below `folder`, one "name=contents" line each.
std::string entriesOf(const std::string& folder) {
  std::string out;
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
    out += it->path().filename().string() + "=" + readText(it->path().string()) + "\n";
  return out;
}

class Discard : public platformlog::Log {
 public:
  void write(const std::string&) override {}
};

TEST(LoginItemPowerCut, TheLaunchersEntrySurvivesACutRightAfterItWasWritten) {
  const std::string why = unavailable();
  if (!why.empty()) GTEST_SKIP() << why;
  // Every mount of the test lives and dies with this process.
  ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << std::strerror(errno);
  ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
  char pattern[] = "/tmp/login-item-cut-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string scratch = pattern;
  // The images stay in memory, and go with the namespace.
  ASSERT_EQ(::mount("tmpfs", scratch.c_str(), "tmpfs", 0, "size=96m"), 0) << std::strerror(errno);
  const std::string home = scratch + "/home", check = scratch + "/check", fuse = scratch + "/fuse";
  for (const std::string& folder : {home, check, fuse}) ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0) << folder;

  // A fresh file system with the user's ~/.config, as a user who never ran
  // the launcher has it.
  const std::string plain = scratch + "/plain.img";
  writeImage(plain, recording::image(kDiskSize));
  const pid_t mkfs = ::fork();
  if (mkfs == 0) {
    const std::string program = mkfsProgram();
    ::execl(program.c_str(), program.c_str(), "-q", "-F", "-E", "nodiscard,lazy_itable_init=0,lazy_journal_init=0",
            plain.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(mkfs, &status, 0), mkfs);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  recording::mount_ext4(plain, home);
  ASSERT_EQ(::mkdir((home + "/.config").c_str(), 0700), 0);
  recording::unmount(home);
  const std::string start = readText(plain);

  {
    recording::recording_disk disk(fuse, kDiskSize, {home});
    disk.load(recording::image(start.begin(), start.end()));
    recording::mount_ext4(disk.file(), home);

    // What the launcher does at each start.
    loginitems::AutostartLoginItems store(home + "/.config/autostart");
    Discard log;
    desktoptools::StartupItem(store, log).addItem(desktoptools::installedLauncher("/opt/quorlix"));
    const std::string written = entriesOf(home + "/.config/autostart");
    ASSERT_NE(written.find("quorlix-launcher.desktop=[Desktop Entry]\n"), std::string::npos) << written;

    // The cut: only what the last flush made sure of, mounted as the next
    // boot would (the kernel replays the journal).
    writeImage(scratch + "/cut.img", disk.take_cut().last_flush);
    ::umount2(home.c_str(), MNT_DETACH);
    recording::mount_ext4(scratch + "/cut.img", check);
    EXPECT_EQ(entriesOf(check + "/.config/autostart"), written);
    recording::unmount(check);
  }
  ::umount2(scratch.c_str(), MNT_DETACH);
  ::rmdir(scratch.c_str());
}

}  // namespace
