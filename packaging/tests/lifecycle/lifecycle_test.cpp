// The product through its whole life, as its users live with it: installed
// by the install step into a sandbox, started by an administrator's
// launcher, updated by a signed package, diverting a mail connection
// through the redirector the unit starts, and removed by the uninstaller;
// and the same for a user without administrative rights, who is refused.
//
// The sandbox: a child that is process 1 of new PID, mount and network
// namespaces (everything it starts ends with it), with /proc of its own,
// overlays over /etc and the top folders of the installation and the
// prefix (so the install step and the test users change nothing outside),
// and /home and /run on tmpfs. The doubles in testing/ stand in for the
// engine (quorlix-mail), the message program (quorlix-msg) and the
// controller (quorlix-ctl): the install folder gets small scripts under
// those names that run the doubles kept in a scratch folder, where they
// record their calls.
//
// Needs root and namespaces; the redirector step also needs iptables and
// NFQUEUE, the power cut FUSE, loop devices and mkfs.ext4. Skips with the
// reason otherwise.
#include "held_run.h"
#include "in_sandbox.h"
#include "lifecycle_support.h"
#include "recording_disk.h"

#include <swupdate/version_listing.h>

#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <optional>
#include <set>

using namespace lifecycle;
using namespace std::chrono_literals;

namespace {

TEST(LifeCycle, AnAdministratorInstallsUsesUpdatesDivertsAndRemovesTheProduct) {
  in_sandbox([](sandbox& box) {
    const account admin = box.add_user("qxadmin", 64201, true);
    const account other = box.add_user("qxother", 64202, false);
    box.install();
    box.check_installed_layout();

    // First login: the launcher prepares the user folder, the processor
    // checks the installation and the engine starts.
    box.start_controller(admin);
    box.start_launcher(admin);
    ASSERT_TRUE(box.wait_for_engine_runs(1)) << box.describe_user(admin);
    box.check_user_folder(admin);
    const std::string log = read_file(admin.home + "/.quorlix/quorlix-sup.log");
    EXPECT_NE(log.find("check quorlix client installation PASSED"), std::string::npos) << log;
    EXPECT_NE(log.find("check quorlix system installation PASSED"), std::string::npos) << log;

    // The configuration program connects to the engine and shows its
    // window; it ends in order on SIGTERM.
    box.run_configuration_program(admin);

    // An update: placed by root, applied at the next engine start.
    const tree_snapshot home_of_other = snapshot(other.home);
    const std::string next = box.make_next_version();
    box.place_update(next);
    box.restart_engine();
    ASSERT_TRUE(box.wait_for_engine_runs(2)) << box.describe_user(admin);
    EXPECT_EQ(box.installed_components(), box.components_of(next)) << box.describe_user(admin);
    EXPECT_TRUE(box.updates_folder_empty());
    box.check_only_root_writes();
    EXPECT_TRUE(box.wait_for_launcher_of(admin)) << "the apply run did not start the launcher again";

    // The redirector the unit starts diverts the administrator's mail.
    box.divert_mail_connection(admin);

    // "current" removes the user's own things only; "all" the rest.
    const tree_snapshot before_current = box.installed_tree();
    box.uninstall_current(admin);
    EXPECT_FALSE(exists(admin.home + "/.quorlix"));
    EXPECT_FALSE(exists(admin.home + "/.config/autostart/quorlix-launcher.desktop"));
    EXPECT_EQ(box.installed_tree(), before_current) << "current changed the installation";
    EXPECT_EQ(snapshot(other.home), home_of_other);

    const tree_snapshot etc_before = box.etc_tree();
    box.uninstall_all();
    EXPECT_FALSE(exists(box.install_folder()));
    EXPECT_FALSE(exists("/etc/systemd/system/quorlix.service"));
    tree_snapshot etc_expected = etc_before;
    etc_expected.erase("systemd/system/quorlix.service");
    EXPECT_EQ(box.etc_tree(), etc_expected) << "all removed more than the README says";
    EXPECT_EQ(snapshot(other.home), home_of_other);
    EXPECT_FALSE(exists("/run/quorlix")) << "the bootstrap's lock or the copies of the users' settings stayed";
  });
}

// Two users log in at once on a fresh installation: each launcher gives its
// user's engine ports of that user's own, so that both engines listen and
// each user's mail connection reaches that user's engine through the
// redirector the unit starts. The package's removal scripts then stop the
// daemons and leave nothing of ours in /run.
TEST(LifeCycle, TwoUsersLoggedInAtOnceFromTheTemplateAreBothProtected) {
  in_sandbox([](sandbox& box) {
    const account ann = box.add_user("qxann", 64221, false);
    const account bob = box.add_user("qxbob", 64222, false);
    box.install();
    box.start_launcher(ann);
    box.start_launcher(bob);
    ASSERT_TRUE(box.wait_for_engine_runs(2)) << box.describe_user(ann) << box.describe_user(bob);
    box.check_user_folder(ann);
    box.check_user_folder(bob);
    const int ann_port = sandbox::engine_port(ann), bob_port = sandbox::engine_port(bob);
    EXPECT_NE(ann_port, bob_port);
    for (const account& a : {ann, bob}) {
      EXPECT_NE(read_file(box.scratch() + "/" + a.name + ".out")
                    .find("quorlix.conf held the template's engine ports, which every user shares: "
                          "TR_ADDRESS_TO_LISTEN=127.0.0.1:3887 -> 127.0.0.1:" + std::to_string(sandbox::engine_port(a))),
                std::string::npos)
          << box.describe_user(a);
    }
    if (!box.has_netfilter()) {
      std::printf("[ SKIPPED  ] the redirector step: no iptables or no NFQUEUE in this kernel\n");
      return;
    }
    const std::unique_ptr<netns_sandbox::greeter> server = box.start_mail_server();
    ASSERT_TRUE(server);

    // Each engine as it makes itself at its first start: its hijack port on
    // the port the launcher gave it and a mail port (the user's own
    // sockets), and its redirector key in the user's file.
    struct engine {
      std::unique_ptr<engine_double::HijackDouble> hijack;
      std::unique_ptr<netns_sandbox::greeter> mail;
    };
    std::map<std::string, engine> engines;
    for (const account& a : {ann, bob}) {
      const std::string key = "lifecycle-key-of-" + a.name;  // at most 32 characters
      engine& e = engines[a.name];
      ::syscall(SYS_setfsuid, a.uid);
      try {
        e.hijack = std::make_unique<engine_double::HijackDouble>(key, static_cast<std::uint16_t>(sandbox::engine_port(a)));
      } catch (const std::exception& error) {
        ADD_FAILURE() << a.name << "'s engine cannot listen on its port: " << error.what();
      }
      e.mail = std::make_unique<netns_sandbox::greeter>(netns_sandbox::listen_tcp(0x7f000001, 0), "220 engine of " + a.name);
      ::syscall(SYS_setfsuid, 0);
      ASSERT_TRUE(e.hijack);
      e.hijack->setDefaultReply(std::to_string(e.mail->port()));
      const std::string config = a.home + "/.quorlix/quorlix.conf";
      write_file(config, "TR_REDIRECTOR_KEY=" + key + "\n" + read_file(config), 0600);
      ::chown(config.c_str(), a.uid, a.gid);
    }

    const pid_t bootstrap = box.start_bootstrap();
    for (const account& a : {ann, bob}) {
      const bool diverted = wait_until(
          [&] { return greeting_as(a.uid, kMailServer, 25).rfind("220 engine of " + a.name, 0) == 0; }, 30s);
      EXPECT_TRUE(diverted) << a.name << "\n--- bootstrap:\n" << read_file(box.scratch() + "/bootstrap.out");
    }
    // Once both are diverted (until then they reach the server directly):
    // each user's connections reach that user's engine, and only that one.
    const int direct = server->accepted();
    for (int round = 0; round < 3; ++round)
      for (const account& a : {ann, bob})
        EXPECT_EQ(greeting_as(a.uid, kMailServer, 25).substr(0, 14 + a.name.size()), "220 engine of " + a.name);
    for (const account& a : {ann, bob}) {
      const engine& e = engines[a.name];
      EXPECT_GE(e.hijack->requests().size(), 3u) << a.name;
      EXPECT_TRUE(e.hijack->errors().empty()) << a.name;
    }
    EXPECT_EQ(server->accepted(), direct) << "a diverted connection reached the real server";

    // The package goes: its scripts stop the daemons, and nothing of ours
    // stays in /run (the bootstrap's lock, the copies with the users' keys).
    ASSERT_TRUE(exists("/run/quorlix"));
    for (const char* script : {"prerm", "postrm"}) {
      const auto status = run("/bin/sh", {std::string(LC_BUILD_DIR) + "/packaging/debian/" + script, "remove"}, 60s);
      EXPECT_TRUE(status.success()) << script << ": " << status.describe() << "\n" << status.output;
    }
    const auto ended = sandbox::wait_child(bootstrap, 30s);
    EXPECT_TRUE(ended.success()) << ended.describe() << "\n" << read_file(box.scratch() + "/bootstrap.out");
    EXPECT_TRUE(platformprocess::find_by_name("quorlix-redir").empty());
    EXPECT_FALSE(exists("/run/quorlix"));
    for (const account& a : {ann, bob})
      EXPECT_EQ(greeting_as(a.uid, kMailServer, 25).substr(0, 15), "220 real server") << a.name;
  });
}

// `program` run by `a` in a session of its own whose controlling terminal is
// `terminal` (the alert of "stop" asks there); its output and errors go to
// the file `output`.
pid_t start_on_terminal(const account& a, const std::string& program, const std::vector<std::string>& arguments,
                        int terminal, const std::string& output_file) {
  const int output = ::open(output_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  std::vector<std::string> words = {program};
  words.insert(words.end(), arguments.begin(), arguments.end());
  const std::vector<std::string> environment = user_environment(a);
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    std::vector<char*> argv, envp;
    for (const std::string& w : words) argv.push_back(const_cast<char*>(w.c_str()));
    for (const std::string& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    const int input = ::open("/dev/null", O_RDONLY);
    if (::setsid() < 0 || ::ioctl(terminal, TIOCSCTTY, 0) != 0 || input < 0 || ::dup2(input, 0) < 0 ||
        ::dup2(output, 1) < 0 || ::dup2(output, 2) < 0 || ::chdir(a.home.c_str()) != 0 ||
        ::setgroups(a.groups.size(), a.groups.data()) != 0 || ::setgid(a.gid) != 0 || ::setuid(a.uid) != 0)
      ::_exit(127);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(output);
  return child;
}

// Everything the terminal's other end shows until `text` appears or
// `process` ends (two minutes at most).
std::string read_terminal_until(int master, const std::string& text, pid_t process) {
  std::string shown;
  wait_until(
      [&] {
        pollfd ready{master, POLLIN, 0};
        if (::poll(&ready, 1, 50) > 0) {
          char buffer[512];
          const ssize_t n = ::read(master, buffer, sizeof buffer);
          if (n > 0) shown.append(buffer, static_cast<std::size_t>(n));
        }
        siginfo_t ended{};
        return shown.find(text) != std::string::npos ||
               ::waitid(P_PID, static_cast<id_t>(process), &ended, WEXITED | WNOHANG | WNOWAIT) != 0 || ended.si_pid != 0;
      },
      120s);
  return shown;
}

// The firewall rules of quorlix-redir (of any user) as iptables-save lists them.
std::string our_rules() {
  std::string out;
  std::istringstream lines(run("/usr/sbin/iptables-save", {}).output);
  for (std::string line; std::getline(lines, line);)
    if (line.find("quorlix") != std::string::npos) out += line + "\n";
  return out;
}

// Where systemd does not run, an administrator (no root, in the
// administrators' group) stops the redirectors with the set-user-id
// uninstaller and starts them again at its alert. While the product stands
// stopped no daemon runs and no rule of ours is left, nothing failed on the
// way (the daemons keep their rules as they end; the tool removes them once
// the daemons are gone), and the restart brings the user's
// redirector back. An ordinary user, who gets the same set-user-id tool on
// a terminal, is refused before anything stops.
TEST(LifeCycle, OnlyAnAdministratorStopsAndRestartsTheRedirectorsWhereSystemdDoesNotRun) {
  in_sandbox([](sandbox& box) {
    const account admin = box.add_user("qxstop", 64231, true);
    const account ordinary = box.add_user("qxplain", 64232, false);
    box.install();
    if (!box.has_netfilter()) {
      std::printf("[ SKIPPED  ] no iptables or no NFQUEUE in this kernel: the redirectors cannot run\n");
      return;
    }
    ASSERT_FALSE(exists("/run/systemd/system"));
    box.start_launcher(admin);
    ASSERT_TRUE(box.wait_for_engine_runs(1)) << box.describe_user(admin);
    const std::string chain = "quorlix-1-" + std::to_string(admin.uid) + "-o";
    const pid_t bootstrap = box.start_bootstrap();
    ASSERT_TRUE(wait_until([&] { return our_rules().find(chain) != std::string::npos; }, 60s))
        << read_file(box.scratch() + "/bootstrap.out");

    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(terminal, 0);

    const std::string refused_output = box.scratch() + "/refused.out";
    const pid_t refused =
        start_on_terminal(ordinary, box.install_folder() + "/quorlix-uninstaller", {"stop"}, terminal, refused_output);
    const auto refusal = sandbox::wait_child(refused, 60s);
    const std::string refusal_log = read_file(refused_output);
    EXPECT_TRUE(refusal.exited && refusal.code == 1) << refusal.describe() << "\n" << refusal_log;
    EXPECT_NE(refusal_log.find("quorlix-uninstaller stop stops the protection of every user and may only be run by "
                               "root or a member of the group " +
                               std::string(quorlix::build::admin_group) + ". Nothing was stopped."),
              std::string::npos)
        << refusal_log;
    EXPECT_EQ(platformprocess::find_by_name("quorlix-redir-bs", uid_t{0}).size(), 1u);
    EXPECT_FALSE(platformprocess::find_by_name("quorlix-redir", uid_t{0}).empty());
    EXPECT_NE(our_rules().find(chain), std::string::npos) << "the refused stop took the rules away";

    const std::string tool_output = box.scratch() + "/stop.out";
    const pid_t tool =
        start_on_terminal(admin, box.install_folder() + "/quorlix-uninstaller", {"stop"}, terminal, tool_output);
    const std::string shown = read_terminal_until(master, "(press Return)", tool);
    ASSERT_NE(shown.find("Operation of Quorlix Mail has been temporarily suspended"), std::string::npos)
        << shown << read_file(tool_output);

    EXPECT_TRUE(platformprocess::find_by_name("quorlix-redir").empty());
    EXPECT_TRUE(platformprocess::find_by_name("quorlix-redir-bs").empty());
    EXPECT_EQ(our_rules(), "");
    const auto ended = sandbox::wait_child(bootstrap, 30s);
    EXPECT_TRUE(ended.success()) << ended.describe() << "\n" << read_file(box.scratch() + "/bootstrap.out");

    const std::string written = "\n";
    ASSERT_EQ(::write(master, written.data(), written.size()), 1);
    const auto status = sandbox::wait_child(tool, 60s);
    const std::string log = read_file(tool_output);
    EXPECT_TRUE(status.success()) << status.describe() << "\n" << log;
    EXPECT_EQ(log.find("Could not"), std::string::npos) << log;
    EXPECT_EQ(log.find(" failed"), std::string::npos) << log;
    EXPECT_TRUE(wait_until([&] { return our_rules().find(chain) != std::string::npos; }, 60s))
        << "the restarted bootstrap did not divert the user again\n" << log;
    ::close(terminal);
    ::close(master);
  });
}

// The process of root's that runs `name`, or 0 when none (or more) does.
pid_t only_process_of(const std::string& name) {
  const auto found = platformprocess::find_by_name(name, uid_t{0});
  return found.size() == 1 ? found[0].pid : 0;
}

// Where systemd does not run, the package's configuration after an upgrade
// replaces a running bootstrap of the old version with the new one (as the
// unit's restart does under systemd); on a fresh installation it starts
// nothing and tells the administrator how to.
TEST(LifeCycle, AnUpgradeWhereSystemdDoesNotRunRestartsARunningBootstrap) {
  in_sandbox([](sandbox& box) {
    box.install();
    ASSERT_FALSE(exists("/run/systemd/system"));
    const std::string postinst = std::string(LC_BUILD_DIR) + "/packaging/debian/postinst";
    const std::string program = box.install_folder() + "/quorlix-redir-bs";

    const auto fresh = run("/bin/sh", {postinst, "configure"}, 60s);
    EXPECT_TRUE(fresh.success()) << fresh.describe() << "\n" << fresh.output;
    EXPECT_NE(fresh.output.find("systemd is not running: start the redirectors with " + program), std::string::npos)
        << fresh.output;
    EXPECT_EQ(only_process_of("quorlix-redir-bs"), 0);

    // The old version runs; the upgrade puts a new file in its place, as
    // dpkg does (written beside it and renamed over it).
    const pid_t old = box.start_bootstrap();
    ASSERT_TRUE(wait_until([&] { return exists("/run/quorlix/quorlix-redir-bs.lock"); }, 30s))
        << read_file(box.scratch() + "/bootstrap.out");
    EXPECT_TRUE(run("/bin/cp", {"-p", program, program + ".dpkg-new"}).success());
    ASSERT_EQ(::rename((program + ".dpkg-new").c_str(), program.c_str()), 0);

    const auto upgrade = run("/bin/sh", {postinst, "configure", "100"}, 60s);
    EXPECT_TRUE(upgrade.success()) << upgrade.describe() << "\n" << upgrade.output;
    EXPECT_EQ(upgrade.output.find("systemd is not running"), std::string::npos) << upgrade.output;
    const auto ended = sandbox::wait_child(old, 30s);
    EXPECT_TRUE(ended.success()) << "the old bootstrap: " << ended.describe() << "\n"
                                 << read_file(box.scratch() + "/bootstrap.out");
    pid_t now = 0;
    EXPECT_TRUE(wait_until([&] { return (now = only_process_of("quorlix-redir-bs")) != 0; }, 30s))
        << "no bootstrap runs after the upgrade\n" << upgrade.output;
    if (now != 0) {
      std::error_code error;
      EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(now) + "/exe", error), program)
          << "the bootstrap that runs is not the installed one";
    }
  });
}

// Where systemd is installed but does not run (a container, another init),
// the package still enables the unit; "all" takes the unit away and must
// take its enable links with it: nothing in /etc names the product after.
TEST(LifeCycle, AllWhereSystemdIsInstalledButNotRunningLeavesNoLinkToTheUnit) {
  in_sandbox([](sandbox& box) {
    if (!exists("/usr/bin/systemctl") && !exists("/bin/systemctl")) {
      std::printf("[ SKIPPED  ] systemctl is not installed: the package enables no unit\n");
      return;
    }
    box.install();
    ASSERT_FALSE(exists("/run/systemd/system"));
    const auto configured = run("/bin/sh", {std::string(LC_BUILD_DIR) + "/packaging/debian/postinst", "configure"}, 60s);
    EXPECT_TRUE(configured.success()) << configured.describe() << "\n" << configured.output;
    const auto links = [&] {
      std::string found;
      for (const auto& [path, state] : box.etc_tree())
        if (path.find("quorlix") != std::string::npos || state.find("quorlix") != std::string::npos) found += path + "\n";
      return found;
    };
    ASSERT_NE(links().find("multi-user.target.wants/quorlix.service"), std::string::npos)
        << "the package did not enable the unit\n" << links() << configured.output;

    box.uninstall_all();
    EXPECT_EQ(links(), "") << "left in /etc after \"all\"";
  });
}

TEST(LifeCycle, AUserWithoutAdministrativeRightsIsRefusedAndNothingChanges) {
  in_sandbox([](sandbox& box) {
    const account user = box.add_user("qxuser", 64211, false);
    box.install();
    box.start_controller(user);
    const std::string next = box.make_next_version();
    box.place_update(next);
    const tree_snapshot installed = box.installed_tree();

    box.start_launcher(user);
    ASSERT_TRUE(box.wait_for_engine_runs(1)) << box.describe_user(user);
    EXPECT_TRUE(box.popup_shown("#OK You need to be logged in as a user with full administrative rights"))
        << box.describe_user(user);
    EXPECT_EQ(box.installed_tree(), installed) << "the installation changed for a user without the rights";
    EXPECT_FALSE(box.updates_folder_empty()) << "the package was taken";
  });
}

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
    ::lstat(folder_.c_str(), &st);
    ::chown(copy.c_str(), st.st_uid, st.st_gid);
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
    for (const account* a : {&admin, &other}) {
      const int before = box.engine_runs();
      box.start_launcher(*a);
      ASSERT_TRUE(box.wait_for_engine_runs(before + 1)) << box.describe_user(*a);
    }
    box.stop_programs();
    const std::string lock = box.install_folder() + "/quorlix-sup.lock";
    struct stat st {};
    ASSERT_EQ(::lstat(lock.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << "the lock is open to other users";
    EXPECT_EQ(st.st_uid, 0u);
    if (::access("/usr/bin/flock", X_OK) == 0) {
      const auto held = sandbox::wait_child(box.start(other, "/usr/bin/flock", {"-x", lock, "/bin/true"}), 30s);
      EXPECT_FALSE(held.success()) << "a user outside the group took the installation's lock";
    }

    const std::string next = box.make_next_version();
    box.place_update(next);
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
    const std::string v = sandbox::six_digits(sandbox::next_version() + 1);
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
    for (const account* a : {&admin, &other}) {
      const int before = box.engine_runs();
      box.start_launcher(*a);
      ASSERT_TRUE(box.wait_for_engine_runs(before + 1)) << box.describe_user(*a);
    }
    box.stop_programs();
    const std::string next = box.make_next_version();
    box.place_update(next);
    int before = box.engine_runs();
    box.start_launcher(admin);
    ASSERT_TRUE(box.wait_for_engine_runs(before + 1)) << box.describe_user(admin);
    ASSERT_EQ(box.installed_components(), box.components_of(next)) << box.describe_user(admin);
    box.stop_programs();

    // The journal as the copy-over writes it before its first change.
    const std::string client_list = read_file(box.install_folder() + "/quorlix-client.ver");
    const std::string system_list = read_file(box.install_folder() + "/quorlix-system.ver");
    write_file(box.journal(), "quorlix-sup-journal 1\nrestore " + sandbox::six_digits(quorlix::build::version) +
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
  s.program = box.install_folder() + "/backup/client/" + sandbox::six_digits(quorlix::build::version) +
              "/quorlix-sup-processor";
  const std::string next = sandbox::six_digits(sandbox::next_version());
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
    // Both users' folders exist: each has started the product once.
    for (const account* a : {&admin, &other}) {
      const int before = box.engine_runs();
      box.start_launcher(*a);
      ASSERT_TRUE(box.wait_for_engine_runs(before + 1)) << box.describe_user(*a);
    }
    box.stop_programs();
    const std::string next = box.make_next_version();
    box.place_update(next);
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
    installation_disk disk(box.scratch(), box.install_folder(), 192u << 20);

    // The administrator's update up to the hand-over: the apply run the
    // normal run starts is held at its first call and killed, the normal
    // run ends, and everything it wrote is on the disk. Each run below
    // starts the apply run from there, as the normal run does.
    disk.mount_fresh();
    box.accept_signature_checks();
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
        if (!box.updates_folder_empty()) box.accept_signature_checks();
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
