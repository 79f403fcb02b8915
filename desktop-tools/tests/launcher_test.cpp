// The launcher prepares the user folder from templates, keeps the update
// processor and the engine cycling, and kills only a running engine on quit.
#include "launcher_fixture.h"

namespace {

TEST_F(LauncherTest, FirstStartCreatesTheUserFolderCopiesTemplatesAndAddsTheLoginItem) {
  EXPECT_EQ(launcher().checkUserDefaults(), kReady);

  EXPECT_EQ(timeline_.events(),
            (Events{"checking user defaults in " + userFolder(), "checking ~/.quorlix", "~/.quorlix not found",
                    "~/.quorlix created", "checking quorlix.conf", "quorlix.conf not found",
                    "quorlix.conf created", "checking quorlix-gui.conf", "quorlix-gui.conf not found",
                    "Checking AUTHkey.db", "AUTHkey.db not found", "AUTHkey.db created",
                    "Checking quorlix-account.defaults", "quorlix-account.defaults not found",
                    "quorlix-account.defaults created", "quorlix-launcher not found in StartupItems",
                    "Adding " + desktoptools::installedLauncher(paths_.installFolder) + " to StartupItems"}));
  for (const char* name : kTemplates) {
    EXPECT_EQ(readFile(fs::path(userFolder()) / name), std::string("template ") + name);
  }
  ASSERT_TRUE(loginItems_.stored().has_value());
  EXPECT_EQ(loginItems_.stored()->size(), 1u);
}

TEST_F(LauncherTest, LaterStartCopiesNothingAndRemovesOnlyAStaleSettingsFile) {
  launcher().checkUserDefaults();
  writeFile(fs::path(userFolder()) / "quorlix.conf", "edited by the user");
  // Cut short: a file the configuration program cannot read any more.
  writeFile(fs::path(userFolder()) / "quorlix-gui.conf", std::string("\0\0\0\1\0\0\0\x09local", 13));
  const auto before = timeline_.events().size();

  EXPECT_EQ(launcher().checkUserDefaults(), kReady);
  const Events events = timeline_.events();
  EXPECT_EQ(Events(events.begin() + static_cast<long>(before), events.end()),
            (Events{"checking user defaults in " + userFolder(), "checking ~/.quorlix", "~/.quorlix found",
                    "checking quorlix.conf", "quorlix.conf found", "checking quorlix-gui.conf",
                    "deprecated quorlix-gui.conf found", "deprecated quorlix-gui.conf removed",
                    "Checking AUTHkey.db", "AUTHkey.db found", "Checking quorlix-account.defaults",
                    "quorlix-account.defaults found", "quorlix-launcher found in StartupItems",
                    "quorlix-launcher not added to StartupItems"}));
  EXPECT_EQ(readFile(fs::path(userFolder()) / "quorlix.conf"), "edited by the user");
  EXPECT_FALSE(fs::exists(fs::path(userFolder()) / "quorlix-gui.conf"));
  EXPECT_EQ(loginItems_.stored()->size(), 1u);
}

// The settings file the configuration program writes now: mode, host, port,
// plugins, language, show-revoked, import path, export path.
std::string guiSettings(std::int32_t mode, const std::string& host, std::int32_t showRevoked) {
  std::string bytes;
  const auto int32 = [&](std::int32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) bytes += static_cast<char>((static_cast<std::uint32_t>(value) >> shift) & 0xff);
  };
  const auto text = [&](const std::string& t) {
    int32(static_cast<std::int32_t>(t.size()));
    bytes += t;
  };
  int32(mode);
  text(host);
  int32(6669);
  text("");
  text("");
  int32(showRevoked);
  text("/home/u/import.pem");
  text("");
  return bytes;
}

TEST_F(LauncherTest, LiveSettingsOfTheConfigurationProgramSurviveEveryStart) {
  launcher().checkUserDefaults();
  const std::string live = guiSettings(0, "127.0.0.1", 1);
  writeFile(fs::path(userFolder()) / "quorlix-gui.conf", live);
  launcher().checkUserDefaults();
  launcher().checkUserDefaults();
  EXPECT_EQ(readFile(fs::path(userFolder()) / "quorlix-gui.conf"), live);
  const Events events = timeline_.events();
  EXPECT_EQ(std::count(events.begin(), events.end(), "quorlix-gui.conf found"), 2);

  // What tells a stale file from a live one.
  const std::vector<std::pair<std::string, bool>> cases = {
      {guiSettings(1, "", 0), true},
      {guiSettings(2, "localhost", 0), false},           // no such mode
      {guiSettings(1, "localhost", 7), false},           // show-revoked is a flag
      {guiSettings(1, "localhost", 0) + "x", false},     // bytes after the last field
      {guiSettings(1, "localhost", 0).substr(0, 30), false},
      {"", false},
      {std::string("\0\0\0\1\xff\xff\xff\xff", 8), false},  // negative length
  };
  for (const auto& [bytes, current] : cases) {
    EXPECT_EQ(desktoptools::isCurrentGuiSettings(bytes), current) << bytes.size();
  }
}

// A ~/.quorlix that is no folder of the user's (a file; a link to a folder
// of someone else's, such as /tmp or /etc) is refused with its reason:
// nothing is written into it, nothing is removed from it, and neither the
// update processor nor the engine is started, since both would write there.
TEST_F(LauncherTest, AUserFolderThatIsNotTheUsersIsRefusedAndNothingStarts) {
  const std::string outside = scratch_.path() + "/outside";
  fs::create_directories(outside);
  writeFile(outside + "/quorlix-gui.conf", "stale");
  const bool root = ::geteuid() == 0;
  // Root may give the folder away; anyone else links to one of root's.
  if (root) {
    ASSERT_EQ(::chown(outside.c_str(), 65534, 65534), 0);
  }
  const std::string foreign = root ? outside : "/etc";
  writeFile(sup(), "#!/bin/sh\n");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"file", userFolder() + ": Not a directory"},
      {"link", userFolder() + " belongs to another user (uid " + (root ? "65534" : "0") + ")"}};
  for (const auto& [kind, reason] : cases) {
    SCOPED_TRACE(kind);
    std::error_code ignored;
    fs::remove_all(userFolder(), ignored);
    if (kind == "file") {
      writeFile(userFolder(), "not a folder");
    } else {
      fs::create_directory_symlink(foreign, userFolder());
    }
    Timeline timeline;
    FakeSystem system(timeline);
    QuorlixLauncher subject(paths_, system, timeline, loginItems_);
    appframe::Application application;
    EXPECT_EQ(application.run(subject), 1);
    const Events events = timeline.events();
    EXPECT_EQ(Events(events.end() - 2, events.end()),
              (Events{"~/.quorlix cannot be used: " + reason,
                      "Error: quorlix-launcher starts nothing without a usable ~/.quorlix"}));
    for (const auto& event : events) EXPECT_NE(event.rfind("$ ", 0), 0u) << event;
  }
  EXPECT_EQ(readFile(outside + "/quorlix-gui.conf"), "stale");
  EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
}

// The lock is outside the user folder: it holds when ~/.quorlix is refused
// and when something that cannot be locked stands under the lock's old name
// in it.
TEST_F(LauncherTest, OneLauncherPerUserHoldsWhateverStandsAtTheUserFolder) {
  const std::vector<std::function<void()>> scenes = {
      [&] { writeFile(userFolder(), "not a folder"); },
      [&] { fs::create_directories(userFolder() + "/quorlix-launcher.lock"); },
  };
  for (std::size_t scene = 0; scene < scenes.size(); ++scene) {
    SCOPED_TRACE(scene);
    std::error_code ignored;
    fs::remove_all(userFolder(), ignored);
    scenes[scene]();
    QuorlixLauncher first = launcher();
    first.checkUserDefaults();
    QuorlixLauncher second = launcher();
    EXPECT_EQ(second.checkUserDefaults(), QuorlixLauncher::Preparation::alreadyRunning);
  }
}

// The lock folder must be the user's own and closed to others.
TEST_F(LauncherTest, ALockFolderOthersMayWriteIsNotUsed) {
  ::chmod(paths_.lockFolder.c_str(), 0777);
  EXPECT_EQ(launcher().checkUserDefaults(), kReady);
  const Events events = timeline_.events();
  EXPECT_NE(std::find(events.begin(), events.end(),
                      "Cannot lock quorlix-launcher.lock (" + paths_.lockFolder +
                          " may be written by other users): a second quorlix-launcher of this user would not be "
                          "noticed"),
            events.end());
  EXPECT_FALSE(fs::exists(paths_.lockFolder + "/quorlix-launcher.lock"));
}

mode_t modeOf(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

// The user folder is 0700 and every copied file 0600 and the user's own,
// whatever the umask leaves and whatever mode the templates have.
TEST_F(LauncherTest, UserFolderAndItsFilesArePrivateWhateverTheUmaskAndTemplates) {
  for (const char* name : kTemplates) {
    ::chmod((paths_.installFolder + "/user_default/" + name).c_str(), 0755);
  }
  for (const mode_t mask : {022, 0, 077, 0777}) {
    SCOPED_TRACE(mask);
    fs::remove_all(userFolder());
    const mode_t saved = ::umask(mask);
    const auto prepared = launcher().checkUserDefaults();
    ::umask(saved);
    EXPECT_EQ(prepared, kReady);
    EXPECT_EQ(modeOf(userFolder()), 0700u);
    for (const char* name : kTemplates) {
      const std::string file = userFolder() + "/" + name;
      EXPECT_EQ(modeOf(file), 0600u) << name;
      EXPECT_EQ(readFile(file), std::string("template ") + name);
    }
    // Nothing of the copies' temporary names is left.
    EXPECT_EQ(std::distance(fs::directory_iterator(userFolder()), fs::directory_iterator()), 3);
  }
}

// Left open by an older launcher: the folder and the key database are
// closed to others at start, and say so; other files keep their modes.
TEST_F(LauncherTest, AnOpenUserFolderAndKeyDatabaseAreTightenedAtStart) {
  fs::create_directories(userFolder());
  ::chmod(userFolder().c_str(), 0755);
  for (const char* name : kTemplates) {
    writeFile(fs::path(userFolder()) / name, "old");
    ::chmod((userFolder() + "/" + name).c_str(), 0644);
  }
  EXPECT_EQ(launcher().checkUserDefaults(), kReady);
  EXPECT_EQ(modeOf(userFolder()), 0700u);
  EXPECT_EQ(modeOf(userFolder() + "/AUTHkey.db"), 0600u);
  EXPECT_EQ(modeOf(userFolder() + "/quorlix.conf"), 0644u);
  const Events events = timeline_.events();
  for (const std::string line : {"~/.quorlix was open to other users (mode 0755): now 0700",
                                 "AUTHkey.db was open to other users (mode 0644): now 0600"}) {
    EXPECT_NE(std::find(events.begin(), events.end(), line), events.end()) << line;
  }
}

// A link where a copy goes is never followed and never replaced: a link
// that leads nowhere under the template's own name fails the copy, and what
// stands under a copy's temporary name is removed as itself.
TEST_F(LauncherTest, ATemplateCopyNeverFollowsOrReplacesALink) {
  fs::create_directories(userFolder());
  const std::string victim = scratch_.path() + "/victim";
  const std::string bystander = scratch_.path() + "/bystander";
  writeFile(bystander, "keep");
  fs::create_symlink(victim, userFolder() + "/AUTHkey.db");
  fs::create_symlink(bystander, userFolder() + "/.quorlix.conf.launcher-part");

  EXPECT_EQ(launcher().checkUserDefaults(), kReady);
  EXPECT_FALSE(fs::exists(fs::symlink_status(victim)));
  EXPECT_TRUE(fs::is_symlink(userFolder() + "/AUTHkey.db"));
  EXPECT_EQ(fs::read_symlink(userFolder() + "/AUTHkey.db"), victim);
  EXPECT_EQ(readFile(bystander), "keep");
  EXPECT_EQ(readFile(userFolder() + "/quorlix.conf"), "template quorlix.conf");
  const Events events = timeline_.events();
  const auto error = std::find(events.begin(), events.end(), "Error copying AUTHkey.db");
  ASSERT_NE(error, events.end());
  EXPECT_EQ(*(error + 1), "AUTHkey.db: File exists");
}

// One launcher per user: a second one for the same user folder ends with
// status 0 before it does anything, and the first keeps running.
TEST_F(LauncherTest, ASecondLauncherOfTheSameUserEndsAtOnceWithStatusZero) {
  {
    QuorlixLauncher first = launcher();
    ASSERT_EQ(first.checkUserDefaults(), kReady);
    const std::size_t before = timeline_.events().size();
    QuorlixLauncher second = launcher();
    appframe::Application application;
    // Awaited with a deadline of its own: a second launcher that does not
    // notice the first runs on, and the test says so at once.
    std::promise<int> ended;
    std::future<int> status = ended.get_future();
    std::thread running([&] { ended.set_value(application.run(second)); });
    const bool endedInTime = status.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    if (!endedInTime) application.stop(1);
    running.join();
    ASSERT_TRUE(endedInTime) << "the second launcher of the same user did not end: it runs beside the first";
    EXPECT_EQ(status.get(), 0);
    const Events all = timeline_.events();
    EXPECT_EQ(Events(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()),
              (Events{"checking user defaults in " + userFolder(), "checking ~/.quorlix", "~/.quorlix found",
                      "quorlix-launcher already runs for this user (" + paths_.lockFolder +
                          "/quorlix-launcher.lock is locked): this one ends"}));
  }
  // The lock goes with its launcher.
  EXPECT_EQ(launcher().checkUserDefaults(), kReady);
}

// The settings file is never waited on or read without bound: whatever is
// not a regular file of at most 64 KiB (a FIFO, a link to /dev/zero or to
// a good file, a folder, a huge file) is not of the current format and is
// removed as itself.
TEST_F(LauncherTest, ASettingsFileThatIsNoSmallRegularFileIsRemovedUnread) {
  const std::string settings = userFolder() + "/quorlix-gui.conf";
  const std::string good = scratch_.path() + "/good.conf";
  writeFile(good, guiSettings(0, "127.0.0.1", 1));
  ASSERT_TRUE(desktoptools::isCurrentGuiSettings(readFile(good)));
  struct Case {
    const char* name;
    std::function<void()> plant;
    const char* why;  // the line before "deprecated ... found"
  };
  const Case cases[] = {
      {"FIFO", [&] { ::mkfifo(settings.c_str(), 0600); }, "quorlix-gui.conf is not a regular file"},
      {"link to /dev/zero", [&] { fs::create_symlink("/dev/zero", settings); },
       "quorlix-gui.conf is not a regular file"},
      {"link to a good file", [&] { fs::create_symlink(good, settings); }, "quorlix-gui.conf is not a regular file"},
      {"folder", [&] { fs::create_directories(settings + "/below"); }, "quorlix-gui.conf is not a regular file"},
      {"huge file", [&] { writeFile(settings, std::string(desktoptools::kMaxGuiSettingsSize + 1, 'x')); },
       "quorlix-gui.conf is larger than 65536 bytes"},
  };
  fs::create_directories(userFolder());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.plant();
    const std::size_t before = timeline_.events().size();
    EXPECT_EQ(launcher().checkUserDefaults(), kReady);
    EXPECT_FALSE(fs::exists(fs::symlink_status(settings)));
    const Events all = timeline_.events();
    const Events events(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    const auto line = std::find(events.begin(), events.end(), c.why);
    ASSERT_NE(line, events.end());
    EXPECT_EQ(*(line + 1), "deprecated quorlix-gui.conf found");
    EXPECT_EQ(*(line + 2), "deprecated quorlix-gui.conf removed");
  }
  EXPECT_TRUE(desktoptools::isCurrentGuiSettings(readFile(good)));
}

TEST_F(LauncherTest, MissingTemplateIsLoggedAndTheNextFileHandled) {
  fs::remove(fs::path(paths_.installFolder) / "user_default" / "AUTHkey.db");
  EXPECT_EQ(launcher().checkUserDefaults(), kReady);
  const Events events = timeline_.events();
  const auto error = std::find(events.begin(), events.end(), "Error copying AUTHkey.db");
  ASSERT_NE(error, events.end());
  EXPECT_NE((error + 1)->find("/user_default/AUTHkey.db: No such file or directory"), std::string::npos);
  EXPECT_EQ(*(error + 2), "Checking quorlix-account.defaults");
  EXPECT_TRUE(fs::exists(fs::path(userFolder()) / "quorlix-account.defaults"));
}

TEST_F(LauncherTest, UncreatableUserFolderEndsWithStatusOneBeforeAnyWork) {
  paths_.homeFolder = scratch_.path() + "/no/such/home";
  QuorlixLauncher subject = launcher();
  appframe::Application application;
  EXPECT_EQ(application.run(subject), 1);
  EXPECT_EQ(timeline_.events().back(), "Error creating ~/.quorlix");
  for (const auto& event : timeline_.events()) EXPECT_NE(event.rfind("$ ", 0), 0u) << event;
  EXPECT_FALSE(loginItems_.stored().has_value());
}

TEST_F(LauncherTest, EachCycleRunsTheUpdateProcessorBeforeTheEngine) {
  writeFile(sup(), "#!/bin/sh\n");
  system_.taskStatuses = {0, 0, 3};
  // The first engine exits with status 1, the second is killed.
  system_.onAwait = [&](pid_t child) {
    if (child == 4242) system_.engineWaitStatus = SIGKILL;
  };
  EXPECT_EQ(launcher().startQuorlixMail(), 1);

  const Events cycle = {"$ chdir " + paths_.installFolder, "Starting Quorlix Mail", supRun(),
                        "Quorlix SUP succeeded.", mailStart(), "$ await 4242", "$ reap 4242",
                        "quorlix-mail ended with status 1", "restarting quorlix-mail in 3 seconds",
                        "$ sleep 3"};
  Events expected = cycle;
  expected.insert(expected.end(), cycle.begin(), cycle.end());
  // Only the first run of this start may try an update that fails.
  expected[12] = supRun(true);
  expected[15] = "$ await 4243";
  expected[16] = "$ reap 4243";
  expected[17] = "quorlix-mail was killed by signal 9";
  expected.insert(expected.end(), {"$ chdir " + paths_.installFolder, "Starting Quorlix Mail", supRun(true),
                                   "Quorlix SUP failed. Status: 3", "quorlix-sup-processor error"});
  EXPECT_EQ(timeline_.events(), expected);
}

// Started by an apply or restore run ("-registry"), the launcher has had
// this start's attempt at an update before its first run: every run of the
// update processor says so.
TEST_F(LauncherTest, ALauncherStartedByAnUpdateTriesNoFailedUpdateAgain) {
  writeFile(sup(), "#!/bin/sh\n");
  system_.taskStatuses = {4, 3};
  QuorlixLauncher subject = launcher();
  subject.attemptMadeBefore();
  EXPECT_EQ(subject.startQuorlixMail(), 1);
  const Events events = timeline_.events();
  EXPECT_EQ(std::count(events.begin(), events.end(), supRun(true)), 2);
  EXPECT_EQ(std::count(events.begin(), events.end(), supRun()), 0);
}

// An update the processor did not install (status 4) is no success, and no
// reason to keep the installed version from starting.
TEST_F(LauncherTest, AnUpdateNotInstalledIsNoSuccessAndTheEngineStillStarts) {
  writeFile(sup(), "#!/bin/sh\n");
  system_.taskStatuses = {4, 3};
  EXPECT_EQ(launcher().startQuorlixMail(), 1);
  const Events events = timeline_.events();
  EXPECT_EQ(std::find(events.begin(), events.end(), "Quorlix SUP succeeded."), events.end());
  const auto notInstalled = std::find(events.begin(), events.end(), "Quorlix SUP did not install the update. Status: 4");
  ASSERT_NE(notInstalled, events.end());
  EXPECT_EQ(*(notInstalled + 1), mailStart());
}

TEST_F(LauncherTest, MissingUpdateProcessorIsNoErrorAndAFailedForkEndsTheLoop) {
  system_.forkFails = true;
  EXPECT_EQ(launcher().startQuorlixMail(), 1);
  EXPECT_EQ(timeline_.events(),
            (Events{"$ chdir " + paths_.installFolder, "Starting Quorlix Mail", "quorlix-sup-processor not found",
                    mailStart(),
                    "Cannot start '" + paths_.installFolder + "/quorlix-mail': Resource temporarily unavailable"}));
}

// An update processor that is there but cannot run says why.
TEST_F(LauncherTest, AnUpdateProcessorThatCannotStartIsAFailureWithItsReason) {
  writeFile(sup(), "");
  system_.taskStatuses = {-1};
  EXPECT_EQ(launcher().startQuorlixMail(), 1);
  EXPECT_EQ(timeline_.events(),
            (Events{"$ chdir " + paths_.installFolder, "Starting Quorlix Mail", supRun(),
                    "Cannot start '" + sup() + "': executing the program failed", "Quorlix SUP failed. Status: -1",
                    "quorlix-sup-processor error"}));
}

// The usual 3 seconds after every end, until the engine has ended within
// 10 seconds of its start five times in a row: then the pause doubles up to
// five minutes, each longer pause told once, and from there a thousand
// attempts more (each with its update processor run, which does not install
// an update) add no line to the log. One run that lasts brings the usual
// pause and the lines back. An engine that cannot be started at all counts
// as one that ended at once; a new way of ending is always told.
TEST_F(LauncherTest, AnEngineThatKeepsEndingAtOnceIsRestartedLessOftenAndQuietly) {
  writeFile(sup(), "#!/bin/sh\n");
  std::vector<unsigned> pauses;
  std::vector<std::size_t> linesAt;  // the log's lines at each pause
  system_.taskStatuses = {4};
  system_.onSleep = [&] {
    pauses.push_back(static_cast<unsigned>(std::stoul(timeline_.last().substr(8))));
    linesAt.push_back(timeline_.logLines());
    system_.taskStatuses = {4};
    if (pauses.size() == 1000) system_.engineRunTime = std::chrono::seconds(30);
    if (pauses.size() == 1001) {
      system_.engineRunTime = std::chrono::seconds(0);
      system_.engineCannotRun = true;
    }
    if (pauses.size() == 1500) system_.engineWaitStatus = SIGSEGV;
    if (pauses.size() == 1501) system_.engineCannotRun = false;
    if (pauses.size() == 2000) system_.forkFails = true;
  };
  EXPECT_EQ(launcher().startQuorlixMail(), 1);

  ASSERT_EQ(pauses.size(), 2000u);
  const std::vector<unsigned> backOff = {3, 3, 3, 3, 6, 12, 24, 48, 96, 192, 300};
  EXPECT_EQ(std::vector<unsigned>(pauses.begin(), pauses.begin() + 11), backOff);
  EXPECT_EQ(std::count(pauses.begin() + 11, pauses.begin() + 1000, 300u), 989);
  EXPECT_EQ(pauses[1000], 3u);
  EXPECT_EQ(std::vector<unsigned>(pauses.begin() + 1001, pauses.begin() + 1012), backOff);
  EXPECT_EQ(std::count(pauses.begin() + 1012, pauses.end(), 300u), 988);

  // Quiet at the longest pause: not a line from the 12th attempt to the
  // 1000th, nor between the two changes of the second run of failures.
  EXPECT_EQ(linesAt[11], linesAt[999]);
  EXPECT_EQ(linesAt[1012], linesAt[1499]);
  EXPECT_EQ(linesAt[1501], linesAt[1999]);
  EXPECT_LT(timeline_.logLines(), 150u);

  const Events events = timeline_.events();
  const auto count = [&](const std::string& line) { return std::count(events.begin(), events.end(), line); };
  // Every attempt still ran the update processor first.
  EXPECT_EQ(count(supRun()), 1);
  EXPECT_EQ(count(supRun(true)), 2000);
  EXPECT_EQ(count("quorlix-mail ended within 10 seconds of its start 5 times in a row: waiting longer before "
                  "the next start"),
            2);
  EXPECT_EQ(count("restarting quorlix-mail in 300 seconds"), 2);
  EXPECT_EQ(count("quorlix-mail keeps ending at once: trying again every 300 seconds, logging only what changes"), 2);
  // Told while not quiet (eleven attempts), then once for the change to a
  // killed engine and once for the change back.
  EXPECT_EQ(count("quorlix-mail could not be started"), 11);
  EXPECT_EQ(count("quorlix-mail was killed by signal 11"), 1);
  EXPECT_EQ(count("quorlix-mail ended with status 1"), 12);
  EXPECT_EQ(events.back(), "Cannot start '" + mail() + "': Resource temporarily unavailable");
}

// No engine installed (the desktop side's package alone): the update
// processor runs once, one line says what is missing, and then nothing is
// started and nothing written, however long it takes, until the engine is
// there: then the cycle starts again, the update processor first.
TEST_F(LauncherTest, WithoutAnInstalledEngineNothingRunsUntilItIsInstalled) {
  writeFile(sup(), "#!/bin/sh\n");
  fs::remove(mail());
  std::size_t sleeps = 0;
  system_.onSleep = [&] {
    if (++sleeps == 10000) writeFile(mail(), "#!/bin/sh\n");
  };
  // The processor's run after the engine's first end fails: the loop ends.
  system_.onAwait = [&](pid_t child) {
    if (child == 4242) system_.taskStatuses = {3};
  };
  EXPECT_EQ(launcher().startQuorlixMail(), 1);

  const std::string chdir = "$ chdir " + paths_.installFolder;
  Events expected = {chdir, "Starting Quorlix Mail", supRun(), "Quorlix SUP succeeded.",
                     "quorlix-mail not found: waiting for it to be installed"};
  expected.insert(expected.end(), 10000, "$ sleep 3");
  expected.insert(expected.end(),
                  {"quorlix-mail found", chdir, "Starting Quorlix Mail", supRun(true), "Quorlix SUP succeeded.",
                   mailStart(), "$ await 4242", "$ reap 4242", "quorlix-mail ended with status 1",
                   "restarting quorlix-mail in 3 seconds", "$ sleep 3", chdir, "Starting Quorlix Mail", supRun(true),
                   "Quorlix SUP failed. Status: 3", "quorlix-sup-processor error"});
  EXPECT_EQ(timeline_.events(), expected);
}

TEST_F(LauncherTest, QuitKillsOnlyARunningEngineAndEndsTheLauncherWithoutOne) {
  {
    // Before the first start: pid 0 must never be signalled, nothing keeps
    // the launcher, and nothing is started after.
    QuorlixLauncher early = launcher();
    EXPECT_TRUE(early.applicationShouldTerminate({}));
    EXPECT_EQ(early.startQuorlixMail(), 0);
    for (const auto& event : timeline_.events()) EXPECT_NE(event.rfind("$ start", 0), 0u) << event;
  }

  QuorlixLauncher subject = launcher();
  std::vector<bool> answers;
  system_.onAwait = [&](pid_t child) {
    if (child != 4242) return;
    system_.killResult = -1;  // first the kill fails, then it works
    answers.push_back(subject.applicationShouldTerminate({}));
    system_.killResult = 0;
    answers.push_back(subject.applicationShouldTerminate({}));
  };
  // After the engine has been reaped its pid may be reused: no kill then.
  system_.onSleep = [&] { answers.push_back(subject.applicationShouldTerminate({})); };
  writeFile(sup(), "");
  EXPECT_EQ(subject.startQuorlixMail(), 0);

  EXPECT_EQ(answers, (std::vector<bool>{false, true, true}));
  Events kills;
  for (const auto& event : timeline_.events()) {
    if (event.find("Kill") != std::string::npos || event.rfind("$ kill", 0) == 0) kills.push_back(event);
  }
  EXPECT_EQ(kills, (Events{"$ kill 4242 9",
                           "Kill of quorlix-mail (pid: 4242) returned with -1... canceling termination",
                           "$ kill 4242 9",
                           "Kill of quorlix-mail (pid: 4242) returned with 0... terminating now"}));
  const Events all = timeline_.events();
  EXPECT_EQ(std::count(all.begin(), all.end(), "quorlix-mail not running... terminating now"), 2);
  // Granted once, the quit lets nothing start again.
  EXPECT_EQ(std::count(all.begin(), all.end(), mailStart()), 1);
}

// A quit while the update processor runs ends that run first: SIGTERM, and
// SIGKILL when it is still there after the grace time; no engine starts
// after. The processor's end is a stand-in that waits for the signal.
TEST_F(LauncherTest, QuitDuringAnUpdateProcessorRunEndsItFirst) {
  writeFile(sup(), "");
  struct Case {
    const char* name;
    int endsOn;  // the signal that ends the run; 0: none does
    Events lines;
    pid_t sender = 0;  // who sent the quit request
  };
  const std::string processor = "quorlix-sup-processor (pid: 7001)";
  const Case cases[] = {
      // The processor stops the launcher to hand over to its apply run: it
      // must be left to do so.
      {"sent by the processor itself", 0,
       {processor + " asked the launcher to end for its update: leaving it running... terminating now"},
       7001},
      {"sent by someone else", SIGTERM,
       {processor + " is running: stopping it before terminating", "$ kill 7001 15",
        "quorlix-sup-processor stopped... terminating now"},
       4711},
      {"ends on SIGTERM", SIGTERM,
       {processor + " is running: stopping it before terminating", "$ kill 7001 15",
        "quorlix-sup-processor stopped... terminating now"}},
      {"ignores SIGTERM", SIGKILL,
       {processor + " is running: stopping it before terminating", "$ kill 7001 15",
        processor + " did not end after SIGTERM: killing it", "$ kill 7001 9",
        "quorlix-sup-processor stopped... terminating now"}},
      {"cannot be stopped", 0,
       {processor + " is running: stopping it before terminating", "$ kill 7001 15",
        processor + " did not end after SIGTERM: killing it", "$ kill 7001 9",
        processor + " could not be stopped... terminating now"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Timeline timeline;
    FakeSystem system(timeline);
    LauncherTimes times;
    times.processorGrace = std::chrono::milliseconds(100);
    QuorlixLauncher subject(paths_, system, timeline, loginItems_, times);
    std::mutex mutex;
    std::condition_variable changed;
    bool running = false;
    bool ended = false;
    system.onAwait = [&](pid_t) {
      std::unique_lock<std::mutex> lock(mutex);
      running = true;
      changed.notify_all();
      changed.wait(lock, [&] { return ended; });
    };
    system.onSignal = [&](pid_t, int signal) {
      std::lock_guard<std::mutex> lock(mutex);
      if (signal == c.endsOn) ended = true;
      changed.notify_all();
    };
    int status = -1;
    std::thread worker([&] { status = subject.startQuorlixMail(); });
    {
      std::unique_lock<std::mutex> lock(mutex);
      changed.wait(lock, [&] { return running; });
    }
    EXPECT_TRUE(subject.applicationShouldTerminate(appframe::QuitRequest{SIGTERM, c.sender}));
    {
      std::lock_guard<std::mutex> lock(mutex);
      ended = true;
      changed.notify_all();
    }
    worker.join();
    EXPECT_EQ(status, 0);
    Events lines;
    for (const auto& event : timeline.events()) {
      if (event.rfind("$ kill", 0) == 0 || event.find("(pid: 7001)") != std::string::npos ||
          event.find("terminating") != std::string::npos)
        lines.push_back(event);
      EXPECT_NE(event.rfind("$ start", 0), 0u) << event;
    }
    EXPECT_EQ(lines, c.lines);
  }
}

TEST_F(LauncherTest, FailingUpdateProcessorStopsTheApplicationWithStatusOne) {
  writeFile(sup(), "");
  system_.taskStatuses = {1};
  QuorlixLauncher subject = launcher();
  appframe::Application application;
  EXPECT_EQ(application.run(subject), 1);
  EXPECT_EQ(timeline_.events().back(), "quorlix-sup-processor error");
}

}  // namespace
