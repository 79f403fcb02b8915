// Each user's engine gets ports of that user's own: the block a uid
// derives, the template's listening ports replaced in the user's copy, and
// the launcher giving them at the first login and keeping them after.
#include "launcher_fixture.h"

namespace {

namespace engine_ports {

using desktoptools::engineBlock;
using desktoptools::kEnginePortBlock;
using desktoptools::kFirstEnginePort;
using desktoptools::kLastEnginePort;

// The start of block b is kFirstEnginePort plus b blocks. The cases show the rules: uids 2048
// apart share a first choice, and among the accounts sharing one, the lowest uid keeps it. The
// others move to the following blocks, skipping any block that is another account's first choice
// or holds a needed port that is taken. Past the last block, the search wraps round to the first.
// 0 means no block.
TEST(EnginePorts, EachUserGetsABlockDerivedFromTheUidThatNoOtherAccountClaims) {
  const auto block = [](unsigned b) { return static_cast<std::uint16_t>(kFirstEnginePort + b * kEnginePortBlock); };
  const struct {
    const char* name;
    uid_t uid;
    std::vector<uid_t> accounts;
    std::vector<std::uint16_t> taken;
    unsigned needed;
    std::uint16_t expected;
  } cases[] = {
      {"the first block", 0, {0}, {}, 1, kFirstEnginePort},
      {"the last block ends at the range's end", 2047, {2047}, {}, 8, block(2047)},
      {"nobody", 65534, {65534}, {}, 1, block(2046)},
      {"a typical user", 1000, {0, 1000, 1001}, {}, 1, block(1000)},
      {"a lower uid with the same first choice keeps it", 2048, {0, 2048}, {}, 1, block(1)},
      {"and the next block is another account's first choice", 2048, {0, 1, 2048}, {}, 1, block(2)},
      {"a higher uid with the same first choice yields", 0, {0, 2048}, {}, 1, kFirstEnginePort},
      {"two who yield get a block each", 4096, {0, 2048, 4096}, {}, 1, block(2)},
      {"the first of them", 2048, {0, 2048, 4096}, {}, 1, block(1)},
      {"a port in use on this machine", 1000, {1000}, {block(1000)}, 1, block(1001)},
      {"the second port needed is in use", 1000, {1000, 1001}, {static_cast<std::uint16_t>(block(1000) + 1)}, 2,
       block(1002)},
      {"an unneeded port in use does not count", 1000, {1000}, {static_cast<std::uint16_t>(block(1000) + 1)}, 1,
       block(1000)},
      {"wraps round after the last block", 2047, {2047}, {block(2047)}, 1, kFirstEnginePort},
      {"more ports than a block holds", 1000, {1000}, {}, kEnginePortBlock + 1, 0},
  };
  // Each case's `taken` reports only the ports in that case's own list.
  for (const auto& c : cases) {
    const auto taken = [&](std::uint16_t port) {
      return std::find(c.taken.begin(), c.taken.end(), port) != c.taken.end();
    };
    const std::uint16_t got = engineBlock(c.uid, c.accounts, c.needed, taken);
    EXPECT_EQ(got, c.expected) << c.name;
    // A non-zero start must leave the whole block, not just the needed ports, below
    // kLastEnginePort.
    if (got != 0) {
      EXPECT_LE(got + kEnginePortBlock - 1, kLastEnginePort) << c.name;
    }
    // Nothing is stored between calls, so the same uid, accounts and taken ports must give the
    // same block at every login.
    EXPECT_EQ(engineBlock(c.uid, c.accounts, c.needed, taken), got) << c.name << ": the same at every login";
  }
  EXPECT_EQ(engineBlock(1000, {1000}, 1, [](std::uint16_t) { return true; }), 0) << "every port in use";
}

// `shared` is the template's ports. Its i-th port becomes the base plus i, so 3887 becomes 20000
// and 2525 becomes 20001. Ports not in it, such as 25 and 4000, are left alone.
TEST(EnginePorts, OnlyTheTemplatesListeningPortsAreReplaced) {
  std::vector<std::string> changes;
  const std::vector<std::uint16_t> shared = {3887, 2525};
  const std::string text =
      "# TR_ADDRESS_TO_LISTEN=127.0.0.1:3887\n"
      "TR_ADDRESS_TO_LISTEN=127.0.0.1:3887\r\n"
      "TR_PORTS_TO_LISTEN=25, 2525 ;3887\n"
      "TR_OSX_PORTS_TO_LISTEN=4000\n"
      "TR_PROTOCOLS=SMTP=3887\n";
  // Only uncommented TR_ADDRESS_TO_LISTEN, TR_PORTS_TO_LISTEN and TR_OSX_PORTS_TO_LISTEN lines
  // count, in order of first appearance. The 3887 on the ports line appears once because it is
  // already listed. TR_PROTOCOLS is ignored.
  EXPECT_EQ(desktoptools::listenPorts(text), (std::vector<std::uint16_t>{3887, 25, 2525, 4000}));
  // The line's ending, here "\r\n", and the separators between listed ports are kept as they are.
  // Each changed line is recorded as "KEY=old -> new".
  EXPECT_EQ(desktoptools::withOwnPorts(text, shared, 20000, changes),
            "# TR_ADDRESS_TO_LISTEN=127.0.0.1:3887\n"
            "TR_ADDRESS_TO_LISTEN=127.0.0.1:20000\r\n"
            "TR_PORTS_TO_LISTEN=25, 20001 ;20000\n"
            "TR_OSX_PORTS_TO_LISTEN=4000\n"
            "TR_PROTOCOLS=SMTP=3887\n");
  EXPECT_EQ(changes, (std::vector<std::string>{"TR_ADDRESS_TO_LISTEN=127.0.0.1:3887 -> 127.0.0.1:20000",
                                               "TR_PORTS_TO_LISTEN=25, 2525 ;3887 -> 25, 20001 ;20000"}));
  changes.clear();
  // A port outside `shared` leaves the text unchanged and records no change.
  EXPECT_EQ(desktoptools::withOwnPorts("TR_ADDRESS_TO_LISTEN=127.0.0.1:4711", shared, 20000, changes),
            "TR_ADDRESS_TO_LISTEN=127.0.0.1:4711");
  EXPECT_TRUE(changes.empty());
  // The port of a listening address is after its last ":".
  EXPECT_EQ(desktoptools::withOwnPorts("TR_ADDRESS_TO_LISTEN=[::1]:3887\nTR_ADDRESS_TO_LISTEN=::1:2525", shared,
                                       20000, changes),
            "TR_ADDRESS_TO_LISTEN=[::1]:20000\nTR_ADDRESS_TO_LISTEN=::1:20001");
}

}  // namespace engine_ports

// The fixture's template has a single listening port, 3887. LSP_PORTS is not a listening key, so
// it must survive untouched.
class LauncherPortsTest : public LauncherTest {
 protected:
  LauncherPortsTest() {
    writeFile(fs::path(paths_.installFolder) / "user_default" / "quorlix.conf", kTemplate);
    // The lambdas read the members when they are called, so a test can change accounts_ or taken_
    // between launcher runs.
    source_.accounts = [this] { return accounts_; };
    source_.taken = [this](std::uint16_t port) { return std::find(taken_.begin(), taken_.end(), port) != taken_.end(); };
  }
  QuorlixLauncher launcher() { return QuorlixLauncher(paths_, system_, timeline_, loginItems_, {}, source_); }
  std::string config() const { return readFile(fs::path(userFolder()) / "quorlix.conf"); }
  int portLines() const {
    int n = 0;
    // rfind(prefix, 0) == 0 tests whether the event starts with the prefix. The count shows how
    // many times the file's ports were rewritten.
    for (const std::string& e : timeline_.events()) n += e.rfind("quorlix.conf held the template's engine ports", 0) == 0;
    return n;
  }

  static constexpr char kTemplate[] = "TR_USER_DIRECTORY=~/.quorlix\nTR_ADDRESS_TO_LISTEN=127.0.0.1:3887\nLSP_PORTS=25\n";
  desktoptools::EnginePortSource source_;
  std::vector<uid_t> accounts_ = {0, 501, 502};
  std::vector<std::uint16_t> taken_;
};

// First login from the template: the port goes to the user's block at once,
// written where only the user reaches it; later logins keep it.
TEST_F(LauncherPortsTest, TheFirstLoginGivesTheEngineAPortOfTheUsersOwnAndLaterLoginsKeepIt) {
  // uid 501 shares its first choice with none of 0 and 502, so its block starts at 16384 + 501 * 8
  // = 20392.
  const std::string own = "TR_ADDRESS_TO_LISTEN=127.0.0.1:" + std::to_string(16384 + 501 * 8);
  ASSERT_EQ(launcher().checkUserDefaults(), kReady);
  EXPECT_EQ(config(), "TR_USER_DIRECTORY=~/.quorlix\n" + own + "\nLSP_PORTS=25\n");
  const Events events = timeline_.events();
  EXPECT_NE(std::find(events.begin(), events.end(),
                      "quorlix.conf held the template's engine ports, which every user shares: "
                      "TR_ADDRESS_TO_LISTEN=127.0.0.1:3887 -> 127.0.0.1:20392"),
            events.end());
  // lstat looks at the file itself, not at any link target. Its mode must be exactly 0600.
  struct stat info {};
  ASSERT_EQ(::lstat((userFolder() + "/quorlix.conf").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  // No file whose name contains "part" may remain after the write.
  for (const auto& entry : fs::directory_iterator(userFolder()))
    EXPECT_EQ(entry.path().filename().string().find("part"), std::string::npos) << entry.path();

  // Another login, with the port in use by then (the user's own engine, or
  // anyone's): it stays.
  taken_ = {20392};
  // The port is no longer the template's, so a taken port does not move it again. The rewrite
  // event stays at one.
  ASSERT_EQ(launcher().checkUserDefaults(), kReady);
  EXPECT_EQ(config(), "TR_USER_DIRECTORY=~/.quorlix\n" + own + "\nLSP_PORTS=25\n");
  EXPECT_EQ(portLines(), 1);
}

TEST_F(LauncherPortsTest, AFolderStillHoldingTheTemplatesPortGetsItsOwnAtTheNextLogin) {
  const struct {
    const char* name;
    std::string before;
    std::vector<std::uint16_t> taken;
    std::string after;
  } cases[] = {
      {"made by an earlier launcher", kTemplate, {}, "TR_USER_DIRECTORY=~/.quorlix\nTR_ADDRESS_TO_LISTEN=127.0.0.1:20392\nLSP_PORTS=25\n"},
      {"its block in use", kTemplate, {20392}, "TR_USER_DIRECTORY=~/.quorlix\nTR_ADDRESS_TO_LISTEN=127.0.0.1:20408\nLSP_PORTS=25\n"},
      {"a port the user chose", "TR_ADDRESS_TO_LISTEN=127.0.0.1:4711\n", {}, "TR_ADDRESS_TO_LISTEN=127.0.0.1:4711\n"},
      {"every port in use", kTemplate, {}, kTemplate},
  };
  // Each case starts from a fresh user folder that holds only the case's quorlix.conf.
  for (const auto& c : cases) {
    fs::remove_all(userFolder());
    fs::create_directories(userFolder());
    writeFile(fs::path(userFolder()) / "quorlix.conf", c.before);
    // In "its block in use", 20392 is taken and block 502 is account 502's first choice. That
    // leaves block 503, which starts at 16384 + 503 * 8 = 20408.
    taken_ = c.taken;
    // This replacement stays in place for any later cases, so that case comes last.
    if (std::string(c.name) == "every port in use") source_.taken = [](std::uint16_t) { return true; };
    // Only the events logged from here on belong to this case.
    const auto before = timeline_.events().size();
    ASSERT_EQ(launcher().checkUserDefaults(), kReady) << c.name;
    EXPECT_EQ(config(), c.after) << c.name;
    const Events all = timeline_.events();
    const Events events(all.begin() + static_cast<long>(before), all.end());
    const bool said = std::any_of(events.begin(), events.end(), [](const std::string& e) {
      return e.rfind("quorlix.conf held the template's engine ports", 0) == 0;
    });
    // The rewrite message appears exactly when the file's text changed.
    EXPECT_EQ(said, c.after != c.before) << c.name;
  }
  // With no free block, the launcher logs why it kept the template's shared port instead of
  // failing.
  const Events all = timeline_.events();
  EXPECT_NE(std::find(all.begin(), all.end(),
                      "No engine ports of this user's own are free from 16384 to 32767: quorlix.conf keeps the "
                      "template's, which every user shares"),
            all.end());
}

}  // namespace
