// The configuration program's step: the installed program against the
// engine double, driven through its VNC screen with the keyboard.
#ifndef PACKAGING_LIFECYCLE_CONFIGURATION_H
#define PACKAGING_LIFECYCLE_CONFIGURATION_H

#include <engine_double/engine_double.h>
#include <platformprocess/process.h>

#include "lifecycle_sandbox.h"
#include "vnc_client.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace lifecycle {

using namespace std::chrono_literals;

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

// Command codes of the engine channel the test looks for.
constexpr int kGetConfig = 3;
constexpr int kPutConfig = 4;
constexpr int kPoll = 17;
// Shift+Tab presses from the simple window's first control to its
// "Display Status Pop-ups" box.
constexpr int kBackTabsToStatusPopups = 5;

// The lines of `after` that `before` does not hold.
inline std::string changed_lines(const std::string& before, const std::string& after) {
  std::string out;
  std::istringstream lines(after);
  for (std::string line; std::getline(lines, line);)
    if (before.find(line + "\n") == std::string::npos) out += line + "\n";
  return out;
}

// The configuration program against the engine double, on a screen the
// test reaches through VNC: it comes up, the user switches "Display
// Status Pop-ups" with the keyboard and applies; exactly that line of the
// engine's configuration changes. It ends in order on SIGTERM. Pictures
// of the screen before and after go to <build>/lifecycle-screens.
inline void run_configuration_program(const sandbox& box, const account& a) {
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
  const std::string suppressions = box.scratch() + "/vnc-leaks.supp";
  write_file(suppressions, "leak:libqvnc.so\n", 0644);
  const char* leak_options = std::getenv("LSAN_OPTIONS");
  environment.push_back("LSAN_OPTIONS=" + std::string(leak_options ? std::string(leak_options) + ":" : "") +
                        "suppressions=" + suppressions);
  platformprocess::spawn_options o = as_user(a, box.scratch() + "/" + a.name + ".out");
  o.environment = environment;
  const pid_t gui = platformprocess::spawn(box.install_folder() + "/quorlix-gui.app/Contents/MacOS/quorlix-gui",
                                           {"-h", "127.0.0.1", "-p", std::to_string(engine.port()), "-k", key}, o);
  // Running: it read the configuration and its poller asks the engine
  // (CMD_POLL) every 2 seconds.
  auto asked = [&](int command, const std::string& name) {
    for (const auto& r : engine.requests())
      if (r.command == command && (name.empty() || r.name == name)) return true;
    return false;
  };
  const bool running = wait_until([&] { return asked(kGetConfig, "quorlix") && asked(kPoll, ""); }, 60s);
  EXPECT_TRUE(running) << "the configuration program did not come up\n" << box.describe_user(a);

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
    ADD_FAILURE() << "driving the configuration program: " << e.what() << "\n" << box.describe_user(a);
  }
  std::string applied;
  for (const auto& r : engine.requests())
    if (r.command == kPutConfig && r.name == "quorlix") applied = r.data;
  EXPECT_EQ(changed_lines(original, applied), "TR_GUI_DISABLE_STATUS_POPUP=no\n") << applied;

  ::kill(gui, SIGTERM);
  const auto status = sandbox::wait_child(gui, 30s);
  EXPECT_TRUE(status.success()) << status.describe() << "\n" << box.describe_user(a);
  EXPECT_TRUE(engine.errors().empty());
}

}  // namespace lifecycle

#endif
