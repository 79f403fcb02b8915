// Reading the users' configurations: as those users, only what is plainly
// theirs, and only the redirector's keys of it. Reading as another user
// needs root.
#include "bootstrap_fixture.h"

#include <set>
#include <vector>

namespace {

using namespace bootstrap_test;

// Redirector keys mixed with lines that must not pass on: a comment, a password key, a key with a
// space before '=', a line ending in CRLF and a key that only begins like a redirector key.
const char kConfig[] =
    "# the engine's settings\n"
    "TR_ADDRESS_TO_LISTEN=127.0.0.1:3887\n"
    "TR_PROXY_PASS=secret of the user\n"
    "LSP_PORTS=25,110\r\n"
    "LSP_PORTS =143\n"
    "TR_REDIRECTOR_KEY=0123456789abcdef\n"
    "TR_REDIRECTOR_KEYS=no\n";

TEST(RedirectorLines, OnlyTheRedirectorsKeysAsTheyStand) {
  // Only whole matches of a redirector key followed directly by '=' survive, with their line
  // endings intact (the "\r\n" stays). "LSP_PORTS =143" and TR_REDIRECTOR_KEYS are dropped.
  EXPECT_EQ(redirbootstrap::redirector_lines(kConfig),
            "TR_ADDRESS_TO_LISTEN=127.0.0.1:3887\nLSP_PORTS=25,110\r\nTR_REDIRECTOR_KEY=0123456789abcdef\n");
  // A last line with no newline comes back with one added.
  EXPECT_EQ(redirbootstrap::redirector_lines("LSP_IGNORE_APPLICATIONS=a;b\nLSP_OSX_PORTS_TO_LISTEN=38000"),
            "LSP_IGNORE_APPLICATIONS=a;b\nLSP_OSX_PORTS_TO_LISTEN=38000\n");
}

// Each case gets a fresh scratch folder and home. The read is checked for what it found, any
// refusal, and that it takes no more than three seconds.
TEST_F(AsRoot, AUsersConfigurationIsReadOnlyWhenItIsPlainlyTheirs) {
  const struct {
    const char* name;
    std::function<void(const home&, const temp_folder&)> setup;
    bool found;
    const char* refusal;  // empty: accepted
  } cases[] = {
      {"their own file", [](const home& h, const temp_folder&) { write(h.folder + "/quorlix.conf", kConfig, kUser); },
       true, ""},
      {"no file", [](const home&, const temp_folder&) {}, false, ""},
      {"no user folder", [](const home& h, const temp_folder&) { ::rmdir(h.folder.c_str()); }, false, ""},
      {"the file is a link to a file root may read",
       [](const home& h, const temp_folder&) {
         // Root could read the link's target. The refusal must still come, and no text may leak
         // through it.
         ASSERT_EQ(::symlink("/etc/shadow", (h.folder + "/quorlix.conf").c_str()), 0) << std::strerror(errno);
       },
       true, "quorlix.conf is a link"},
      {"the user folder is a link",
       [](const home& h, const temp_folder& t) {
         ::rmdir(h.folder.c_str());
         ::mkdir((t.path + "/elsewhere").c_str(), 0755);
         // The file is the user's own and safe on its own terms. Only the link on the way to it
         // gets it refused.
         write(t.path + "/elsewhere/quorlix.conf", kConfig, kUser);
         ASSERT_EQ(::symlink((t.path + "/elsewhere").c_str(), h.folder.c_str()), 0) << std::strerror(errno);
       },
       true, ".quorlix is a link or not a folder"},
      {"the user folder is a file",
       [](const home& h, const temp_folder&) {
         ::rmdir(h.folder.c_str());
         // A regular file takes the user folder's name, so the folder check fails before any file
         // is looked for.
         write(h.folder, kConfig, kUser);
       },
       true, ".quorlix is a link or not a folder"},
      {"another user's user folder",
       [](const home& h, const temp_folder&) {
         // The folder belongs to another user but stays readable to all. The refusal comes from
         // ownership, not from an unreadable folder.
         ASSERT_EQ(::chown(h.folder.c_str(), kOther, kOther), 0) << std::strerror(errno);
         ::chmod(h.folder.c_str(), 0755);
         write(h.folder + "/quorlix.conf", kConfig, kUser, 0644);
       },
       true, ".quorlix does not belong to the user"},
      {"a home the user may not read",
       [](const home& h, const temp_folder&) {
         write(h.folder + "/quorlix.conf", kConfig, kUser);
         ASSERT_EQ(::chown(h.path.c_str(), kOther, kOther), 0) << std::strerror(errno);
         ::chmod(h.path.c_str(), 0711);
       },
       false, ""},
      {"a file the user may not read",
       [](const home& h, const temp_folder&) { write(h.folder + "/quorlix.conf", kConfig, kUser, 0200); }, true,
       "quorlix.conf cannot be read"},
      {"another user's file",
       [](const home& h, const temp_folder&) { write(h.folder + "/quorlix.conf", kConfig, kOther, 0644); }, true,
       "does not belong to the user"},
      {"a file others may write",
       [](const home& h, const temp_folder&) { write(h.folder + "/quorlix.conf", kConfig, kUser, 0666); }, true,
       "may be written by other users"},
      {"a user folder others may write",
       [](const home& h, const temp_folder&) {
         ::chmod(h.folder.c_str(), 0777);
         write(h.folder + "/quorlix.conf", kConfig, kUser);
       },
       true, ".quorlix may be written by other users"},
      {"a FIFO (never blocks)",
       [](const home& h, const temp_folder&) {
         // write() cannot make a FIFO, so it is made and chowned here. Opening it must not wait
         // for a writer, which is what the three-second bound checks.
         ASSERT_EQ(::mkfifo((h.folder + "/quorlix.conf").c_str(), 0600), 0) << std::strerror(errno);
         ASSERT_EQ(::chown((h.folder + "/quorlix.conf").c_str(), kUser, kUser), 0) << std::strerror(errno);
       },
       true, "not a regular file"},
      {"a file too large",
       [](const home& h, const temp_folder&) {
         // One byte over the limit. The next test takes exactly the limit.
         write(h.folder + "/quorlix.conf", std::string(redirbootstrap::kMaxConfigBytes + 1, '#'), kUser);
       },
       true, "larger than"},
  };
  // Each case runs with a fresh temp folder and home, so one case's links, modes or owners never
  // carry into the next.
  for (const auto& c : cases) {
    temp_folder t;
    const home h(t);
    c.setup(h, t);
    const auto start = std::chrono::steady_clock::now();
    const redirbootstrap::user_config got = redirbootstrap::read_user_config(h.user(), {h.user()});
    // The limit catches a read that blocks, the FIFO case in particular.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s) << c.name;
    EXPECT_EQ(got.found, c.found) << c.name;
    // When accepted, the text is the whole file as written, including the keys redirector_lines
    // would drop. When not found, the text is empty.
    if (std::string(c.refusal).empty()) {
      EXPECT_EQ(got.refusal, "") << c.name;
      EXPECT_EQ(got.text, c.found ? kConfig : "") << c.name;
    } else {
      // Refusals are matched by their telling part, since the message may name the path. Any
      // refusal leaves the text empty.
      EXPECT_NE(got.refusal.find(c.refusal), std::string::npos) << c.name << ": " << got.refusal;
      EXPECT_EQ(got.text, "") << c.name;
    }
  }
}

// The limit is the largest file taken, whole; one byte more is refused.
TEST_F(AsRoot, AConfigurationOfExactlyTheLimitIsReadWhole) {
  temp_folder t;
  const home h(t);
  // Exactly kMaxConfigBytes bytes, each '#'. The whole file must come back, not a truncated one.
  const std::string largest(redirbootstrap::kMaxConfigBytes, '#');
  write(h.folder + "/quorlix.conf", largest, kUser);
  const redirbootstrap::user_config got = redirbootstrap::read_user_config(h.user(), {h.user()});
  EXPECT_EQ(got.refusal, "");
  EXPECT_EQ(got.text, largest);
}

// Group write leaves the file to the user only in a group no one else is
// in: Debian's shared "users" group, as another account's primary group or
// as a listed member, is another user's way in.
TEST(PrivateGroups, AGroupCountsAsTheUsersOwnOnlyWithoutAnyOtherMember) {
  // The expected result follows from these inputs. 1000 is the user's own primary group. 27 lists
  // only alice. 500 drops because carol is also listed. 100 drops as bob's primary group. 501 is
  // held only by another entry of uid 1000.
  const redirbootstrap::account alice{"alice", 1000, 1000, "/home/alice"};
  const std::vector<redirbootstrap::account> everyone = {
      alice, {"bob", 1001, 100, "/home/bob"}, {"alice-again", 1000, 501, "/home/alice"}};
  const auto members = [](gid_t group) -> std::vector<std::string> {
    switch (group) {
      case 27: return {"alice"};           // the user alone, listed
      case 500: return {"alice", "carol"}; // a supplementary member besides
      default: return {};
    }
  };
  // 100: bob's primary group; 501: only the user's own second entry has it.
  EXPECT_EQ(redirbootstrap::private_groups(alice, {1000, 100, 27, 500, 501}, everyone, members),
            (std::set<gid_t>{27, 501, 1000}));
}

TEST_F(AsRoot, AGroupWritableFileIsAcceptedOnlyInAGroupOfTheUsersOwn) {
  // Used as both accounts' primary group, so a group-writable folder or file is open to the other
  // account.
  constexpr gid_t kShared = 64300;
  const struct {
    const char* name;
    gid_t group;           // the user's primary group and the file's
    gid_t others_group;    // the other account's primary group
    mode_t folder_mode, file_mode;
    const char* refusal;   // empty: accepted
  } cases[] = {
      {"0660 in the user's own group", kUser, kOther, 0700, 0660, ""},
      {"0660 in a group shared with another user", kShared, kShared, 0700, 0660,
       "quorlix.conf may be written by other users"},
      {"a 0770 folder in a group shared with another user", kShared, kShared, 0770, 0600,
       ".quorlix may be written by other users"},
      {"0770 and 0660 in the user's own group", kUser, kOther, 0770, 0660, ""},
  };
  for (const auto& c : cases) {
    temp_folder t;
    const home h(t);
    // The folder's group decides whether its 0770 mode lets another account in.
    ASSERT_EQ(::chown(h.folder.c_str(), kUser, c.group), 0) << std::strerror(errno);
    ::chmod(h.folder.c_str(), c.folder_mode);
    write(h.folder + "/quorlix.conf", kConfig, kUser, c.file_mode);
    // write() sets the group to the owner's uid, so the file's group is set again afterwards.
    ASSERT_EQ(::chown((h.folder + "/quorlix.conf").c_str(), kUser, c.group), 0) << std::strerror(errno);
    redirbootstrap::account user = h.user();
    // The account's primary group must match the group the files carry for the check to see it.
    user.gid = c.group;
    // Only this other account's primary group decides whether the group is shared. Its home is
    // never read.
    const std::vector<redirbootstrap::account> everyone = {user, {"user64102", kOther, c.others_group, "/nonexistent"}};
    const redirbootstrap::user_config got = redirbootstrap::read_user_config(user, everyone);
    EXPECT_TRUE(got.found) << c.name;
    if (std::string(c.refusal).empty()) {
      EXPECT_EQ(got.refusal, "") << c.name;
      EXPECT_EQ(got.text, kConfig) << c.name;
    } else {
      // The whole refusal is compared here, so it names either the file or the folder, whichever
      // check fails first.
      EXPECT_EQ(got.refusal, c.refusal) << c.name;
      EXPECT_EQ(got.text, "") << c.name;
    }
  }
}

}  // namespace
