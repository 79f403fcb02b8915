// The uninstaller's commands against recording stand-ins and a scratch tree:
// exact command order, user-deletion arguments, what is removed and what is
// left, and the exit statuses.
#include <desktoptools/uninstaller.h>

#include "fakes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <tuple>

namespace fs = std::filesystem;
using desktoptools::UninstallerPaths;
using desktoptools::UninstallerServices;
using desktoptools::testing::FakeNotification;
using desktoptools::testing::FakeSystem;
using desktoptools::testing::ScratchFolder;
using desktoptools::testing::Timeline;
using desktoptools::testing::writeFile;
using directoryservice::FixedDirectory;
using usernotification::Response;
using Events = std::vector<std::string>;

namespace {

// This is the exact usage text expected for an unrecognised command line, compared line by line
// inside the full event list.
const Events kUsage = {
    "quorlix-uninstaller usage:",
    "quorlix-uninstaller current (uninstalls quorlix for current user only)",
    "quorlix-uninstaller all (uninstalls quorlix for all users)",
    "quorlix-uninstaller stop (stops quorlix-redir-bs, quorlix-redir (all) and removes the firewall rules "
    "with rule number 1)",
    "quorlix-uninstaller rollback (reverts to last version of quorlix)"};

// Puts every path the uninstaller touches under a scratch folder and wires each service to a
// recorder, so a test can compare the whole ordered log and then inspect the tree.
class UninstallerTest : public ::testing::Test {
 protected:
  // The directory starts with no listed users and a current user whose home lies in the scratch
  // tree; notifications give the default answer unless a test builds its own.
  UninstallerTest()
      : system_(timeline_),
        directory_({}, "alice", scratch_.path() + "/home/alice"),
        notification_(timeline_, Response::Default),
        firewall_(timeline_),
        service_(timeline_) {
    // root_ can only be set here, after scratch_ exists, and every path below hangs off it.
    root_ = scratch_.path();
    paths_.installFolder = root_ + "/usr/local/quorlix";
    // These are files an installation may place outside its folder; the "all" test shows each one
    // is removed only when it carries the installed marker.
    paths_.markedFiles = {root_ + "/etc/systemd/system/quorlix.service", root_ + "/etc/ppp/ip-up",
                          root_ + "/etc/ppp/ip-down"};
    paths_.runtimeFolder = root_ + "/run/quorlix";
    // The default caller (501, groups 20 and 12) is an administrator.
    paths_.adminGroup = "qadmins";
    // Group id 12 is in the default caller's group list, which makes that caller a member of the
    // admin group.
    directory_.addGroup("qadmins", 12);
    // Two rules, both numbered 1 and owned by uid 501: the tests that remove protection expect
    // this list to end empty, and the tests that refuse expect it to still hold two.
    firewall_.rules = {rule(1, 6669), rule(1, 6670)};
  }

  // The rule is owned by uid 501, the default caller's uid, so removing the caller's rules must
  // catch it.
  static platformfirewall::divert_rule rule(std::uint16_t number, std::uint16_t port) {
    platformfirewall::divert_rule r;
    r.number = number;
    r.divert_port = port;
    r.uid = 501;
    return r;
  }

  // Points the shared firewall and service recorders at the given timeline, so their lines
  // interleave with the system's in one log. The per-home factory returns a fresh empty login
  // store and records each home it was asked for.
  UninstallerServices services(FakeSystem& system, Timeline& timeline, loginitems::LoginItemStore& loginItems,
                               directoryservice::UserDirectory& directory,
                               usernotification::UserNotification& notification) {
    firewall_.timeline = &timeline;
    service_.timeline = &timeline;
    return UninstallerServices{system,  timeline,  loginItems, directory, notification,
                               out_,    firewall_, service_,   [this](const std::string& home) {
                                 auto store = std::make_unique<loginitems::MemoryLoginItems>();
                                 homesCleaned_.push_back(home);
                                 return store;
                               }};
  }

  // Runs with the fixture's own system, timeline, login list, directory and notification.
  int run(const Events& arguments) {
    return desktoptools::uninstallerMain(arguments, paths_,
                                         services(system_, timeline_, loginItems_, directory_, notification_));
  }

  // Builds the expected log line of one deletion run. The install folder serves as both client and
  // system folder, the ids are the owner's, and only a run for the caller adds
  // --user-delete-currentuser.
  std::string supRun(const std::string& userFolder, bool current, const std::string& ids) const {
    return "$ run " + paths_.installFolder + "/quorlix-sup-processor --user-folder " + userFolder +
           " --client-folder " + paths_.installFolder + " --system-folder " + paths_.installFolder + " " + ids +
           " --user-delete" + (current ? " --user-delete-currentuser" : "");
  }
  // The expected launcher path, which is the login entry the uninstaller must find and remove.
  std::string launcher() const { return desktoptools::installedLauncher(paths_.installFolder); }

  // Members are built in declaration order: scratch_ and timeline_ come before the members whose
  // initialisers read them.
  ScratchFolder scratch_;
  std::string root_;
  Timeline timeline_;
  FakeSystem system_;
  loginitems::MemoryLoginItems loginItems_;
  FixedDirectory directory_;
  FakeNotification notification_;
  desktoptools::testing::RecordingFirewall firewall_;
  desktoptools::testing::FakeService service_;
  // Collects what the uninstaller writes to its output stream, which is separate from the log.
  std::ostringstream out_;
  UninstallerPaths paths_;
  // The homes passed to the per-home login store factory, in call order.
  std::vector<std::string> homesCleaned_;
};

// The usage lines for anything but one known word, but a status
// that says the command line was not taken (2), and nothing done.
TEST_F(UninstallerTest, AnythingButOneKnownWordPrintsUsage) {
  // The cases are no argument, two known words, wrong letter case and an empty word; only one
  // exact known word is accepted.
  const std::vector<Events> cases = {{}, {"current", "all"}, {"Current"}, {"ROLLBACK"}, {""}};
  for (const auto& arguments : cases) {
    // Each case gets a fresh timeline and system, so no events leak between cases.
    Timeline fresh;
    FakeSystem system(fresh);
    const int status = desktoptools::uninstallerMain(
        arguments, paths_, services(system, fresh, loginItems_, directory_, notification_));
    Events expected = {"Starting quorlix-uninstaller"};
    // This line appears only when exactly one argument was given, even an unknown one.
    if (arguments.size() == 1) expected.push_back("argument added to autorelease");
    expected.insert(expected.end(), kUsage.begin(), kUsage.end());
    expected.push_back("exiting quorlix-uninstaller");
    EXPECT_EQ(status, 2);
    EXPECT_EQ(fresh.events(), expected) << arguments.size();
  }
}

// Not implemented is a failure, not a success that did nothing.
TEST_F(UninstallerTest, RollbackIsNotImplementedAndFails) {
  // The log stops right after the notice, with no closing line and no action.
  EXPECT_EQ(run({"rollback"}), 1);
  EXPECT_EQ(timeline_.events(),
            (Events{"Starting quorlix-uninstaller", "argument added to autorelease", "Not yet implemented!"}));
}

// The deletion run as the user answers: removing the user folder (given
// after --user-folder) when it ends with 0 and `removes` is set.
std::function<void(const std::vector<std::string>&, int)> deletionRun(bool removes) {
  // The test system calls this after each run, with the program's arguments minus its path and
  // with the run's status. Only a successful command line that starts with --user-folder <folder>
  // deletes that folder; removal errors are ignored, so a missing folder is harmless.
  return [removes](const std::vector<std::string>& arguments, int status) {
    if (!removes || status != 0 || arguments.size() < 2 || arguments[0] != "--user-folder") return;
    std::error_code ignored;
    fs::remove_all(arguments[1], ignored);
  };
}

// Every step runs whatever the deletion run did; the status and the log say
// what it did: the folder gone, the folder left ("delete nothing" ends with
// 0 as well), a failure, a run that could not start.
TEST_F(UninstallerTest, CurrentRunsEveryStepAndSaysWhatTheDeletionRunDid) {
  // The user folder that the deletion run may remove; each case below either deletes it through
  // deletionRun or leaves it.
  const std::string folder = root_ + "/home/alice/.quorlix";
  const std::string left = "User folders left in place: alice (" + folder + ")";
  // Each case gives the run's status, whether the run deletes the folder, the expected exit
  // status, and the lines that follow the run.
  const struct {
    int status;
    bool removes;
    int exit;
    Events lines;
  } cases[] = {
      {0, true, 0, {"quorlix-sup-processor succeeded with key revokation."}},
      {0, false, 1,
       {"quorlix-sup-processor ended, but " + folder + " is still there: nothing was deleted, or its deletion failed",
        left}},
      {255, false, 1, {"quorlix-sup-processor failed with key revokation.", left}},
      {-1, false, 1,
       {"Cannot start '" + paths_.installFolder + "/quorlix-sup-processor': executing the program failed",
        "quorlix-sup-processor failed with key revokation.", left}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // Recreated each time because a successful case deleted it.
    fs::create_directories(folder);
    Timeline timeline;
    FakeSystem system(timeline);
    // The command's single run gets this status; as the expected lines show, -1 stands for a
    // program that could not be started.
    system.taskStatuses = {c.status};
    system.onRun = deletionRun(c.removes);
    loginitems::LoginItem entry;
    entry.fields = {{"Path", launcher()}, {"Hide", false}};
    loginitems::LoginItem other;
    other.fields = {{"Path", std::string("/usr/bin/other")}, {"Hide", false}};
    // The launcher entry comes first and an unrelated entry second; in every case the first must
    // be removed at index 0 and the other kept.
    loginitems::MemoryLoginItems loginItems({entry, other});

    EXPECT_EQ(desktoptools::uninstallerMain({"current"}, paths_,
                                            services(system, timeline, loginItems, directory_, notification_)),
              c.exit);
    // The caller's login entry is removed before the deletion run, and a second lookup then misses
    // it; the run itself happens under the caller's ids.
    Events expected = {"Starting quorlix-uninstaller", "argument added to autorelease", "ItemPath is: " + launcher(),
                       "$ as 501:20 groups 20 12", "quorlix-launcher found in StartupItems",
                       "Removing entry from StartupItems at location: 0", "StartupItem for Quorlix-Mail removed",
                       "quorlix-launcher not found in StartupItems", "uninstalling current user: alice",
                       supRun(folder, true, "--uid 501 --gid 20") + " as 501:20 groups 20 12"};
    // The case's outcome lines sit between the run and the shutdown steps, which follow whatever
    // the run did.
    expected.insert(expected.end(), c.lines.begin(), c.lines.end());
    // The shutdown steps are identical in every case. The two firewall deletions of uid 501 name
    // positions 1 then 0.
    expected.insert(expected.end(),
                    {"$ signal quorlix-controller 9 of uid 501", "$ become root", "$ signal quorlix-redir 1 of uid 0",
                     "$ sleep 14", "$ firewall delete 1 of uid 501", "$ firewall delete 0 of uid 501", "$ sleep 2",
                     "$ signal quorlix-redir 1 of uid 0",
                     "$ become 501:20 groups 20 12"});
    // A failing command ends without the closing line.
    if (c.exit == 0) expected.push_back("exiting quorlix-uninstaller");
    EXPECT_EQ(timeline.events(), expected);
    ASSERT_EQ(loginItems.stored()->size(), 1u);
    EXPECT_EQ(loginItems.stored()->front().path(), "/usr/bin/other");
  }
  // The shared firewall recorder kept its state across the cases, and its rules are gone.
  EXPECT_TRUE(firewall_.rules.empty());

  // Without a user folder there is nothing to leave behind.
  fs::remove_all(folder);
  // The run fails with 255, yet the command ends with 0, because the outcome is judged by whether
  // a user folder remains.
  system_.taskStatuses = {255};
  EXPECT_EQ(run({"current"}), 0);
}

// A login entry the store could not remove is not reported as removed, and
// the command fails.
TEST_F(UninstallerTest, ALoginEntryThatCouldNotBeRemovedFailsTheCommand) {
  loginitems::LoginItem entry;
  entry.fields = {{"Path", launcher()}, {"Hide", false}};
  loginitems::MemoryLoginItems loginItems({entry});
  // The store rejects the write, so the entry stays.
  loginItems.refuseWrites = true;
  EXPECT_EQ(desktoptools::uninstallerMain({"current"}, paths_,
                                          services(system_, timeline_, loginItems, directory_, notification_)),
            1);
  const Events events = timeline_.events();
  // The failure line must be present and the success line absent.
  EXPECT_NE(std::find(events.begin(), events.end(), "StartupItem for Quorlix-Mail could not be removed"),
            events.end());
  EXPECT_EQ(std::find(events.begin(), events.end(), "StartupItem for Quorlix-Mail removed"), events.end());
}

TEST_F(UninstallerTest, WithoutRootRightsTheRootCommandsRefuseBeforeChangingAnything) {
  // A file that must survive every refusal.
  writeFile(paths_.installFolder + "/keep", "x");
  loginitems::LoginItem entry;
  entry.fields = {{"Path", launcher()}, {"Hide", false}};
  // The shared end of the refusal lines for a caller without root rights.
  const std::string refusal = " needs root rights: run it as root or install it set-user-id root. Nothing was changed.";
  // Each case gives the command word, the caller's uid, whether the tool holds root rights, and
  // the single line expected after the start lines.
  const std::vector<std::tuple<std::string, uid_t, bool, std::string>> cases = {
      {"current", 501, false, "quorlix-uninstaller current" + refusal},
      {"stop", 501, false, "quorlix-uninstaller stop" + refusal},
      {"all", 501, false, "quorlix-uninstaller all" + refusal},
      // Set-user-id root is not enough to remove every user's data.
      {"all", 501, true,
       "quorlix-uninstaller all removes the data of every user and must be started by root (for example with "
       "sudo). Nothing was changed."},
  };
  for (const auto& [word, caller, rights, line] : cases) {
    Timeline timeline;
    FakeSystem system(timeline);
    system.callerUid = caller;
    system.rootRights = rights;
    loginitems::MemoryLoginItems loginItems({entry});
    EXPECT_EQ(desktoptools::uninstallerMain({word}, paths_,
                                            services(system, timeline, loginItems, directory_, notification_)),
              1);
    // The refusal comes straight after the argument line, with no login lookup, run or firewall
    // step.
    EXPECT_EQ(timeline.events(), (Events{"Starting quorlix-uninstaller", "argument added to autorelease", line}));
    EXPECT_EQ(loginItems.setCount(), 0u);
  }
  // No case changed the install folder or the rules.
  EXPECT_TRUE(fs::exists(paths_.installFolder + "/keep"));
  EXPECT_EQ(firewall_.rules.size(), 2u);
}

TEST_F(UninstallerTest, AFailedSwitchToRootOrFirewallEndsWithStatusOneAndSaysWhy) {
  // Switching to root fails for this reason, and the reason must be reported verbatim as the last
  // line.
  system_.rootRefusal = "setuid(0) failed: Operation not permitted";
  EXPECT_EQ(run({"current"}), 1);
  EXPECT_EQ(timeline_.events().back(), "Could not become root: setuid(0) failed: Operation not permitted");
  // No firewall deletion may be attempted without root.
  for (const auto& event : timeline_.events()) EXPECT_EQ(event.rfind("$ firewall delete", 0), std::string::npos);

  Timeline timeline;
  FakeSystem system(timeline);
  // The firewall now never answers; the command logs why and ends with 1.
  firewall_.hang = true;
  EXPECT_EQ(desktoptools::uninstallerMain({"current"}, paths_,
                                          services(system, timeline, loginItems_, directory_, notification_)),
            1);
  const Events events = timeline.events();
  EXPECT_NE(std::find(events.begin(), events.end(),
                      "Could not remove the firewall rules of quorlix-redir: firewall did not answer"),
            events.end());
  // The remaining steps still ran.
  EXPECT_EQ(events[events.size() - 2], "$ signal quorlix-redir 1 of uid 0");
}

TEST_F(UninstallerTest, AllDeletesEachUserWithThatUsersIdsAndRemovesOnlyWhatIsOurs) {
  // Only a caller with uid 0 may run "all".
  system_.callerUid = 0;
  // Users: two with a user folder, one without, one without a home, and one
  // whose name a shell would take for commands.
  const std::string odd = "eve; touch " + root_ + "/pwned";
  // Two users have a user folder and two have an autostart folder; this decides who gets a
  // deletion run and whose login lists are checked.
  for (const char* home : {"/home/alice/.quorlix", "/home/odd'$(x)/.quorlix", "/home/alice/.config/autostart",
                           "/home/bob/.config/autostart"}) {
    fs::create_directories(root_ + std::string(home));
  }
  // Each entry gives name, home, uid, gid and groups; one user has no home and gets no step at
  // all.
  FixedDirectory directory({{"alice", root_ + "/home/alice", 1001, 1001, {1001, 24}},
                            {"bob", root_ + "/home/bob", 1002, 1002, {1002}},
                            {"carol", std::nullopt, 1003, 1003, {}},
                            {odd, root_ + "/home/odd'$(x)", 1004, 100, {100}}},
                           "root", root_ + "/root");

  // The installation links out of itself: what the links point at stays.
  writeFile(root_ + "/outside/keep.txt", "keep");
  writeFile(paths_.installFolder + "/bin/quorlix-mail", "x");
  // A directory link inside the install folder: removing the folder must delete the link, not the
  // outside files it leads to.
  fs::create_directory_symlink(root_ + "/outside", paths_.installFolder + "/bin/link");
  // Ours by its marker; ppp's own script stays; a link is never followed.
  writeFile(root_ + "/etc/systemd/system/quorlix.service",
            std::string("[Unit]\n# ") + desktoptools::kInstalledMarker + "\n");
  writeFile(root_ + "/etc/ppp/ip-up", "#!/bin/sh\n# ppp's own script\n");
  writeFile(root_ + "/outside/marked", desktoptools::kInstalledMarker);
  // The marker exists only in the link's target, so the link itself counts as unmarked and stays.
  fs::create_symlink(root_ + "/outside/marked", root_ + "/etc/ppp/ip-down");
  // What the killed daemons left in /run, with a link planted among it.
  writeFile(paths_.runtimeFolder + "/quorlix-redir-bs.lock", "");
  writeFile(paths_.runtimeFolder + "/redir/1001.conf", "TR_REDIRECTOR_KEY=secret\n");
  // Removing the runtime folder must not descend through this link into the outside folder.
  fs::create_directory_symlink(root_ + "/outside", paths_.runtimeFolder + "/redir/link");

  // Every run succeeds and deletes its folder.
  system_.onRun = deletionRun(true);
  EXPECT_EQ(desktoptools::uninstallerMain({"all"}, paths_,
                                          services(system_, timeline_, loginItems_, directory, notification_)),
            0);

  // Root's own entries are checked first under root's ids. Then, in directory order, users with an
  // autostart folder get a switch to their ids and two lookups, users with a user folder get a
  // run, and the user without a home gets nothing. The root steps follow once, then the marker
  // checks.
  EXPECT_EQ(timeline_.events(),
            (Events{"Starting quorlix-uninstaller", "argument added to autorelease", "Found 1 nodes for authentication",
                    "$ as 0:20 groups 20 12", "quorlix-launcher not found in StartupItems",
                    "quorlix-launcher not found in StartupItems", "$ as 1001:1001 groups 1001 24",
                    "quorlix-launcher not found in StartupItems", "quorlix-launcher not found in StartupItems",
                    "uninstalling for: alice in " + root_ + "/home/alice/.quorlix",
                    supRun(root_ + "/home/alice/.quorlix", false, "--uid 1001 --gid 1001") +
                        " as 1001:1001 groups 1001 24",
                    "quorlix-sup-processor succeeded with key revokation.", "$ as 1002:1002 groups 1002",
                    "quorlix-launcher not found in StartupItems", "quorlix-launcher not found in StartupItems",
                    "uninstalling for: " + odd + " in " + root_ + "/home/odd'$(x)/.quorlix",
                    supRun(root_ + "/home/odd'$(x)/.quorlix", false, "--uid 1004 --gid 100") + " as 1004:100 groups 100",
                    "quorlix-sup-processor succeeded with key revokation.", "$ become root", "$ service disable",
                    "$ signal quorlix-controller 9 of every user", "$ signal quorlix-redir-bs 9 of every user",
                    "$ signal quorlix-redir 9 of every user", "$ firewall remove all",
                    root_ + "/etc/ppp/ip-up was not installed by Quorlix Mail: left in place",
                    root_ + "/etc/ppp/ip-down was not installed by Quorlix Mail: left in place",
                    "$ become 0:20 groups 20 12", "exiting quorlix-uninstaller"}));
  // The directory listing reports all four users on the output stream, including those nothing is
  // done for.
  EXPECT_EQ(out_.str(), "dsGetRecordList returned 4 entries\n");
  // Only the homes that had an autostart folder reached the login store factory.
  EXPECT_EQ(homesCleaned_, (std::vector<std::string>{root_ + "/home/alice", root_ + "/home/bob"}));
  EXPECT_TRUE(firewall_.rules.empty());

  // symlink_status checks the entry itself, so a leftover dangling link would still count as
  // present.
  for (const std::string gone : {"/usr/local/quorlix", "/etc/systemd/system/quorlix.service", "/run/quorlix"}) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(root_ + gone))) << gone;
  }
  // Link targets and unmarked files survive.
  for (const std::string kept : {"/outside/keep.txt", "/outside/marked", "/etc/ppp/ip-up", "/etc/ppp/ip-down"}) {
    EXPECT_TRUE(fs::exists(fs::symlink_status(root_ + kept))) << kept;
  }
  // The odd user name was never carried out as a command, because the file it names does not
  // exist.
  EXPECT_FALSE(fs::exists(root_ + "/pwned"));
}

// A user whose deletion run failed or got no answer keeps the installation
// (the update processor, the message program, the engine and this tool)
// whole: the status says so, the log names the user, and the next run,
// with the run answered, finishes the job.
TEST_F(UninstallerTest, AllKeepsTheInstallationWhileAUserFolderStaysAndTheNextRunFinishes) {
  system_.callerUid = 0;
  FixedDirectory directory({{"alice", root_ + "/home/alice", 1001, 1001, {1001}},
                            {"bob", root_ + "/home/bob", 1002, 1002, {1002}}},
                           "root", root_ + "/root");
  // Both users have a user folder.
  for (const char* user : {"alice", "bob"}) fs::create_directories(root_ + "/home/" + user + "/.quorlix");
  // These are programs the install folder must keep while any user folder remains.
  for (const char* file : {"quorlix-uninstaller", "quorlix-sup-processor", "quorlix-mail",
                           "quorlix-msg.app/Contents/MacOS/quorlix-msg"}) {
    writeFile(paths_.installFolder + "/" + file, "x");
  }
  // alice answers; bob's run gets no answer (255).
  system_.taskStatuses = {0, 255};
  system_.onRun = deletionRun(true);
  // One run fails, so the command ends with 1.
  EXPECT_EQ(desktoptools::uninstallerMain({"all"}, paths_,
                                          services(system_, timeline_, loginItems_, directory, notification_)),
            1);
  EXPECT_FALSE(fs::exists(root_ + "/home/alice/.quorlix"));
  EXPECT_TRUE(fs::exists(root_ + "/home/bob/.quorlix"));
  for (const char* file : {"quorlix-uninstaller", "quorlix-sup-processor", "quorlix-mail",
                           "quorlix-msg.app/Contents/MacOS/quorlix-msg"}) {
    EXPECT_TRUE(fs::exists(paths_.installFolder + "/" + file)) << file;
  }
  const Events events = timeline_.events();
  // The log states why the install folder was kept.
  const std::string kept = paths_.installFolder +
                           " was kept, so that quorlix-uninstaller all can delete the user folders left in place "
                           "when it is run again";
  for (const std::string& line :
       {std::string("quorlix-sup-processor failed with key revokation."),
        "User folders left in place: bob (" + root_ + "/home/bob/.quorlix)", kept}) {
    EXPECT_NE(std::find(events.begin(), events.end(), line), events.end()) << line;
  }
  // The daemons and the rules went all the same.
  EXPECT_TRUE(firewall_.rules.empty());

  // The second run uses a fresh system whose runs all succeed and delete their folders.
  Timeline again;
  FakeSystem system(again);
  system.callerUid = 0;
  system.onRun = deletionRun(true);
  EXPECT_EQ(desktoptools::uninstallerMain({"all"}, paths_, services(system, again, loginItems_, directory, notification_)),
            0);
  const Events second = again.events();
  // Only the remaining folder gets a run; the user whose folder is already gone is skipped.
  EXPECT_EQ(std::count_if(second.begin(), second.end(),
                          [](const std::string& e) { return e.rfind("$ run ", 0) == 0; }),
            1)
      << "only bob's folder was left";
  EXPECT_FALSE(fs::exists(root_ + "/home/bob/.quorlix"));
  // With no user folder left, the install folder itself is removed.
  EXPECT_FALSE(fs::exists(fs::symlink_status(paths_.installFolder)));
}

// Rules that cannot be removed keep the installation (and so this tool) in
// place for another run; an installation folder that is a link goes as a
// link, and the log says where it led.
TEST_F(UninstallerTest, AllKeepsTheInstallationWhileRulesStayAndRemovesALinkAsALink) {
  system_.callerUid = 0;
  // With no users there are no deletion runs, so only the firewall decides whether the
  // installation stays.
  FixedDirectory nobody({}, "root", root_ + "/root");
  writeFile(paths_.installFolder + "/quorlix-uninstaller", "x");
  writeFile(root_ + "/etc/systemd/system/quorlix.service", std::string("# ") + desktoptools::kInstalledMarker);
  // The rules cannot be removed.
  firewall_.hang = true;
  EXPECT_EQ(desktoptools::uninstallerMain({"all"}, paths_,
                                          services(system_, timeline_, loginItems_, nobody, notification_)),
            1);
  EXPECT_TRUE(fs::exists(paths_.installFolder + "/quorlix-uninstaller"));
  // The marked service file still goes; only the install folder is held back.
  EXPECT_FALSE(fs::exists(root_ + "/etc/systemd/system/quorlix.service"));
  Events events = timeline_.events();
  EXPECT_NE(std::find(events.begin(), events.end(),
                      paths_.installFolder + " was kept, so that quorlix-uninstaller all can remove the firewall "
                                             "rules when it is run again"),
            events.end());

  // On the second run the firewall answers, and the install folder is now a link to a folder
  // elsewhere.
  firewall_.hang = false;
  const std::string elsewhere = root_ + "/opt/quorlix-real";
  writeFile(elsewhere + "/quorlix-mail", "keep");
  // The old folder must be gone before a link can take its name.
  fs::remove_all(paths_.installFolder);
  fs::create_directory_symlink(elsewhere, paths_.installFolder);
  Timeline timeline;
  FakeSystem system(timeline);
  system.callerUid = 0;
  EXPECT_EQ(desktoptools::uninstallerMain({"all"}, paths_,
                                          services(system, timeline, loginItems_, nobody, notification_)),
            0);
  // symlink_status would still see a dangling link, so this shows the link itself is gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(paths_.installFolder)));
  EXPECT_TRUE(fs::exists(elsewhere + "/quorlix-mail"));
  events = timeline.events();
  EXPECT_NE(std::find(events.begin(), events.end(),
                      paths_.installFolder + " was a link to " + elsewhere +
                          ": the link was removed, its target was left in place"),
            events.end());
}

// The caller's own deletion run ("current") gets the environment the caller
// started a set-user-id tool with; runs for other users ("all") do not.
TEST_F(UninstallerTest, OnlyTheCallersOwnDeletionRunGetsTheCallersEnvironment) {
  // Variables the caller started with, handed to the uninstaller through callerEnvironment.
  const std::vector<std::string> environment = {"DISPLAY=:1", "XAUTHORITY=/home/alice/.Xauthority"};
  for (const char* word : {"current", "all"}) {
    Timeline timeline;
    FakeSystem system(timeline);
    // uid 0 lets both words pass their checks; the directory's only user is also the current user,
    // so both commands make a run for the same folder.
    system.callerUid = 0;
    fs::create_directories(root_ + "/home/alice/.quorlix");
    FixedDirectory directory({{"alice", root_ + "/home/alice", 1001, 1001, {1001}}}, "alice", root_ + "/home/alice");
    UninstallerServices withCaller = services(system, timeline, loginItems_, directory, notification_);
    withCaller.callerEnvironment = environment;
    // The status is not checked here; only the run's log line matters.
    desktoptools::uninstallerMain({word}, paths_, withCaller);
    const Events events = timeline.events();
    const auto run = std::find_if(events.begin(), events.end(),
                                  [](const std::string& e) { return e.rfind("$ run ", 0) == 0; });
    ASSERT_NE(run, events.end()) << word;
    // The run line lists the environment after " with ", separated by spaces.
    const bool carried = run->find(" with DISPLAY=:1 XAUTHORITY=/home/alice/.Xauthority") != std::string::npos;
    EXPECT_EQ(carried, std::string(word) == "current") << *run;
  }
}

TEST_F(UninstallerTest, DirectoryFailureEndsWithStatusOneBeforeAnythingIsRemoved) {
  // There is one case per directory stage that can fail; the error code passed to failWith
  // reappears verbatim in the line.
  const std::vector<std::pair<directoryservice::Stage, std::string>> cases = {
      {directoryservice::Stage::FindSearchNode, "Finding Authentication Node Failed: -14000"},
      {directoryservice::Stage::NodeName, "Getting Node Name failed: -14000"},
      {directoryservice::Stage::OpenNode, "Opening Node failed: -14000"}};
  writeFile(paths_.installFolder + "/keep", "x");
  for (const auto& [stage, line] : cases) {
    Timeline timeline;
    FakeSystem system(timeline);
    system.callerUid = 0;
    FixedDirectory directory({{"alice", root_ + "/home/alice"}}, "alice", root_ + "/home/alice");
    directory.failWith(stage, -14000);
    EXPECT_EQ(desktoptools::uninstallerMain({"all"}, paths_,
                                            services(system, timeline, loginItems_, directory, notification_)),
              1);
    // The failure line is the last one, so nothing was removed or run.
    EXPECT_EQ(timeline.events(), (Events{"Starting quorlix-uninstaller", "argument added to autorelease", line}));
    EXPECT_TRUE(fs::exists(paths_.installFolder + "/keep"));
  }
}

TEST_F(UninstallerTest, StopRestartsOnlyAfterTheButtonAndNeedsSomeoneToAsk) {
  // The exact alert text: title, message and the single button, separated by bars.
  const std::string alert =
      "$ alert Quorlix Mail | Operation of Quorlix Mail has been temporarily suspended. To continue using "
      "Quorlix Mail click [Restart]. Please refrain from checking emails until Quorlix Mail is restarted! | "
      "Restart";
  // The default caller is in the admin group; the default answer leads to the restart and to the
  // return to the caller's ids.
  EXPECT_EQ(run({"stop"}), 0);
  EXPECT_EQ(timeline_.events(),
            (Events{"Starting quorlix-uninstaller", "argument added to autorelease", "$ become root",
                    "$ service stop", "$ firewall remove all", alert, "$ service start", "$ become 501:20 groups 20 12",
                    "exiting quorlix-uninstaller"}));

  // Any answer but the default ends with 1 right after the alert; the service is not started
  // again, and the log shows no return to the caller's ids.
  for (Response answer : {Response::Other, Response::Failed}) {
    Timeline timeline;
    FakeSystem system(timeline);
    FakeNotification notification(timeline, answer);
    EXPECT_EQ(desktoptools::uninstallerMain({"stop"}, paths_,
                                            services(system, timeline, loginItems_, directory_, notification)),
              1);
    EXPECT_EQ(timeline.events(),
              (Events{"Starting quorlix-uninstaller", "argument added to autorelease", "$ become root",
                      "$ service stop", "$ firewall remove all", alert,
                      "Error: unexpected response flag form user notification"}));
  }

  // Nobody at a terminal: nothing is stopped that nobody could restart.
  Timeline timeline;
  FakeSystem system(timeline);
  FakeNotification notification(timeline, Response::Default);
  // With no terminal, the command refuses before becoming root or stopping anything.
  notification.terminal = false;
  EXPECT_EQ(desktoptools::uninstallerMain({"stop"}, paths_,
                                          services(system, timeline, loginItems_, directory_, notification)),
            1);
  EXPECT_EQ(timeline.events(),
            (Events{"Starting quorlix-uninstaller", "argument added to autorelease",
                    "quorlix-uninstaller stop needs a terminal to ask when to restart Quorlix Mail. Nothing was "
                    "stopped."}));
}

// Set-user-id root, the tool runs with root's rights for anyone: "stop"
// ends every user's protection, so the caller's own real ids decide.
TEST_F(UninstallerTest, StopIsOnlyForRootAndTheAdministratorsGroup) {
  // The refusal names the configured admin group.
  const std::string refusal =
      "quorlix-uninstaller stop stops the protection of every user and may only be run by root or a member of "
      "the group qadmins. Nothing was stopped.";
  struct Case {
    const char* who;
    uid_t uid;
    gid_t gid;
    std::vector<gid_t> groups;
    std::string adminGroup;
    bool admitted;
  };
  // Root is admitted even when the group does not exist. A member counts through the primary gid
  // or through any supplementary group. A group that does not exist admits nobody but root.
  const std::vector<Case> cases = {
      {"root", 0, 0, {0}, "qadmins", true},
      {"root, no such group", 0, 0, {0}, "no-such-group", true},
      {"member by a supplementary group", 501, 20, {20, 12}, "qadmins", true},
      {"member by the primary group", 501, 12, {}, "qadmins", true},
      {"ordinary user", 502, 20, {20, 24}, "qadmins", false},
      {"member, but the group does not exist", 501, 20, {20, 12}, "no-such-group", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.who);
    Timeline timeline;
    FakeSystem system(timeline);
    system.callerUid = c.uid;
    system.callerGid = c.gid;
    system.callerGroupList = c.groups;
    FakeNotification notification(timeline, Response::Default);
    // Reset for each case, because an admitted stop removes all rules.
    firewall_.rules = {rule(1, 6669), rule(1, 6670)};
    // A copy, so the fixture's admin group is unchanged for later cases.
    UninstallerPaths paths = paths_;
    paths.adminGroup = c.adminGroup;
    const int status = desktoptools::uninstallerMain(
        {"stop"}, paths, services(system, timeline, loginItems_, directory_, notification));
    const Events events = timeline.events();
    if (c.admitted) {
      EXPECT_EQ(status, 0);
      EXPECT_NE(std::find(events.begin(), events.end(), "$ service stop"), events.end());
      EXPECT_NE(std::find(events.begin(), events.end(), "$ service start"), events.end());
    } else {
      EXPECT_EQ(status, 1);
      const std::string line = c.adminGroup == "qadmins" ? refusal
                                                         : "quorlix-uninstaller stop stops the protection of every "
                                                           "user and may only be run by root or a member of the "
                                                           "group no-such-group. Nothing was stopped.";
      EXPECT_EQ(events, (Events{"Starting quorlix-uninstaller", "argument added to autorelease", line}));
      // A refused stop leaves both rules.
      EXPECT_EQ(firewall_.rules.size(), 2u);
    }
  }
}

TEST(IsDeletable, NeedsTheEntryAndAWritableFolder) {
  ScratchFolder scratch;
  const std::string root = scratch.path();
  writeFile(root + "/folder/file", "x");
  // A link to a path that does not exist.
  fs::create_symlink(root + "/nowhere", root + "/dangling");
  EXPECT_TRUE(desktoptools::isDeletable(root + "/folder"));
  EXPECT_TRUE(desktoptools::isDeletable(root + "/folder/file"));
  // The link entry itself counts, not its target.
  EXPECT_TRUE(desktoptools::isDeletable(root + "/dangling"));
  EXPECT_FALSE(desktoptools::isDeletable(root + "/missing"));
  // A missing parent folder makes the path not deletable.
  EXPECT_FALSE(desktoptools::isDeletable(root + "/missing/below"));
  // Root ignores ordinary permission bits, so this check runs only for other users.
  if (::geteuid() != 0) {
    // Without write permission on the parent folder, its entries cannot be deleted, although the
    // file itself is writable.
    fs::permissions(root + "/folder", fs::perms::owner_write, fs::perm_options::remove);
    EXPECT_FALSE(desktoptools::isDeletable(root + "/folder/file"));
    // Restored so the scratch folder can be removed.
    fs::permissions(root + "/folder", fs::perms::owner_write, fs::perm_options::add);
  }
}

}  // namespace
