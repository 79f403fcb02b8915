// The users the bootstrap serves, kept for the next boot: written as the
// refusals in place change, only once the first scan knows whom it serves,
// and refused again from the file at boot, every user whose line reads
// whole, whatever another user's line holds.
#include "supervisor_fixture.h"

#include <platformfirewall/firewall.h>

namespace {

using namespace bootstrap_test;

std::string line(uid_t uid, const std::string& ports) { return std::to_string(uid) + " " + ports + "\n"; }
const std::string kEnd = "end\n";

// Each user of `asked` stands, but those of `failing`.
redirbootstrap::change_outcome all_but(const redirbootstrap::refusal_ports& asked, const std::set<uid_t>& failing) {
  redirbootstrap::change_outcome out;
  for (const auto& [uid, ports] : asked) {
    if (failing.count(uid) != 0)
      out.failed[uid] = "iptables-restore: line 4 failed";
    else
      out.standing.insert(uid);
  }
  return out;
}

TEST_F(AsRoot, TheUsersWhoseRefusalStandsAreKeptForTheNextBootAndRefusedFromThere) {
  temp_folder t;
  fixture f(t);
  f.s.served_file = t.path + "/state/served-users";
  // What the last run kept: an earlier user whose configuration is gone,
  // and nothing of ours in the firewall yet (as after a reboot without the
  // boot's refusals).
  ::mkdir((t.path + "/state").c_str(), 0700);
  const std::string before = line(kOther, "25") + line(64199, "110,143") + kEnd;
  write(f.s.served_file, before, 0);
  write(f.a.folder + "/quorlix.conf", "TR_ADDRESS_TO_LISTEN=127.0.0.1:4001\nLSP_PORTS=25,110\n", kUser);
  {
    // The firewall cannot be read: nothing is known of whom it serves,
    // and the file stays as it was.
    f.fail_owners = true;
    redirbootstrap::supervisor sup(f.s, f.log);
    sup.scan();
    sup.stop_all();
    EXPECT_EQ(read(f.s.served_file), before);
    f.fail_owners = false;
  }
  redirbootstrap::supervisor sup(f.s, f.log);
  sup.scan();
  ASSERT_TRUE(f.settle(sup, [&] { return sup.running().size() == 2; })) << f.all_said();
  EXPECT_TRUE(
      f.settle(sup, [&] { return read(f.s.served_file) == line(kUser, "25,110") + line(kOther, "25") + kEnd; }))
      << read(f.s.served_file);
  struct stat st {};
  ASSERT_EQ(::stat(f.s.served_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // A user whose protection ends leaves the file with their refusal.
  ::unlink((f.b.folder + "/quorlix.conf").c_str());
  sup.scan();
  EXPECT_TRUE(f.settle(sup, [&] { return f.refusals.count(kOther) == 0; })) << f.all_said();
  EXPECT_TRUE(f.settle(sup, [&] { return read(f.s.served_file) == line(kUser, "25,110") + kEnd; }))
      << read(f.s.served_file);
  sup.stop_all();

  // The boot: every user of the file refused in one change, each said; one
  // whose refusal does not stand is counted and said with why, the others
  // are refused all the same.
  write(f.s.served_file, line(kUser, "25,110") + line(kOther, "465") + kEnd, 0);
  platformlog::MemoryLog boot;
  std::vector<redirbootstrap::refusal_ports> changes;
  EXPECT_EQ(redirbootstrap::refuse_served(f.s.served_file, boot,
                                          [&](const redirbootstrap::refusal_ports& asked) {
                                            changes.push_back(asked);
                                            return all_but(asked, {kOther});
                                          }),
            1);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0], (redirbootstrap::refusal_ports{{kUser, {25, 110}}, {kOther, {465}}}));
  EXPECT_EQ(boot.entries(),
            (std::vector<std::string>{"the new mail connections of uid " + std::to_string(kUser) +
                                          " to ports 25,110 are refused until its redirector runs",
                                      "the new mail connections of uid " + std::to_string(kOther) +
                                          " to ports 465 cannot be refused: iptables-restore: line 4 failed"}));
}

// The file is root's alone: one anybody else may write, a user's, or a
// link is refused whole, no user is refused from it, and the boot says so
// and fails; none at all is no user and no failure.
TEST_F(AsRoot, AKeptFileThatIsNotRootsAloneIsRefusedWhole) {
  temp_folder t;
  const std::string path = t.path + "/served-users";
  EXPECT_TRUE(redirbootstrap::read_served(path).users.empty());
  const auto refused_whole = [&](const char* what) {
    SCOPED_TRACE(what);
    EXPECT_THROW(redirbootstrap::read_served(path), std::runtime_error);
    platformlog::MemoryLog log;
    int calls = 0;
    EXPECT_EQ(redirbootstrap::refuse_served(path, log,
                                            [&](const redirbootstrap::refusal_ports& asked) {
                                              ++calls;
                                              return all_but(asked, {});
                                            }),
              1);
    EXPECT_EQ(calls, 0);
    ASSERT_EQ(log.entries().size(), 1u);
    EXPECT_EQ(log.entries()[0].rfind("the users served before cannot be read: ", 0), 0u) << log.entries()[0];
  };
  write(path, line(kUser, "25") + kEnd, 0, 0622);
  refused_whole("written by others");
  write(path, line(kUser, "25") + kEnd, kUser);
  refused_whole("a user's");
  ::unlink(path.c_str());
  write(t.path + "/elsewhere", line(kUser, "25") + kEnd, 0);
  ASSERT_EQ(::symlink((t.path + "/elsewhere").c_str(), path.c_str()), 0);
  refused_whole("a link");
}

// One user's damaged line never costs another user their refusal: each
// part of the file that is not a user's whole line is left out and said,
// every user read whole is refused, and the boot succeeds when they all
// stand.
TEST(ServedUsers, EveryWholeLineIsReadAndEachDamagedPartLeftOutAndSaid) {
  const std::string good = line(kUser, "25,110");
  const std::string no_mark =
      "the list has no end mark (cut short, or written by an older version): the 1 users read whole are used";
  const struct {
    const char* what;
    std::string text;
    std::vector<std::string> damage;
  } cases[] = {
      {"whole", good + kEnd, {}},
      {"port 0", line(kOther, "0") + good + kEnd, {"line 1 is not a user's refusal (port 0): left out"}},
      {"no ports", std::to_string(kOther) + " \n" + good + kEnd, {"line 1 is not a user's refusal (no ports): left out"}},
      {"a port that is none", good + line(kOther, "25,1x0") + kEnd,
       {"line 2 is not a user's refusal ('1x0' is not a number): left out"}},
      {"a port too large", good + line(kOther, "65536") + kEnd,
       {"line 2 is not a user's refusal (65536 is too large): left out"}},
      {"no uid", " 25\n" + good + kEnd, {"line 1 is not a user's refusal (no uid and ports): left out"}},
      {"a uid the firewall cannot match", line(4294967264u, "25") + good + kEnd,
       {"line 1 is not a user's refusal (uid 4294967264 is above 4294967263, the highest the firewall's rules can "
        "match): left out"}},
      {"a user twice", good + line(kUser, "465") + kEnd, {"line 2 lists uid 64101 again: left out"}},
      {"cut inside a port", good + std::to_string(kOther) + " 25,587,99", {"line 2 is cut short: left out", no_mark}},
      {"cut after a line", good, {no_mark}},
      {"after the end", good + kEnd + line(kOther, "25"), {"line 3 comes after the end mark: left out"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const redirbootstrap::served_list read = redirbootstrap::served_from(c.text);
    EXPECT_EQ(read.users, (redirbootstrap::served_refusals{{kUser, {25, 110}}}));
    EXPECT_EQ(read.damage, c.damage);
  }
  const redirbootstrap::served_refusals users{{kUser, {25, 110}}, {kOther, {465}}};
  EXPECT_EQ(redirbootstrap::served_text(users), line(kUser, "25,110") + line(kOther, "465") + kEnd);
  EXPECT_EQ(redirbootstrap::served_from(redirbootstrap::served_text(users)).users, users);
  EXPECT_TRUE(redirbootstrap::served_from(redirbootstrap::served_text({})).damage.empty());
}

TEST_F(AsRoot, TheBootRefusesEveryUserReadWholeAndFailsOnlyForARefusalNotMade) {
  temp_folder t;
  const std::string path = t.path + "/served-users";
  write(path, line(kOther, "0") + line(kUser, "25,110") + std::to_string(kOther) + " 465,9", 0);
  platformlog::MemoryLog log;
  EXPECT_EQ(redirbootstrap::refuse_served(path, log,
                                          [&](const redirbootstrap::refusal_ports& asked) {
                                            EXPECT_EQ(asked, (redirbootstrap::refusal_ports{{kUser, {25, 110}}}));
                                            return all_but(asked, {});
                                          }),
            0);
  EXPECT_EQ(log.entries().size(), 4u);
  EXPECT_EQ(log.entries()[0], "the users served before, " + path +
                                  ": line 1 is not a user's refusal (port 0): left out");
  EXPECT_EQ(log.entries()[3], "the new mail connections of uid 64101 to ports 25,110 are refused until its "
                              "redirector runs");
}

// A change the firewall refuses for what one user's part holds is made
// again in halves until that user fails alone; a firewall that does not
// answer fails everybody at once, without a change per user.
TEST(Refusals, OneBadEntryFailsAloneAndEveryOtherUserIsRefused) {
  platformfirewall::simulated_firewall firewall;
  redirbootstrap::refusal_ports asked;
  for (uid_t uid = 70000; uid < 70010; ++uid) asked[uid] = {25, 110};
  asked[4294967290u] = {25};
  firewall.refused_owners = {70006};
  const redirbootstrap::change_outcome got = redirbootstrap::make_refusals(firewall, asked);
  EXPECT_EQ(got.standing.size(), 9u);
  EXPECT_EQ(got.failed.size(), 2u);
  EXPECT_EQ(got.failed.at(70006), "iptables-restore: Bad value for --uid-owner 70006");
  EXPECT_EQ(got.failed.at(4294967290u),
            "uid 4294967290 is above 4294967263, the highest the firewall's rules can match");
  for (const uid_t uid : got.standing)
    EXPECT_EQ(firewall.opening_fate(uid, 110), platformfirewall::simulated_firewall::fate::refused) << uid;
  EXPECT_EQ(firewall.opening_fate(70006, 110), platformfirewall::simulated_firewall::fate::passes);
  EXPECT_LE(firewall.changes, 9) << "halved, not made user by user";

  platformfirewall::simulated_firewall hung;
  hung.hang = true;
  const redirbootstrap::change_outcome none = redirbootstrap::make_refusals(hung, asked);
  EXPECT_TRUE(none.standing.empty());
  EXPECT_EQ(none.failed.size(), asked.size());
  EXPECT_EQ(hung.call_limits.size(), 1u) << "a firewall that does not answer is asked once";
}

}  // namespace
