// The sandbox of the life-cycle test and the steps a user takes in it.
#ifndef PACKAGING_LIFECYCLE_SUPPORT_H
#define PACKAGING_LIFECYCLE_SUPPORT_H

#include <engine_double/engine_double.h>
#include <engine_double/hijack_double.h>
#include <netns_sandbox/netns_sandbox.h>
#include <platformprocess/process.h>
#include <quorlix/build_config.h>
#include <swupdate/exception.h>
#include <swupdate/file_tools.h>
#include <swupdate/processor.h>
#include <treewriter/tree_writer.h>

#include "vnc_client.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace lifecycle {

using namespace std::chrono_literals;

// The sandbox could not be made: the test is skipped.
constexpr int kSkipped = 77;

// A channel key of 48 random bytes as Base64 text, as the controller would
// hand the configuration program one.
inline std::string random_channel_key() {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::random_device device;
  std::string out;
  for (int group = 0; group < 16; ++group) {  // 16 groups of 3 bytes
    const std::uint32_t v = (device() & 0xff) << 16 | (device() & 0xff) << 8 | (device() & 0xff);
    for (int shift = 18; shift >= 0; shift -= 6) out += alphabet[(v >> shift) & 63];
  }
  return out;
}

// ---- small file helpers ------------------------------------------------------

inline bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_file(const std::string& path, const std::string& text, mode_t mode = 0644) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  ::chmod(path.c_str(), mode);
}

inline void make_folders(const std::string& path, mode_t mode = 0755) {
  for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    ::mkdir(path.substr(0, slash).c_str(), mode);
    if (slash == std::string::npos) break;
  }
}

// Every entry below root (links not followed): type, mode with set-id
// bits, owner, group and content.
typedef std::map<std::string, std::string> tree_snapshot;

inline void walk(const std::string& root, const std::string& relative, tree_snapshot& out,
                 const std::function<bool(const std::string&)>& keep) {
  DIR* dir = ::opendir((relative.empty() ? root : root + "/" + relative).c_str());
  if (dir == nullptr) return;
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(dir))
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
  ::closedir(dir);
  for (const std::string& name : names) {
    const std::string path = relative.empty() ? name : relative + "/" + name;
    if (!keep(path)) continue;
    const std::string full = root + "/" + path;
    struct stat st {};
    if (::lstat(full.c_str(), &st) != 0) continue;
    std::string state = std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid);
    if (S_ISREG(st.st_mode)) {
      const std::string content = read_file(full);
      state += " " + std::to_string(content.size()) + " " + std::to_string(std::hash<std::string>()(content));
    } else if (S_ISLNK(st.st_mode)) {
      char target[4096] = {};
      state += " -> " + std::string(target, static_cast<std::size_t>(::readlink(full.c_str(), target, sizeof target - 1)));
    }
    out[path] = state;
    if (S_ISDIR(st.st_mode)) walk(root, path, out, keep);
  }
}

inline tree_snapshot snapshot(const std::string& root,
                              const std::function<bool(const std::string&)>& keep = [](const std::string&) {
                                return true;
                              }) {
  tree_snapshot out;
  walk(root, "", out, keep);
  return out;
}

inline std::string describe(const tree_snapshot& a) {
  std::string out;
  for (const auto& e : a) out += "  " + e.first + " " + e.second + "\n";
  return out;
}

// A program run to its end with its output.
inline platformprocess::exit_status run(const std::string& path, const std::vector<std::string>& arguments,
                                        std::chrono::milliseconds timeout = 120s) {
  platformprocess::spawn_options o;
  o.capture_output = true;
  o.no_input = true;
  o.timeout = timeout;
  o.clean = platformprocess::clean_state::never;
  return platformprocess::run(path, arguments, o);
}

// Whether an ELF file still carries its symbol table.
inline bool has_symbol_table(const std::string& path) {
  const std::string bytes = read_file(path);
  if (bytes.size() < sizeof(Elf64_Ehdr) || bytes.compare(0, 4, ELFMAG) != 0) return false;
  Elf64_Ehdr header;
  std::memcpy(&header, bytes.data(), sizeof header);
  for (int i = 0; i < header.e_shnum; ++i) {
    Elf64_Shdr section;
    const std::size_t at = header.e_shoff + static_cast<std::size_t>(i) * header.e_shentsize;
    if (at + sizeof section > bytes.size()) return false;
    std::memcpy(&section, bytes.data() + at, sizeof section);
    if (section.sh_type == SHT_SYMTAB) return true;
  }
  return false;
}

// ---- the users ------------------------------------------------------------------

struct account {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
  std::string home;
};

inline std::vector<std::string> user_environment(const account& a) {
  std::vector<std::string> out = {"HOME=" + a.home,         "USER=" + a.name, "LOGNAME=" + a.name,
                                  "PATH=/usr/local/bin:/usr/bin:/bin", "LANG=C", "XDG_RUNTIME_DIR=" + a.home,
                                  "QT_QPA_PLATFORM=offscreen"};
  // The checked build's programs keep the sanitizer settings the test runs with.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"})
    if (const char* value = std::getenv(name)) out.push_back(std::string(name) + "=" + value);
  return out;
}

inline platformprocess::spawn_options as_user(const account& a, const std::string& output) {
  platformprocess::spawn_options o;
  o.as.uid = a.uid;
  o.as.gid = a.gid;
  o.as.groups = a.groups;
  o.environment = user_environment(a);
  o.working_directory = a.home;
  o.no_input = true;
  o.clean = platformprocess::clean_state::never;
  if (!output.empty()) {
    o.output_fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  }
  return o;
}

inline bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// Command codes of the engine channel the test looks for.
constexpr int kGetConfig = 3;
constexpr int kPutConfig = 4;
constexpr int kPoll = 17;
// Shift+Tab presses from the simple window's first control to its
// "Display Status Pop-ups" box.
constexpr int kBackTabsToStatusPopups = 5;

// The mail server of the redirector steps: 10.214.1.2, behind a veth from
// 10.214.1.1.
constexpr std::uint32_t kMailServer = 0x0ad60102;

// ---- the sandbox ------------------------------------------------------------------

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
    std::vector<std::string> tops = {"/etc"};
    for (const std::string& path : {std::string(folder_), std::string(LC_INSTALL_PREFIX)}) {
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
    ::chown(a.home.c_str(), uid, uid);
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
    }
    for (const char* name : {"quorlix.conf", "AUTHkey.db", "quorlix-account.defaults"})
      EXPECT_EQ(read_file(folder_ + "/user_default/" + name), read_file(std::string(LC_TEMPLATES) + "/" + name)) << name;
    for (const char* page : {"simple.htm", "expert.htm", "rss.htm"})
      EXPECT_TRUE(exists(folder_ + "/docs/help/" + page)) << page;
    EXPECT_TRUE(exists(folder_ + "/updates"));
    EXPECT_EQ(check_version_file(folder_ + "/quorlix-client.ver"), quorlix::build::version);
    EXPECT_EQ(check_version_file(folder_ + "/quorlix-system.ver"), quorlix::build::version);
    const std::string unit = read_file("/etc/systemd/system/quorlix.service");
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

  // The configuration program against the engine double, on a screen the
  // test reaches through VNC: it comes up, the user switches "Display
  // Status Pop-ups" with the keyboard and applies; exactly that line of the
  // engine's configuration changes. It ends in order on SIGTERM. Pictures
  // of the screen before and after go to <build>/lifecycle-screens.
  void run_configuration_program(const account& a) {
    const std::string key = random_channel_key();
    engine_double::EngineDouble engine(key, "quorlix-gui-chan");
    const std::string original = read_file(a.home + "/.quorlix/quorlix.conf");
    engine.setConfig("quorlix", original);
    const std::uint16_t vnc_port = 5977;
    std::vector<std::string> environment = user_environment(a);
    for (std::string& e : environment)
      if (e.rfind("QT_QPA_PLATFORM=", 0) == 0) e = "QT_QPA_PLATFORM=vnc:size=1024x768:port=" + std::to_string(vnc_port);
    // Qt's VNC screen keeps its frame buffers to the end (not ours): the
    // checked build's leak check leaves that library out.
    const std::string suppressions = scratch_ + "/vnc-leaks.supp";
    write_file(suppressions, "leak:libqvnc.so\n", 0644);
    const char* leak_options = std::getenv("LSAN_OPTIONS");
    environment.push_back("LSAN_OPTIONS=" + std::string(leak_options ? std::string(leak_options) + ":" : "") +
                          "suppressions=" + suppressions);
    platformprocess::spawn_options o = as_user(a, scratch_ + "/" + a.name + ".out");
    o.environment = environment;
    const pid_t gui = platformprocess::spawn(folder_ + "/quorlix-gui.app/Contents/MacOS/quorlix-gui",
                                             {"-h", "127.0.0.1", "-p", std::to_string(engine.port()), "-k", key}, o);
    // Running: it read the configuration and its poller asks the engine
    // (CMD_POLL) every 2 seconds.
    auto asked = [&](int command, const std::string& name) {
      for (const auto& r : engine.requests())
        if (r.command == command && (name.empty() || r.name == name)) return true;
      return false;
    };
    const bool running = wait_until([&] { return asked(kGetConfig, "quorlix") && asked(kPoll, ""); }, 60s);
    EXPECT_TRUE(running) << "the configuration program did not come up\n" << describe_user(a);

    const std::string screens = std::string(LC_BUILD_DIR) + "/lifecycle-screens";
    ::mkdir(screens.c_str(), 0755);
    try {
      vnc_client screen(vnc_port, 10s);
      screen.screenshot(screens + "/configuration-program.png");
      // From the first control backwards: Cancel, OK, Help, "Animate Tray
      // Icon", "Display Status Pop-ups".
      for (int i = 0; i < kBackTabsToStatusPopups; ++i) screen.chord(kKeyShift, kKeyTab);
      screen.tap(kKeySpace);
      screen.screenshot(screens + "/configuration-program-changed.png");
      screen.chord(kKeyAlt, 'a');
      EXPECT_TRUE(wait_until([&] { return asked(kPutConfig, "quorlix"); }, 20s)) << "nothing was applied";
      screen.screenshot(screens + "/configuration-program-applied.png");
    } catch (const std::exception& e) {
      ADD_FAILURE() << "driving the configuration program: " << e.what() << "\n" << describe_user(a);
    }
    std::string applied;
    for (const auto& r : engine.requests())
      if (r.command == kPutConfig && r.name == "quorlix") applied = r.data;
    EXPECT_EQ(changed_lines(original, applied), "TR_GUI_DISABLE_STATUS_POPUP=no\n") << applied;

    ::kill(gui, SIGTERM);
    const auto status = wait_child(gui, 30s);
    EXPECT_TRUE(status.success()) << status.describe() << "\n" << describe_user(a);
    EXPECT_TRUE(engine.errors().empty());
  }

  // The lines of `after` that `before` does not hold.
  static std::string changed_lines(const std::string& before, const std::string& after) {
    std::string out;
    std::istringstream lines(after);
    for (std::string line; std::getline(lines, line);)
      if (before.find(line + "\n") == std::string::npos) out += line + "\n";
    return out;
  }

  // The next version: the installed tree with a help page changed, a page
  // added and the set-user-id uninstaller changed (bytes appended after
  // the program, which still runs), version files of the next version.
  std::string make_next_version() {
    const std::string next = scratch_ + "/next";
    EXPECT_TRUE(run("/bin/cp", {"-a", folder_, next}).success());
    for (const char* own : {"updates", "backup", "tmp"}) run("/bin/rm", {"-rf", next + "/" + own});
    write_file(next + "/docs/help/simple.htm", read_file(next + "/docs/help/simple.htm") + "<p>Version 2</p>\n");
    write_file(next + "/docs/help/news.htm", "<p>What is new</p>\n", 0644);
    std::ofstream(next + "/quorlix-uninstaller", std::ios::app) << "\nnext version\n";
    ::chmod((next + "/quorlix-uninstaller").c_str(), 04755);
    const auto status = run(LC_TREE_WRITER, {"version-files", next, std::to_string(next_version())});
    EXPECT_TRUE(status.success()) << status.output;
    return next;
  }

  static long next_version() { return quorlix::build::version + 1; }

  // Both packages, signed for the engine double, placed by root; the
  // engine double accepts the next two signature checks.
  void place_update(const std::string& next) {
    const std::string signature = scratch_ + "/signature";
    write_file(signature, std::string(treewriter::kSignatureArmour) + "\nsigned for the life-cycle test\n");
    const std::string from = six_digits(quorlix::build::version), to = six_digits(next_version());
    for (const char* component : {"client", "system"}) {
      const std::string package =
          folder_ + "/updates/quorlix-" + component + "-mac-ppc-" + from + "-" + to + ".sup";
      const auto status = run(LC_TREE_WRITER, {"package", component, folder_, next, std::to_string(quorlix::build::version),
                                               std::to_string(next_version()), package, signature});
      EXPECT_TRUE(status.success()) << status.output;
    }
    accept_signature_checks();
  }

  // The engine double accepts the next two signature checks; its service
  // runs wait.
  void accept_signature_checks() {
    std::string answers;
    for (int i = std::atoi(read_file(doubles_ + "/quorlix-mail.count").c_str()); i > 0; --i) answers += "wait ";
    write_file(doubles_ + "/quorlix-mail.answers", answers + "0 0 wait", 0666);
  }

  static std::string six_digits(long v) {
    char text[16];
    std::snprintf(text, sizeof text, "%06ld", v);
    return text;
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

  // The redirector as the unit starts it diverts the user's connection to
  // a mail server into the engine's port.
  void divert_mail_connection(const account& a);
  // Whether iptables and NFQUEUE are there for the redirector.
  bool has_netfilter() const;
  // A mail server at kMailServer port 25 ("220 real server"), in a network
  // namespace of its own behind a veth.
  std::unique_ptr<netns_sandbox::greeter> start_mail_server();
  // quorlix-redir-bs as the unit starts it; its output goes to
  // <scratch>/bootstrap.out.
  pid_t start_bootstrap();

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

// ---- the redirector step -------------------------------------------------------------

using netns_sandbox::greeter;
using netns_sandbox::listen_tcp;

// What a client running as uid reads first from address:port ("" when the
// connection failed). In a child: its own uid, this network namespace.
inline std::string greeting_as(uid_t uid, std::uint32_t address, std::uint16_t port) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return "";
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(2);
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{5, 0};
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(address);
    a.sin_port = htons(port);
    char buffer[128] = {};
    ssize_t n = 0;
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) n = ::recv(s, buffer, sizeof buffer - 1, 0);
    if (n > 0) (void)::write(pipe_fds[1], buffer, static_cast<std::size_t>(n));
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string out;
  char buffer[128];
  ssize_t n;
  while ((n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  ::waitpid(child, nullptr, 0);
  return out;
}

inline bool sandbox::has_netfilter() const {
  return run("/usr/sbin/iptables", {"--version"}).success() && exists("/proc/net/netfilter/nfnetlink_queue");
}

inline std::unique_ptr<greeter> sandbox::start_mail_server() {
  // A mail server in a network namespace of its own, behind a veth.
  const std::string server_ns = "qxlc-srv";
  EXPECT_TRUE(run("/usr/sbin/ip", {"netns", "add", server_ns}).success());
  EXPECT_TRUE(run("/usr/sbin/ip", {"link", "add", "qxlca", "type", "veth", "peer", "name", "qxlcb", "netns", server_ns})
                  .success());
  for (const std::vector<std::string>& command :
       {std::vector<std::string>{"addr", "add", "10.214.1.1/24", "dev", "qxlca"},
        std::vector<std::string>{"link", "set", "qxlca", "up"},
        std::vector<std::string>{"-n", server_ns, "addr", "add", "10.214.1.2/24", "dev", "qxlcb"},
        std::vector<std::string>{"-n", server_ns, "link", "set", "qxlcb", "up"},
        std::vector<std::string>{"-n", server_ns, "link", "set", "lo", "up"}})
    EXPECT_TRUE(run("/usr/sbin/ip", command).success());
  std::unique_ptr<greeter> server;
  netns_sandbox::in_namespace("/run/netns/" + server_ns, 0, [&] {
    server = std::make_unique<greeter>(listen_tcp(kMailServer, 25), "220 real server");
  });
  return server;
}

inline pid_t sandbox::start_bootstrap() {
  // The unit's command line.
  const std::string unit = read_file("/etc/systemd/system/quorlix.service");
  const auto exec = unit.find("ExecStart=") + 10;
  std::istringstream words(unit.substr(exec, unit.find('\n', exec) - exec));
  std::string program, word;
  std::vector<std::string> arguments;
  words >> program;
  while (words >> word) arguments.push_back(word);
  platformprocess::spawn_options o;
  o.clean = platformprocess::clean_state::always;
  o.no_input = true;
  o.output_fd = ::open((scratch_ + "/bootstrap.out").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  return platformprocess::spawn(program, arguments, o);
}

inline void sandbox::divert_mail_connection(const account& a) {
  if (!has_netfilter()) {
    std::printf("[ SKIPPED  ] the redirector step: no iptables or no NFQUEUE in this kernel\n");
    return;
  }
  const std::uint32_t server_address = kMailServer;
  const std::unique_ptr<greeter> server = start_mail_server();
  ASSERT_TRUE(server);
  ASSERT_EQ(greeting_as(a.uid, server_address, 25).substr(0, 15), "220 real server") << "the server is not reachable";

  // The engine's side, as the engine makes it at its first start: its
  // hijack port and its mail port (the user's own sockets: the redirector
  // diverts only to ports the user holds) and its key in the user's file.
  const std::string key = "lifecycle-redirector-key-0123456";
  ::syscall(SYS_setfsuid, a.uid);
  engine_double::HijackDouble hijack(key);
  greeter engine(listen_tcp(0x7f000001, 0), "220 engine");
  ::syscall(SYS_setfsuid, 0);
  hijack.setDefaultReply(std::to_string(engine.port()));
  const std::string config = a.home + "/.quorlix/quorlix.conf";
  std::string text = read_file(config);
  const auto at = text.find("TR_ADDRESS_TO_LISTEN=");
  text.replace(at, text.find('\n', at) - at, "TR_ADDRESS_TO_LISTEN=127.0.0.1:" + std::to_string(hijack.port()));
  text = "TR_REDIRECTOR_KEY=" + key + "\n" + text;
  write_file(config, text, 0600);
  ::chown(config.c_str(), a.uid, a.gid);

  const pid_t bootstrap = start_bootstrap();

  const bool diverted = wait_until([&] { return greeting_as(a.uid, server_address, 25).rfind("220 engine", 0) == 0; }, 30s);
  EXPECT_TRUE(diverted) << "--- bootstrap:\n" << read_file(scratch_ + "/bootstrap.out");
  if (diverted) {
    ASSERT_FALSE(hijack.requests().empty());
    EXPECT_EQ(hijack.requests().back().serverPort, 25);
    // root's connection is not the user's: it reaches the server.
    EXPECT_EQ(greeting_as(0, server_address, 25).substr(0, 15), "220 real server");
  }
  EXPECT_TRUE(hijack.errors().empty());
  ::kill(bootstrap, SIGTERM);
  const auto status = wait_child(bootstrap, 40s);
  EXPECT_TRUE(status.success()) << status.describe() << "\n" << read_file(scratch_ + "/bootstrap.out");
  // A stopped service keeps the user's rules: mail made now waits for the
  // next redirector, it never goes to the server unprotected.
  EXPECT_NE(greeting_as(a.uid, server_address, 25).substr(0, 15), "220 real server");
  // The package's removal takes every rule away (its prerm runs this): the
  // user reaches the server again.
  const std::string redir = folder_ + "/quorlix-redir";
  EXPECT_TRUE(run(redir, {"--remove-all-rules"}).success());
  EXPECT_EQ(greeting_as(a.uid, server_address, 25).substr(0, 15), "220 real server");
}

// ---- running the sandbox --------------------------------------------------------------

// Forks process 1 of new PID, mount and network namespaces, runs body in
// it and returns its status: 0 when nothing failed, kSkipped with the
// reason when the sandbox could not be made.
inline int run_in_sandbox(const std::function<void(sandbox&)>& body, std::string& reason) {
  char pattern[] = "/tmp/quorlix-lifecycle-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) {
    reason = "no scratch folder";
    return kSkipped;
  }
  const std::string scratch = pattern;
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return 1;
  std::fflush(nullptr);
  const pid_t outer = ::fork();
  if (outer == 0) {
    ::close(report[0]);
    if (::unshare(CLONE_NEWPID | CLONE_NEWNS | CLONE_NEWNET) != 0) {
      const std::string text = std::string("cannot make namespaces: ") + std::strerror(errno);
      (void)::write(report[1], text.data(), text.size());
      ::_exit(kSkipped);
    }
    const pid_t first = ::fork();
    if (first == 0) {
      sandbox box(scratch);
      const std::string problem = box.prepare();
      if (!problem.empty()) {
        (void)::write(report[1], problem.data(), problem.size());
        ::_exit(kSkipped);
      }
      ::close(report[1]);
      body(box);
      std::fflush(nullptr);
      ::_exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    ::close(report[1]);
    int status = 0;
    ::waitpid(first, &status, 0);
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 2);
  }
  ::close(report[1]);
  char buffer[512];
  ssize_t n;
  while ((n = ::read(report[0], buffer, sizeof buffer)) > 0) reason.append(buffer, static_cast<std::size_t>(n));
  ::close(report[0]);
  int status = 0;
  ::waitpid(outer, &status, 0);
  ::rmdir(scratch.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : 2;
}

}  // namespace lifecycle

#endif
