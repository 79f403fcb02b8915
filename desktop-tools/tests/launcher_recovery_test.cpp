// The launcher puts back an installation that an update or restore left
// half done before it starts anything of the product, as its one reading of
// the update's journal at each start shows it, and offers the restore of an
// installation found broken.
#include "launcher_fixture.h"

namespace {

// A test suite of its own: the fixture's class is each file's own.
class LauncherRecoveryTest : public LauncherTest {};

// An update or restore cut short (its journal left, or the processor gone
// with it) is finished before the normal update run and the engine: with a
// journal by the installed processor with "--recover" (it takes the saved
// copy from backup/, which the user cannot even look into), without one by
// the saved copy's rollback; with no processor to do it, or when the
// restore fails, nothing of the product is started.
TEST_F(LauncherRecoveryTest, InterruptedUpdateIsRestoredFirst) {
  const std::string saved = paths_.installFolder + "/backup/client/";
  const std::string journal = paths_.installFolder + "/quorlix-sup.journal";
  const std::string journalText = "quorlix-sup-journal 1\nrestore 000101\nclient 0\nsystem 0\n";
  const std::string found = "interrupted update found, restoring with ";
  struct Case {
    const char* name;
    bool processor;            // quorlix-sup-processor in the installation
    const char* journal;       // text of the journal, or none
    std::vector<const char*> savedVersions;
    int restoreStatus;
    std::string restoredWith;  // empty: no restore run
    std::string word;          // the restore run's option
    std::string announced;     // the log line before it
    std::string lastEvent;
  };
  const Case cases[] = {
      {"journal: the installed processor", true, journalText.c_str(), {"000100", "000101", "000102"}, 0, sup(),
       "--recover", found + sup(), "Quorlix SUP succeeded."},
      {"journal, no saved copy in sight (a user's view of backup/)", true, journalText.c_str(), {}, 0, sup(),
       "--recover", found + sup(), "Quorlix SUP succeeded."},
      {"journal that does not read", true, "garbage", {"000100", "000101"}, 0, sup(), "--recover", found + sup(),
       "Quorlix SUP succeeded."},
      {"journal, processor gone: the copy the journal names", false, journalText.c_str(),
       {"000100", "000101", "000102"}, 0, saved + "000101/quorlix-sup-processor", "--recover",
       found + saved + "000101/quorlix-sup-processor", "quorlix-sup-processor not found"},
      {"processor gone without a journal", false, nullptr, {"000099", "000100", "notes"}, 0,
       saved + "000100/quorlix-sup-processor", "--rollback",
       "quorlix-sup-processor missing, restoring with " + saved + "000100/quorlix-sup-processor",
       "quorlix-sup-processor not found"},
      {"restore fails", true, journalText.c_str(), {"000101"}, 7, sup(), "--recover", found + sup(),
       "quorlix-sup-processor error"},
      {"a recovery's status 4 is no verdict of a whole version", true, journalText.c_str(), {"000101"}, 4, sup(),
       "--recover", found + sup(), "quorlix-sup-processor error"},
      {"journal without any processor", false, journalText.c_str(), {}, 0, "", "", "",
       "quorlix-sup-processor error"},
      {"nothing interrupted", true, nullptr, {"000101"}, 0, "", "", "", "Quorlix SUP succeeded."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(paths_.installFolder + "/backup");
    fs::remove(journal);
    fs::remove(sup());
    if (c.processor) writeFile(sup(), "#!/bin/sh\n");
    if (c.journal) writeFile(journal, c.journal);
    for (const char* v : c.savedVersions) writeFile(saved + v + "/quorlix-sup-processor", "#!/bin/sh\n");
    const std::size_t first = timeline_.events().size();
    system_.taskStatuses = {c.restoredWith.empty() ? 0 : c.restoreStatus};
    system_.forkFails = true;

    launcher().startQuorlixMail();

    const Events all = timeline_.events();
    const Events events(all.begin() + static_cast<std::ptrdiff_t>(first), all.end());
    const std::string restoreRun = "$ run " + c.restoredWith + supRun().substr(6 + sup().size()) + " " + c.word;
    const bool restored = std::find(events.begin(), events.end(), restoreRun) != events.end();
    EXPECT_EQ(!c.restoredWith.empty(), restored) << ::testing::PrintToString(events);
    if (restored) {
      // The restore runs before the normal run and before the engine.
      EXPECT_EQ(events[2], c.announced);
      EXPECT_EQ(events[3], restoreRun);
    }
    const auto last = std::find(events.begin(), events.end(), c.lastEvent);
    EXPECT_NE(last, events.end()) << ::testing::PrintToString(events);
    if (c.lastEvent == "quorlix-sup-processor error") {
      EXPECT_EQ(events.back(), c.lastEvent);
    }
  }
}

// A normal run that finds the installation broken (status 255) has the
// saved processor offer the restore, then runs once more; any other failure,
// or a broken installation without a saved processor, ends the launcher.
TEST_F(LauncherRecoveryTest, BrokenInstallationIsOfferedTheRestoreOnce) {
  const std::string saved = paths_.installFolder + "/backup/client/000101/quorlix-sup-processor";
  const std::string restoreRun = "$ run " + saved + supRun().substr(6 + sup().size()) + " --rollback";
  struct Case {
    const char* name;
    bool savedCopy;
    std::deque<int> statuses;
    Events tail;  // the events after "Starting Quorlix Mail"
  };
  const Case cases[] = {
      {"restored, then the normal run passes", true, {255, 0, 0},
       {supRun(), "Quorlix SUP failed. Status: 255", "installation broken, offering the restore with " + saved,
        restoreRun, supRun(), "Quorlix SUP succeeded."}},
      {"restore declined or failed", true, {255, 1},
       {supRun(), "Quorlix SUP failed. Status: 255", "installation broken, offering the restore with " + saved,
        restoreRun, "Quorlix SUP failed. Status: 255", "quorlix-sup-processor error"}},
      {"no saved processor", false, {255},
       {supRun(), "Quorlix SUP failed. Status: 255", "quorlix-sup-processor error"}},
      {"another failure", true, {3}, {supRun(), "Quorlix SUP failed. Status: 3", "quorlix-sup-processor error"}},
  };
  writeFile(sup(), "#!/bin/sh\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(paths_.installFolder + "/backup");
    if (c.savedCopy) writeFile(saved, "#!/bin/sh\n");
    const std::size_t first = timeline_.events().size();
    system_.taskStatuses = c.statuses;
    system_.forkFails = true;

    launcher().startQuorlixMail();

    const Events all = timeline_.events();
    Events events(all.begin() + static_cast<std::ptrdiff_t>(first) + 2, all.end());
    if (c.tail.back() == "Quorlix SUP succeeded.") events.resize(events.size() - 2);  // the engine's failed start
    EXPECT_EQ(events, c.tail);
  }
}

// A journal marked as finished (its mark holds the same bytes) is no
// interrupted update: no "--recover" runs (it would wait for the
// installation's lock at every login), the normal run does; a mark of
// another journal covers nothing. A recovery that could not finish an
// interrupted update but found the version it started from whole (a
// read-only installation: status 6) has that version started without the
// normal run, which would take the journal for a mixed installation; the
// next cycles of the same launcher start it again without running the
// processor at all, as long as the journal is the file the verdict was
// given for: one written anew (the update tried and cut short again, even
// with the same bytes) is recovered again.
TEST_F(LauncherRecoveryTest, AFinishedJournalOrAWholeOldVersionStartsTheProduct) {
  const std::string journal = paths_.installFolder + "/quorlix-sup.journal";
  const std::string text = "quorlix-sup-journal 1\nrestore 000101\nclient 0\nsystem 0\n";
  const std::string recover = supRun() + " --recover";
  writeFile(sup(), "#!/bin/sh\n");
  writeFile(journal, text);
  // Each case's events, from its own launcher's start.
  const auto run = [&](int status) {
    const std::size_t first = timeline_.events().size();
    system_.taskStatuses = {status};
    launcher().startQuorlixMail();
    const Events all = timeline_.events();
    return Events(all.begin() + static_cast<std::ptrdiff_t>(first), all.end());
  };
  const auto count = [](const Events& events, const std::string& line) {
    return std::count(events.begin(), events.end(), line);
  };

  system_.forkFails = true;
  writeFile(journal + ".finished", text);
  Events events = run(0);
  EXPECT_EQ(count(events, recover), 0) << ::testing::PrintToString(events);
  EXPECT_EQ(count(events, supRun()), 1) << ::testing::PrintToString(events);
  EXPECT_EQ(count(events, mailStart()), 1) << ::testing::PrintToString(events);

  writeFile(journal + ".finished", text + "restore 000100\n");
  events = run(0);
  EXPECT_EQ(count(events, recover), 1) << ::testing::PrintToString(events);

  fs::remove(journal + ".finished");
  system_.forkFails = false;
  int engineRuns = 0;
  system_.onAwait = [&](pid_t child) {
    if (child < 7001 && ++engineRuns == 2) system_.forkFails = true;  // the third start ends the loop
  };
  const std::string verdict =
      "Quorlix SUP could not finish the interrupted update; the version in place is whole. Status: 6";
  const std::string asItIs = "interrupted update not finished; starting the version in place, which is whole";
  events = run(6);
  EXPECT_EQ(count(events, recover), 1) << ::testing::PrintToString(events);
  EXPECT_EQ(count(events, supRun()), 0) << ::testing::PrintToString(events);
  EXPECT_EQ(count(events, mailStart()), 3) << ::testing::PrintToString(events);
  EXPECT_EQ(count(events, verdict), 1);
  EXPECT_EQ(count(events, asItIs), 2);

  system_.forkFails = false;
  engineRuns = 0;
  system_.onAwait = [&](pid_t child) {
    if (child >= 7001) return;
    if (++engineRuns == 1) {
      writeFile(journal + ".new", text);
      fs::rename(journal + ".new", journal);
    }
    if (engineRuns == 2) system_.forkFails = true;
  };
  system_.taskStatuses = {6, 6};
  const std::size_t first = timeline_.events().size();
  launcher().startQuorlixMail();
  const Events all = timeline_.events();
  events = Events(all.begin() + static_cast<std::ptrdiff_t>(first), all.end());
  EXPECT_EQ(count(events, recover), 2) << ::testing::PrintToString(events);
  EXPECT_EQ(count(events, verdict), 2);
  EXPECT_EQ(count(events, asItIs), 1);
}

}  // namespace
