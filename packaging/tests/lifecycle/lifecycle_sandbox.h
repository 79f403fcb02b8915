// The sandbox of the life-cycle test: its file system and network, the
// installed product and its users, and the steps a user takes in it. The
// configuration program's, the update packages' and the redirector's steps
// work on it from headers of their own.
#ifndef PACKAGING_LIFECYCLE_SANDBOX_H
#define PACKAGING_LIFECYCLE_SANDBOX_H

#include <platformprocess/process.h>
#include <quorlix/build_config.h>
#include <swupdate/exception.h>
#include <swupdate/file_tools.h>
#include <swupdate/processor.h>
#include <treewriter/tree_writer.h>

#include "lifecycle_files.h"
#include "lifecycle_users.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace lifecycle {

using namespace std::chrono_literals;

class sandbox {
 public:
  explicit sandbox(std::string scratch) : scratch_(std::move(scratch)) {}

  const std::string& install_folder() const { return folder_; }

  // Makes the sandbox's file system and network; an empty text when done,
  // else why it could not be made.
  std::string prepare() {
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return why("making / private");
    if (::mount("proc", "/proc", "proc", 0, nullptr) != 0) return why("mounting /proc");
    if (::mount("quorlix-lc", scratch_.c_str(), "tmpfs", 0, "mode=0755") != 0) return why("tmpfs scratch");
    // /var/lib: where the package's scripts keep the unit's enable state
    // (deb-systemd-helper).
    std::vector<std::string> tops = {"/etc", "/var/lib"};
    // The unit's folder as it really is (Debian's /lib is a link into /usr).
    const std::string unit_folder =
        std::filesystem::weakly_canonical(std::filesystem::path(quorlix::build::systemd_unit_file).parent_path());
    for (const std::string& path : {std::string(folder_), std::string(LC_INSTALL_PREFIX), unit_folder}) {
      const std::string top = path.substr(0, path.find('/', 1));
      if (std::find(tops.begin(), tops.end(), top) == tops.end()) tops.push_back(top);
    }
    for (const std::string& top : tops) {
      if (!exists(top)) return top + " does not exist";
      const std::string base = scratch_ + "/overlay" + top;
      make_folders(base + "/up");
      make_folders(base + "/work");
      const std::string options = "lowerdir=" + top + ",upperdir=" + base + "/up,workdir=" + base + "/work";
      if (::mount("overlay", top.c_str(), "overlay", 0, options.c_str()) != 0) return why("overlay over " + top);
    }
    for (const char* folder : {"/home", "/run"})
      if (::mount("quorlix-lc", folder, "tmpfs", 0, "mode=0755") != 0) return why(std::string("tmpfs over ") + folder);
    if (!run("/usr/sbin/ip", {"link", "set", "lo", "up"}).success()) return "cannot bring up loopback (iproute2)";
    doubles_ = scratch_ + "/doubles";
    make_folders(doubles_, 0777);
    ::chmod(doubles_.c_str(), 0777);
    return std::string();
  }

  account add_user(const std::string& name, uid_t uid, bool administrator) {
    account a{name, uid, uid, {uid}, "/home/" + name};
    std::ofstream(("/etc/passwd"), std::ios::app) << name << ":x:" << uid << ":" << uid << "::" << a.home << ":/bin/sh\n";
    std::ofstream(("/etc/group"), std::ios::app) << name << ":x:" << uid << ":\n";
    if (administrator) {
      const std::string group = quorlix::build::admin_group;
      std::string text = read_file("/etc/group"), out;
      std::istringstream lines(text);
      bool found = false;
      for (std::string line; std::getline(lines, line);) {
        if (line.rfind(group + ":", 0) == 0) {
          found = true;
          line += (line.back() == ':' ? "" : ",") + name;
          a.groups.push_back(static_cast<gid_t>(std::stoul(line.substr(line.find(':', group.size() + 1) + 1))));
        }
        out += line + "\n";
      }
      if (!found) {
        out += group + ":x:64999:" + name + "\n";
        a.groups.push_back(64999);
      }
      write_file("/etc/group", out);
    }
    ::mkdir(a.home.c_str(), 0700);
    // No assertion can return an account: a failure still fails the test.
    EXPECT_EQ(::chown(a.home.c_str(), uid, uid), 0) << a.home << ": " << std::strerror(errno);
    return a;
  }

  // The doubles under the outside programs' names, then the install step;
  // with engine_after, the engine comes after the install step (as an
  // administrator may install it), so the installed version files do not
  // list it.
  void install(bool engine_after = false) {
    for (const char* name : {"quorlix-mail", "quorlix-ctl"}) install_double(QUORLIX_MAIL_DOUBLE_PROGRAM, name);
    install_double(QUORLIX_MSG_DOUBLE_PROGRAM, "quorlix-msg");
    write_file(doubles_ + "/quorlix-mail.answers", "wait", 0666);
    write_file(doubles_ + "/quorlix-ctl.answers", "wait", 0666);
    write_file(doubles_ + "/quorlix-msg.answers", "102", 0666);
    make_folders(folder_);
    if (!engine_after) wrapper(folder_ + "/quorlix-mail", "quorlix-mail");
    wrapper(folder_ + "/quorlix-ctl", "quorlix-ctl");
    make_folders(folder_ + "/quorlix-msg.app/Contents/MacOS");
    wrapper(folder_ + "/quorlix-msg.app/Contents/MacOS/quorlix-msg", "quorlix-msg");

    const auto status = run(LC_CMAKE, {"--install", LC_BUILD_DIR}, 300s);
    ASSERT_TRUE(status.success()) << "cmake --install: " << status.describe() << "\n" << status.output;
    if (engine_after) wrapper(folder_ + "/quorlix-mail", "quorlix-mail");
  }

  // Everything in the installation is root's, and no one else may write
  // it (the processor's own folders may belong to the admin group).
  void check_only_root_writes() {
    for (const auto& e : snapshot(folder_)) {
      struct stat st {};
      ::lstat((folder_ + "/" + e.first).c_str(), &st);
      EXPECT_EQ(st.st_uid, 0u) << e.first;
      EXPECT_EQ(st.st_mode & (S_IWGRP | S_IWOTH), 0u) << e.first << " is writable by others";
      EXPECT_FALSE(S_ISLNK(st.st_mode)) << e.first;
    }
  }

  void check_installed_layout() {
    check_only_root_writes();
    for (const auto& e : snapshot(folder_)) {
      struct stat st {};
      ::lstat((folder_ + "/" + e.first).c_str(), &st);
      EXPECT_EQ(st.st_gid, 0u) << e.first;
    }
    const struct {
      const char* path;
      mode_t mode;
    } programs[] = {{"quorlix-gui.app/Contents/MacOS/quorlix-gui", 0755},
                    {"quorlix-launcher.app/Contents/MacOS/quorlix-launcher", 0755},
                    {"quorlix-sup-processor", 04755},
                    {"quorlix-uninstaller", 04755},
                    {"quorlix-redir", 0755},
                    {"quorlix-redir-bs", 0755}};
    for (const auto& p : programs) {
      struct stat st {};
      ASSERT_EQ(::lstat((folder_ + "/" + p.path).c_str(), &st), 0) << p.path << " is not installed";
      EXPECT_EQ(st.st_mode & 07777, p.mode) << p.path;
      EXPECT_FALSE(has_symbol_table(folder_ + "/" + p.path)) << p.path << " is not stripped";
      EXPECT_EQ(hardening_missing(folder_ + "/" + p.path, LC_FORTIFIED), "") << p.path << " is built without it";
    }
    for (const char* name : {"quorlix.conf", "AUTHkey.db", "quorlix-account.defaults"})
      EXPECT_EQ(read_file(folder_ + "/user_default/" + name), read_file(std::string(LC_TEMPLATES) + "/" + name)) << name;
    for (const char* page : {"simple.htm", "expert.htm", "rss.htm"})
      EXPECT_TRUE(exists(folder_ + "/docs/help/" + page)) << page;
    EXPECT_TRUE(exists(folder_ + "/updates"));
    EXPECT_EQ(check_version_file(folder_ + "/quorlix-client.ver"), quorlix::build::version);
    EXPECT_EQ(check_version_file(folder_ + "/quorlix-system.ver"), quorlix::build::version);
    const std::string unit = read_file(quorlix::build::systemd_unit_file);
    EXPECT_NE(unit.find("Installed by Quorlix Mail; removed by quorlix-uninstaller"), std::string::npos);
    EXPECT_NE(unit.find("ExecStart=" + folder_ + "/quorlix-redir-bs --foreground\n"), std::string::npos) << unit;
  }

  // The version of a version file whose listed entries the installation
  // holds as listed; a negative code when the check fails.
  long check_version_file(const std::string& path) {
    try {
      sw_update::processor p;
      sw_update::byte_vector data;
      sw_update::file_tools().read_file(path, data, 0);
      p.load_package(data);
      ::testing::internal::CaptureStderr();
      try {
        p.check_files(folder_);
      } catch (...) {
        ::testing::internal::GetCapturedStderr();
        throw;
      }
      ::testing::internal::GetCapturedStderr();
      return p.get_new_version();
    } catch (const sw_update::exception& e) {
      return -e.get_code();
    }
  }

  void start_controller(const account& a) { start(a, folder_ + "/quorlix-ctl", {}); }

  void start_launcher(const account& a) {
    start(a, folder_ + "/quorlix-launcher.app/Contents/MacOS/quorlix-launcher", {});
  }

  // Service runs of the engine so far (calls without arguments).
  int engine_runs() const {
    int n = 0;
    std::istringstream lines(read_file(doubles_ + "/quorlix-mail.calls"));
    for (std::string line; std::getline(lines, line);) n += line.empty();
    return n;
  }

  bool wait_for_engine_runs(int count) const {
    return wait_until([&] { return engine_runs() >= count; }, 90s);
  }

  std::string describe_user(const account& a) const {
    return "--- processor log:\n" + read_file(a.home + "/.quorlix/quorlix-sup.log") + "--- output of " + a.name +
           "'s programs:\n" + read_file(scratch_ + "/" + a.name + ".out") + "--- engine calls:\n" +
           read_file(doubles_ + "/quorlix-mail.calls") + "--- pop-ups:\n" + read_file(doubles_ + "/quorlix-msg.calls");
  }

  void check_user_folder(const account& a) {
    const std::string folder = a.home + "/.quorlix";
    struct stat st {};
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, a.uid);
    EXPECT_EQ(st.st_mode & 07777, 0700u) << "the user folder is open to others";
    for (const char* name : {"quorlix.conf", "AUTHkey.db", "quorlix-account.defaults"}) {
      ASSERT_EQ(::lstat((folder + "/" + name).c_str(), &st), 0) << name;
      EXPECT_EQ(st.st_uid, a.uid) << name;
      EXPECT_EQ(st.st_mode & 07777, 0600u) << name << " (templates are 0644; the user's copies are private)";
      std::string copy = read_file(folder + "/" + name);
      if (std::string(name) == "quorlix.conf") {
        // The template but for the engine's port, which is the user's own.
        const int port = engine_port(a);
        EXPECT_TRUE(port >= 16384 && port <= 32767) << port;
        const std::string own = "127.0.0.1:" + std::to_string(port);
        const auto at = copy.find(own);
        if (at != std::string::npos) copy.replace(at, own.size(), "127.0.0.1:3887");
      }
      EXPECT_EQ(copy, read_file(folder_ + "/user_default/" + name)) << name;
    }
    EXPECT_TRUE(exists(a.home + "/.config/autostart/quorlix-launcher.desktop"));
  }

  // The port of TR_ADDRESS_TO_LISTEN in the user's quorlix.conf; 0 when
  // there is none.
  static int engine_port(const account& a) {
    const std::string text = read_file(a.home + "/.quorlix/quorlix.conf");
    const auto at = text.find("\nTR_ADDRESS_TO_LISTEN=");
    if (at == std::string::npos) return 0;
    const auto end = text.find('\n', at + 1);
    const std::string line = text.substr(at + 1, end - at - 1);
    return std::atoi(line.substr(line.rfind(':') + 1).c_str());
  }

  // Ends the running engine: the launcher runs the processor and the
  // engine again 3 seconds later.
  void restart_engine() {
    const auto r = platformprocess::signal_by_name("quorlix-mail", SIGTERM);
    EXPECT_EQ(r.found, 1);
  }

  bool wait_for_launcher_of(const account& a) {
    return wait_until([&] { return !platformprocess::find_by_name("quorlix-launcher", a.uid).empty(); }, 30s);
  }

  bool updates_folder_empty() const { return snapshot(folder_ + "/updates").empty(); }

  // The entries the version files list, and the version files.
  tree_snapshot components_of(const std::string& root) const {
    return snapshot(root, [](const std::string& path) {
      return treewriter::component_of(path).has_value() || path == treewriter::kClientVersionFile;
    });
  }
  tree_snapshot installed_components() const { return components_of(folder_); }
  tree_snapshot installed_tree() const { return snapshot(folder_); }
  // The installation without the processor's own folders and its lock:
  // what a user's programs are, whichever version it is.
  tree_snapshot product_tree() const {
    return snapshot(folder_, [](const std::string& path) {
      for (const char* own : {"backup", "tmp", "updates"})
        if (path == own || path.rfind(std::string(own) + "/", 0) == 0) return false;
      return path != "quorlix-sup.lock";
    });
  }

  // Ends every program of the product and its doubles: the launchers in
  // order (SIGTERM), what is left by SIGKILL. Reaps what was left to this
  // process, the sandbox's first.
  void stop_programs() {
    static const char* const names[] = {"quorlix-launcher", "quorlix-sup-processor", "quorlix-mail",
                                        "quorlix-msg", "quorlix-ctl"};
    const auto none_left = [&] {
      while (::waitpid(-1, nullptr, WNOHANG) > 0) {
      }
      for (const char* name : names)
        if (!platformprocess::find_by_name(name).empty()) return false;
      return true;
    };
    platformprocess::signal_by_name("quorlix-launcher", SIGTERM);
    wait_until([] { return platformprocess::find_by_name("quorlix-launcher").empty(); }, 20s);
    for (const char* name : names) platformprocess::signal_by_name(name, SIGKILL);
    EXPECT_TRUE(wait_until(none_left, 20s)) << "programs of the product outlived SIGKILL";
  }

  std::string journal() const { return folder_ + "/quorlix-sup.journal"; }
  tree_snapshot etc_tree() const { return snapshot("/etc"); }

  bool popup_shown(const std::string& start) const {
    return read_file(doubles_ + "/quorlix-msg.calls").find(start) != std::string::npos;
  }
  // How many pop-ups so far had a text holding `start`.
  int popups_shown(const std::string& start) const {
    const std::string calls = read_file(doubles_ + "/quorlix-msg.calls");
    int n = 0;
    for (std::size_t at = calls.find(start); at != std::string::npos; at = calls.find(start, at + 1)) ++n;
    return n;
  }

  void uninstall_current(const account& a) {
    const pid_t p = start(a, folder_ + "/quorlix-uninstaller", {"current"});
    const auto status = wait_child(p, 120s);
    EXPECT_TRUE(status.success()) << status.describe() << "\n" << describe_user(a);
  }

  void uninstall_all() {
    const auto status = run(folder_ + "/quorlix-uninstaller", {"all"}, 180s);
    EXPECT_TRUE(status.success()) << status.describe() << "\n" << status.output;
  }

  pid_t start(const account& a, const std::string& program, const std::vector<std::string>& arguments) {
    try {
      return platformprocess::spawn(program, arguments, as_user(a, scratch_ + "/" + a.name + ".out"));
    } catch (const std::exception& e) {
      ADD_FAILURE() << program << ": " << e.what();
      return -1;
    }
  }

  static platformprocess::exit_status wait_child(pid_t pid, std::chrono::milliseconds timeout) {
    platformprocess::exit_status s;
    int raw = 0;
    if (!wait_until([&] { return ::waitpid(pid, &raw, WNOHANG) == pid; }, timeout)) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &raw, 0);
      s.timed_out = true;
    }
    s.exited = WIFEXITED(raw);
    s.code = WIFEXITED(raw) ? WEXITSTATUS(raw) : 0;
    s.signal = WIFSIGNALED(raw) ? WTERMSIG(raw) : 0;
    return s;
  }

  const std::string& scratch() const { return scratch_; }
  // Where the doubles of the outside programs and their records are.
  const std::string& doubles() const { return doubles_; }

 private:
  static std::string why(const std::string& what) { return what + ": " + std::strerror(errno); }

  void install_double(const char* program, const std::string& name) {
    const std::string target = doubles_ + "/" + name;
    EXPECT_TRUE(run("/bin/cp", {program, target}).success());
    ::chmod(target.c_str(), 0755);
    for (const char* record : {".calls", ".count", ".asked"}) write_file(target + record, "", 0666);
  }

  // A script under the outside program's name that runs its double (which
  // records beside itself, in the scratch folder).
  void wrapper(const std::string& path, const std::string& name) {
    write_file(path, "#!/bin/sh\nexec " + doubles_ + "/" + name + " \"$@\"\n", 0755);
  }

  std::string scratch_;
  std::string doubles_;
  std::string folder_ = quorlix::build::install_folder;
};

}  // namespace lifecycle

#endif
