// Runs of the update processor held at one of their calls, in the sandbox
// of lifecycle_test.cpp: another user's update and start are not held up by
// a run that stands still, and a power cut at each call that changes the
// disk leaves a product that starts for every user.
//
// Needs root and namespaces; the power cut also FUSE, loop devices and
// mkfs.ext4. Skips with the reason otherwise.
#include "held_run.h"
#include "in_sandbox.h"
#include "lifecycle_support.h"
#include "recording_disk.h"

#include <swupdate/version_listing.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <optional>
#include <set>

using namespace lifecycle;
using namespace std::chrono_literals;

namespace {

std::string mkfs_program() {
  for (const char* path : {"/usr/sbin/mkfs.ext4", "/sbin/mkfs.ext4"})
    if (::access(path, X_OK) == 0) return path;
  return std::string();
}

// Why the power cut cannot be taken here; empty when it can.
std::string power_cut_unavailable() {
  if (!kCanHoldCalls) return "holding a program at its calls is written for x86_64 only";
  if (::access("/dev/fuse", R_OK | W_OK) != 0) return "the kernel offers no FUSE (/dev/fuse)";
  if (::access("/dev/loop-control", R_OK | W_OK) != 0) return "the kernel offers no loop devices";
  if (mkfs_program().empty()) return "mkfs.ext4 (e2fsprogs) is not installed";
  return std::string();
}

// A disk for the installation folder with room for what the processor asks
// before it stages, whatever the size of the build's programs (those built
// with the sanitizers are several times larger): the installation with the
// update in it, its backup, its staged copy and the temporary copy of the
// largest file (together at most four times the folder), the processor's
// margin, and the file system's own.
std::size_t disk_for(const std::string& folder) {
  std::uintmax_t bytes = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
    if (entry.is_regular_file() && !entry.is_symlink()) bytes += entry.file_size();
  const std::uintmax_t wanted = 4 * bytes + (64u << 20);
  return static_cast<std::size_t>(std::max<std::uintmax_t>(192u << 20, (wanted + (1u << 20) - 1) & ~((1u << 20) - 1)));
}

// The installation folder on an ext4 file system whose disk records every
// write and flush (the crash test's recording disk): it starts from a copy
// of the folder as the install step left it, and any state a cut left can
// be mounted in its place.
class installation_disk {
 public:
  installation_disk(const std::string& scratch, const std::string& folder, std::size_t size)
      : scratch_(scratch), folder_(folder) {
    const std::string plain = scratch_ + "/installation.img";
    write_image(plain, recording::image(size));
    EXPECT_TRUE(run(mkfs_program(), {"-q", "-F", "-E", "nodiscard,lazy_itable_init=0,lazy_journal_init=0", plain})
                    .success());
    const std::string copy = scratch_ + "/copy";
    make_folders(copy);
    recording::mount_ext4(plain, copy);
    ::rmdir((copy + "/lost+found").c_str());
    EXPECT_TRUE(run("/bin/cp", {"-a", folder_ + "/.", copy + "/"}).success());
    struct stat st {};
    EXPECT_EQ(::lstat(folder_.c_str(), &st), 0) << folder_ << ": " << std::strerror(errno);
    EXPECT_EQ(::chown(copy.c_str(), st.st_uid, st.st_gid), 0) << copy << ": " << std::strerror(errno);
    ::chmod(copy.c_str(), st.st_mode & 07777);
    recording::unmount(copy);
    start_ = read_image(plain);
    ::unlink(plain.c_str());
    make_folders(scratch_ + "/fuse");
    disk_.emplace(scratch_ + "/fuse", size);
  }

  // A test that stopped half-way may leave a file system on the disk: it
  // goes first (lazily), or the disk's server would wait on it.
  ~installation_disk() {
    if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
    disk_.reset();
  }

  // The recording disk, as the install step left it, over the folder.
  void mount_fresh() { mount_from(start_); }

  // The recording disk holding `contents`, all of it flushed, over the folder.
  void mount_from(const recording::image& contents) {
    disk_->load(contents);
    recording::mount_ext4(disk_->file(), folder_);
    mounted_ = true;
  }

  // Everything written to the disk so far (after an unmount: all of it).
  recording::image written() { return disk_->take_cut().all_written; }

  // What a power cut now leaves: only what the last flush made sure of.
  recording::image cut() { return disk_->take_cut().last_flush; }

  // A state a cut left, over the folder (the kernel replays its journal).
  void mount_state(const recording::image& state) {
    const std::string file = scratch_ + "/state.img";
    write_image(file, state);
    recording::mount_ext4(file, folder_);
    mounted_ = true;
  }

  // A process that was just killed may hold the folder a moment longer.
  void unmount() {
    mounted_ = false;
    if (wait_until([&] { return ::umount2(folder_.c_str(), 0) == 0 || errno != EBUSY; }, 20s)) return;
    ADD_FAILURE() << "unmounting " << folder_ << ": " << std::strerror(errno) << "\n" << users_of_folder();
    ::umount2(folder_.c_str(), MNT_DETACH);
  }

 private:
  // The processes whose folder, program or open files lie in the folder.
  std::string users_of_folder() const {
    std::string out;
    for (const auto& e : snapshot("/proc", [](const std::string& path) {
           return path.find('/') == std::string::npos && path.find_first_not_of("0123456789") == std::string::npos;
         })) {
      const std::string pid = e.first;
      std::vector<std::string> links = {"/proc/" + pid + "/cwd", "/proc/" + pid + "/exe"};
      for (const auto& fd : snapshot("/proc/" + pid + "/fd")) links.push_back("/proc/" + pid + "/fd/" + fd.first);
      for (const std::string& link : links) {
        char target[4096] = {};
        const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        if (n > 0 && std::string(target, static_cast<std::size_t>(n)).rfind(folder_, 0) == 0)
          out += "  " + link + " -> " + target + " (" + read_file("/proc/" + pid + "/cmdline") + ")\n";
      }
    }
    return out;
  }

 public:

 private:
  static recording::image read_image(const std::string& path) {
    const std::string text = read_file(path);
    return recording::image(text.begin(), text.end());
  }
  static void write_image(const std::string& path, const recording::image& contents) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(contents.data()), static_cast<std::streamsize>(contents.size()));
  }

  std::string scratch_;
  std::string folder_;
  recording::image start_;
  std::optional<recording::recording_disk> disk_;
  bool mounted_ = false;
};

// Each user has started the product once (the users' folders exist), and
// every program of it has ended again; false (with the failure told) when
// a user's engine did not come up.
bool log_in_once(sandbox& box, const std::vector<const account*>& users) {
  for (const account* a : users) {
    const int before = box.engine_runs();
    box.start_launcher(*a);
    if (!box.wait_for_engine_runs(before + 1)) {
      ADD_FAILURE() << a->name << "'s engine did not start\n" << box.describe_user(*a);
      return false;
    }
  }
  box.stop_programs();
  return true;
}

// The administrator's update run as the launcher starts it: the installed
// set-user-id processor, held under ptrace.
held_start update_run_of(const sandbox& box, const account& a) {
  held_start s;
  s.program = box.install_folder() + "/quorlix-sup-processor";
  s.arguments = {"--client-folder", box.install_folder(), "--user-folder", a.home + "/.quorlix", "--system-folder",
                 box.install_folder(), "--uid", std::to_string(a.uid), "--gid", std::to_string(a.gid)};
  s.uid = a.uid;
  s.gid = a.gid;
  s.groups = a.groups;
  s.environment = user_environment(a);
  s.folder = a.home;
  s.output = box.scratch() + "/" + a.name + ".out";
  return s;
}

// A user outside the administrators' group holds up nobody: the lock is
// root's alone, so he cannot hold it, and his "--recover" without a
// journal ends at once, run over and over while an administrator's update
// is applied, which still finishes, with its pop-ups shown to her.
TEST(LifeCycle, AUserOutsideTheGroupHoldsUpNoOtherUsersUpdate) {
  in_sandbox([](sandbox& box) {
    const account admin = box.add_user("qxadmin", 64241, true);
    const account other = box.add_user("qxother", 64242, false);
    box.install();
    ASSERT_TRUE(log_in_once(box, {&admin, &other}));
    const std::string lock = box.install_folder() + "/quorlix-sup.lock";
    struct stat st {};
    ASSERT_EQ(::lstat(lock.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << "the lock is open to other users";
    EXPECT_EQ(st.st_uid, 0u);
    if (::access("/usr/bin/flock", X_OK) == 0) {
      const auto held = sandbox::wait_child(box.start(other, "/usr/bin/flock", {"-x", lock, "/bin/true"}), 30s);
      EXPECT_FALSE(held.success()) << "a user outside the group took the installation's lock";
    }

    const std::string next = make_next_version(box);
    place_update(box, next);
    held_start recover = update_run_of(box, other);
    recover.arguments.push_back("--recover");
    const int before = box.engine_runs();
    box.start_launcher(admin);
    int recoveries = 0;
    const auto end = std::chrono::steady_clock::now() + 120s;
    while (box.engine_runs() == before && std::chrono::steady_clock::now() < end) {
      const auto status = sandbox::wait_child(box.start(other, recover.program, recover.arguments), 60s);
      EXPECT_TRUE(status.success()) << status.describe() << "\n" << box.describe_user(other);
      ++recoveries;
    }
    ASSERT_TRUE(box.wait_for_engine_runs(before + 1)) << box.describe_user(admin);
    EXPECT_EQ(box.installed_components(), box.components_of(next)) << box.describe_user(admin);
    EXPECT_EQ(read_file(admin.home + "/.quorlix/quorlix-sup.log").find("Error launching"), std::string::npos)
        << box.describe_user(admin);
    std::cout << other.name << " ran --recover " << recoveries << " times during the update\n";

    // His own apply run, started by hand, tells him he lacks the rights.
    held_start apply = update_run_of(box, other);
    const std::string v = six_digits(next_version() + 1);
    apply.arguments.insert(apply.arguments.end(), {"--apply", v, v});
    EXPECT_FALSE(box.popup_shown("#OK You need to be logged in"));
    const auto refused = sandbox::wait_child(box.start(other, apply.program, apply.arguments), 60s);
    EXPECT_EQ(refused.code, 255) << refused.describe() << "\n" << box.describe_user(other);
    EXPECT_TRUE(box.popup_shown("#OK You need to be logged in")) << box.describe_user(other);
  });
}

// An update cut short after its journal, and a user outside the
// administrators' group logs in first and never answers the pop-up that
// says his product was restored: his recovery finished the restore and let
// the lock go before it asked, and it runs with root's ids only (he cannot
// stop it), so the administrator's product starts meanwhile.
TEST(LifeCycle, AnUnansweredRestorePopUpHoldsUpNoOtherUsersStart) {
  in_sandbox([](sandbox& box) {
    const account admin = box.add_user("qxadmin", 64251, true);
    const account other = box.add_user("qxother", 64252, false);
    box.install();
    ASSERT_TRUE(log_in_once(box, {&admin, &other}));
    const std::string next = make_next_version(box);
    place_update(box, next);
    int before = box.engine_runs();
    box.start_launcher(admin);
    ASSERT_TRUE(box.wait_for_engine_runs(before + 1)) << box.describe_user(admin);
    ASSERT_EQ(box.installed_components(), box.components_of(next)) << box.describe_user(admin);
    box.stop_programs();

    // The journal as the copy-over writes it before its first change.
    const std::string client_list = read_file(box.install_folder() + "/quorlix-client.ver");
    const std::string system_list = read_file(box.install_folder() + "/quorlix-system.ver");
    write_file(box.journal(), "quorlix-sup-journal 1\nrestore " + six_digits(quorlix::build::version) +
                                  "\nclient " + std::to_string(client_list.size()) + "\n" + client_list +
                                  "system " + std::to_string(system_list.size()) + "\n" + system_list);
    // His pop-ups stay open until they are stopped.
    const std::string doubles = box.scratch() + "/doubles";
    const std::string open_popup = doubles + "/left-open";
    ASSERT_EQ(::rename((doubles + "/quorlix-msg").c_str(), (doubles + "/quorlix-msg.kept").c_str()), 0);
    write_file(doubles + "/quorlix-msg",
               "#!/bin/sh\n[ \"$(id -u)\" = " + std::to_string(other.uid) + " ] || exit 0\n"
               "printf '%s\\n' \"$*\" >> " + open_popup + "\nsleep 600\n",
               0755);

    box.start_launcher(other);
    ASSERT_TRUE(wait_until([&] { return exists(open_popup); }, 90s)) << box.describe_user(other);
    EXPECT_EQ(read_file(open_popup).rfind("-s #OK Restoring Quorlix Mail succeeded.", 0), 0u) << read_file(open_popup);
    EXPECT_FALSE(exists(box.journal()));
    // The recovery, by its command line (the copy saved with the backup
    // runs it, started from a descriptor).
    const auto recoveries = [] {
      std::vector<std::string> found;
      for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        const std::string name = e.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string words = read_file("/proc/" + name + "/cmdline");
        std::replace(words.begin(), words.end(), '\0', ' ');
        if (words.find("quorlix-sup-processor ") != std::string::npos && words.find(" --recover") != std::string::npos)
          found.push_back(name);
      }
      return found;
    };
    const std::vector<std::string> recovery = recoveries();
    ASSERT_EQ(recovery.size(), 1u) << box.describe_user(other);
    const std::string pid = recovery[0];
    const std::string status = read_file("/proc/" + pid + "/status");
    EXPECT_NE(status.find("\nUid:\t0\t0\t0\t0\n"), std::string::npos) << status;
    const auto stopped = sandbox::wait_child(box.start(other, "/bin/kill", {"-STOP", pid}), 30s);
    EXPECT_FALSE(stopped.success()) << "he stopped the recovery";

    before = box.engine_runs();
    box.start_launcher(admin);
    EXPECT_TRUE(box.wait_for_engine_runs(before + 1)) << box.describe_user(admin);
    EXPECT_TRUE(exists(open_popup));
    EXPECT_EQ(recoveries(), recovery) << "his recovery ended meanwhile";
    box.stop_programs();
  });
}

// The apply run as the normal run starts it (the copy of the processor
// saved with the backup of the installed version, root's effective ids,
// the user's real ones), held under ptrace.
held_start apply_run_of(const sandbox& box, const account& a) {
  held_start s = update_run_of(box, a);
  s.program = box.install_folder() + "/backup/client/" + six_digits(quorlix::build::version) +
              "/quorlix-sup-processor";
  const std::string next = six_digits(next_version());
  s.arguments.insert(s.arguments.end(), {"--apply", next, next});
  s.effective_root = true;
  return s;
}

// Calls of the apply run to cut at: the second after the journal's rename
// into place (the journal is on the disk, nothing of the installation
// changed yet), the middle of the copy-over, and its last call (the
// journal's removal not yet on the disk, the new version whole). Each
// cut, judged for two users, costs about as much as an update; three keep
// the tests within their time on two busy cores.
std::vector<std::size_t> cut_points(const std::vector<std::string>& calls) {
  const std::size_t n = calls.size();
  std::size_t journal = 0, removal = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::string& c = calls[i];
    if (journal == 0 && c.rfind("renameat ", 0) == 0 && c.size() >= 20 &&
        c.compare(c.size() - 20, 20, " quorlix-sup.journal") == 0)
      journal = i + 1;
    if (c.rfind("unlink", 0) == 0 && c.find("quorlix-sup.journal") != std::string::npos &&
        c.find(".sup-part") == std::string::npos)
      removal = i + 1;
  }
  std::set<std::size_t> points;
  if (journal != 0 && removal > journal + 2) points = {journal + 2, journal + (removal - journal) / 2, n};
  std::vector<std::size_t> out;
  for (std::size_t p : points)
    if (p >= 1 && p <= n) out.push_back(p);
  return out;
}

std::string difference(const tree_snapshot& now, const tree_snapshot& want) {
  std::string out;
  for (const auto& e : now) {
    const auto w = want.find(e.first);
    if (w == want.end()) out += "  extra   " + e.first + " " + e.second + "\n";
    else if (w->second != e.second) out += "  differs " + e.first + " " + e.second + " (want " + w->second + ")\n";
  }
  for (const auto& w : want)
    if (now.count(w.first) == 0) out += "  missing " + w.first + "\n";
  return out;
}

// Whether the version file at path lists entry.
bool lists(const std::string& path, const std::string& entry) {
  const std::string bytes = read_file(path);
  const sw_update::version_listing listing(sw_update::byte_vector(bytes.begin(), bytes.end()));
  for (std::size_t i = 0; i < listing.size(); ++i)
    if (listing.path(i) == entry) return true;
  return false;
}

// A power cut in the middle of an administrator's update, on the
// installation as the install step laid it out (set-user-id processor,
// backup/ closed to users): the apply run, started as the normal run hands
// over (on the disk as that leaves it), is held at calls across its run,
// from its first to its last, and the disk keeps only what was flushed.
// Then each user logs in, an administrator and a user outside the
// administrators' group, in turns the one or the other first: the first
// launcher has the interrupted update finished, whoever it belongs to, and
// the product starts for both on the old version or the new one, whole
// (content, type, owner, group, mode with set-id bits), the journal gone.
// The engine is installed after the product, where the next version lists
// it: a restore puts the one that was there back.
// One cut per test: each is minutes of work on a busy machine.
class LifeCyclePowerCut : public ::testing::TestWithParam<std::size_t> {};

TEST_P(LifeCyclePowerCut, AnUpdateCutShortLeavesAProductThatStartsForEveryUser) {
  const std::string why = power_cut_unavailable();
  if (!why.empty()) GTEST_SKIP() << why;
  const std::size_t cut = GetParam();
  in_sandbox([cut](sandbox& box) {
    const account admin = box.add_user("qxadmin", 64231, true);
    const account other = box.add_user("qxother", 64232, false);
    box.install(true);
    ASSERT_TRUE(log_in_once(box, {&admin, &other}));
    const std::string next = make_next_version(box);
    place_update(box, next);
    const tree_snapshot v101 = box.product_tree();
    // The engine was installed after the product, so the installed version
    // files do not list it and the next version's do: the copy-over writes
    // over it, and a restore must put it back, or the product cannot start
    // (the launcher waits for the engine to be installed).
    ASSERT_FALSE(lists(box.install_folder() + "/quorlix-client.ver", "quorlix-mail"));
    ASSERT_TRUE(lists(next + "/quorlix-client.ver", "quorlix-mail"));

    // Room for what the processor asks before it stages: the installation,
    // its backup, its staged copy, the temporary copy of the largest file
    // the copy-over replaces, and the margin.
    installation_disk disk(box.scratch(), box.install_folder(), disk_for(box.install_folder()));

    // The administrator's update up to the hand-over: the apply run the
    // normal run starts is held at its first call and killed, the normal
    // run ends, and everything it wrote is on the disk. Each run below
    // starts the apply run from there, as the normal run does.
    disk.mount_fresh();
    accept_signature_checks(box);
    const held_outcome handed_over = run_held(update_run_of(box, admin), "--apply", 1, [] {}, 300s);
    ASSERT_TRUE(handed_over.held) << box.describe_user(admin);
    box.stop_programs();
    disk.unmount();
    const recording::image handover = disk.written();
    const held_start apply = apply_run_of(box, admin);

    // The apply run once, held nowhere: its calls, and 000102.
    disk.mount_from(handover);
    const held_outcome whole = run_held(apply, "--apply", 0, [] {}, 300s);
    ASSERT_TRUE(whole.marked_started) << box.describe_user(admin);
    ASSERT_FALSE(whole.timed_out) << box.describe_user(admin);
    ASSERT_TRUE(box.wait_for_launcher_of(admin)) << box.describe_user(admin);
    box.stop_programs();
    const tree_snapshot v102 = box.product_tree();
    EXPECT_EQ(box.installed_components(), box.components_of(next)) << box.describe_user(admin);
    EXPECT_FALSE(exists(box.journal()));
    disk.unmount();
    ASSERT_NE(v101, v102);

    const std::vector<std::size_t> points = cut_points(whole.calls);
    std::cout << "the apply run made " << whole.calls.size() << " calls that change the disk; cut at:\n";
    for (std::size_t p : points) std::cout << "  " << p << " " << whole.calls[p - 1] << "\n";
    ASSERT_EQ(points.size(), 3u) << "the apply run wrote no journal?";

    {
      const std::size_t point = points.at(cut);
      const std::string where = "cut before call " + std::to_string(point) + " (" + whole.calls[point - 1] + ")";
      SCOPED_TRACE(where);
      const auto cut_started = std::chrono::steady_clock::now();
      const auto seconds = [&] {
        return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                                      cut_started)
                                  .count() /
                              1000.0);
      };
      disk.mount_from(handover);
      recording::image state;
      const held_outcome held = run_held(apply, "--apply", point, [&] { state = disk.cut(); }, 300s);
      EXPECT_TRUE(held.held) << box.describe_user(admin);
      std::cout << where << ": held at " << (held.calls.empty() ? std::string("nothing") : held.calls.back())
                << " after " << seconds() << " s\n";
      box.stop_programs();
      disk.unmount();
      ASSERT_TRUE(held.held);

      disk.mount_state(state);
      const account* order[2] = {&other, &admin};
      if (cut % 2 == 1) std::swap(order[0], order[1]);
      for (const account* a : order) {
        // Packages still there are tried again at this start (after the
        // restore, when there is one): their signatures are checked again.
        if (!box.updates_folder_empty()) accept_signature_checks(box);
        const int before = box.engine_runs();
        box.start_launcher(*a);
        EXPECT_TRUE(box.wait_for_engine_runs(before + 1))
            << "the product did not start for " << a->name << "\n" << box.describe_user(*a);
        EXPECT_FALSE(exists(box.journal())) << a->name << "\n" << box.describe_user(*a);
        // The count of attempts at the update the cut undid stays beside
        // the old version until the update is in place; it is no part of
        // the installation.
        tree_snapshot now = box.product_tree();
        if (now != v102) now.erase("quorlix-sup.attempts");
        EXPECT_TRUE(now == v101 || now == v102)
            << "after " << a->name << "'s start, neither 000101 nor 000102; against 000101:\n"
            << difference(now, v101) << "against 000102:\n" << difference(now, v102) << box.describe_user(*a);
      }
      std::cout << "  both users' products started after " << seconds() << " s\n";
      box.stop_programs();
      disk.unmount();
      std::cout << "  done after " << seconds() << " s\n" << std::flush;
    }
  });
}

// Just after the journal is in place, in the middle of the copy-over, and
// before the run's last call.
std::string cut_name(const ::testing::TestParamInfo<std::size_t>& info) {
  static const char* const names[] = {"JustAfterTheJournal", "MidCopyOver", "AtTheLastCall"};
  return names[info.param];
}
INSTANTIATE_TEST_SUITE_P(Cuts, LifeCyclePowerCut, ::testing::Values(0u, 1u, 2u), cut_name);

}  // namespace
