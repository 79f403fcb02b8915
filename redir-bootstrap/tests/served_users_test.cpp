// The users the bootstrap serves, kept for the next boot: written as the
// refusals in place change, only once the first scan knows whom it serves,
// and refused again from the file at boot.
#include "supervisor_fixture.h"

namespace {

using namespace bootstrap_test;

std::string line(uid_t uid, const std::string& ports) { return std::to_string(uid) + " " + ports + "\n"; }

TEST_F(AsRoot, TheUsersWhoseRefusalStandsAreKeptForTheNextBootAndRefusedFromThere) {
  temp_folder t;
  fixture f(t);
  f.s.served_file = t.path + "/state/served-users";
  // What the last run kept: an earlier user whose configuration is gone,
  // and nothing of ours in the firewall yet (as after a reboot without the
  // boot's refusals).
  ::mkdir((t.path + "/state").c_str(), 0700);
  write(f.s.served_file, line(kOther, "25") + line(64199, "110,143"), 0);
  ::chmod(f.s.served_file.c_str(), 0600);
  write(f.a.folder + "/quorlix.conf", "TR_ADDRESS_TO_LISTEN=127.0.0.1:4001\nLSP_PORTS=25,110\n", kUser);
  {
    // The firewall cannot be read: nothing is known of whom it serves,
    // and the file stays as it was.
    f.fail_owners = true;
    redirbootstrap::supervisor sup(f.s, f.log);
    sup.scan();
    sup.stop_all();
    EXPECT_EQ(read(f.s.served_file), line(kOther, "25") + line(64199, "110,143"));
    f.fail_owners = false;
  }
  redirbootstrap::supervisor sup(f.s, f.log);
  sup.scan();
  ASSERT_TRUE(f.settle(sup, [&] { return sup.running().size() == 2; })) << f.all_said();
  EXPECT_TRUE(f.settle(sup, [&] { return read(f.s.served_file) == line(kUser, "25,110") + line(kOther, "25"); }))
      << read(f.s.served_file);
  struct stat st {};
  ASSERT_EQ(::stat(f.s.served_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // A user whose protection ends leaves the file with their refusal.
  ::unlink((f.b.folder + "/quorlix.conf").c_str());
  sup.scan();
  EXPECT_TRUE(f.settle(sup, [&] { return f.refusals.count(kOther) == 0; })) << f.all_said();
  EXPECT_TRUE(f.settle(sup, [&] { return read(f.s.served_file) == line(kUser, "25,110"); }))
      << read(f.s.served_file);
  sup.stop_all();

  // The boot: every user of the file refused in one change, each said; one
  // whose refusal does not stand is counted and said, the others are
  // refused all the same; a change that fails counts every user.
  write(f.s.served_file, line(kUser, "25,110") + line(kOther, "465"), 0);
  ::chmod(f.s.served_file.c_str(), 0600);
  f.refusals.clear();
  platformlog::MemoryLog boot;
  std::vector<redirbootstrap::refusal_ports> changes;
  EXPECT_EQ(redirbootstrap::refuse_served(f.s.served_file, boot,
                                          [&](const redirbootstrap::refusal_ports& asked) {
                                            changes.push_back(asked);
                                            return std::set<uid_t>{kUser};
                                          }),
            1);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0], (redirbootstrap::refusal_ports{{kUser, {25, 110}}, {kOther, {465}}}));
  ASSERT_EQ(boot.entries().size(), 2u);
  const std::string said_user = "the new mail connections of uid " + std::to_string(kUser) +
                                " to ports 25,110 are refused until its redirector runs";
  const std::string said_other = "the new mail connections of uid " + std::to_string(kOther) +
                                 " cannot be refused: its refusal was not in place when read back";
  EXPECT_EQ(boot.entries()[kUser < kOther ? 0 : 1], said_user);
  EXPECT_EQ(boot.entries()[kUser < kOther ? 1 : 0], said_other);
  platformlog::MemoryLog failed;
  EXPECT_EQ(redirbootstrap::refuse_served(f.s.served_file, failed,
                                          [&](const redirbootstrap::refusal_ports&) -> std::set<uid_t> {
                                            throw std::runtime_error("no nf_tables");
                                          }),
            2);
  ASSERT_EQ(failed.entries().size(), 2u);
  EXPECT_EQ(failed.entries()[kUser < kOther ? 1 : 0],
            "the new mail connections of uid " + std::to_string(kOther) + " cannot be refused: no nf_tables");
}

// The file is root's alone: one anybody else may write, a link, or one
// that is not a list of users is refused whole, and no user is refused
// from it; none at all is no user.
TEST_F(AsRoot, AKeptFileThatIsNotRootsAloneOrNotAListIsRefusedWhole) {
  temp_folder t;
  const std::string path = t.path + "/served-users";
  EXPECT_TRUE(redirbootstrap::read_served(path).empty());
  const struct {
    const char* what;
    std::string text;
    mode_t mode;
    uid_t owner;
  } cases[] = {{"written by others", line(kUser, "25"), 0622, 0},
               {"a user's", line(kUser, "25"), 0600, kUser},
               {"no ports", std::to_string(kUser) + " \n", 0600, 0},
               {"a port that is none", line(kUser, "25,1x0"), 0600, 0},
               {"port 0", line(kUser, "0"), 0600, 0},
               {"a port too large", line(kUser, "65536"), 0600, 0},
               {"no uid", " 25\n", 0600, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ::unlink(path.c_str());
    write(path, c.text, c.owner);
    ::chmod(path.c_str(), c.mode);
    EXPECT_THROW(redirbootstrap::read_served(path), std::runtime_error);
    platformlog::MemoryLog log;
    int calls = 0;
    EXPECT_EQ(redirbootstrap::refuse_served(path, log,
                                            [&](const redirbootstrap::refusal_ports&) {
                                              ++calls;
                                              return std::set<uid_t>{};
                                            }),
              1);
    EXPECT_EQ(calls, 0);
  }
  ::unlink(path.c_str());
  write(t.path + "/elsewhere", line(kUser, "25"), 0);
  ASSERT_EQ(::symlink((t.path + "/elsewhere").c_str(), path.c_str()), 0);
  EXPECT_THROW(redirbootstrap::read_served(path), std::runtime_error);
  const redirbootstrap::served_refusals users{{kUser, {25, 110}}, {kOther, {465}}};
  EXPECT_EQ(redirbootstrap::served_from(redirbootstrap::served_text(users)), users);
}

}  // namespace
