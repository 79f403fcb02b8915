// The file layer against real files in a scratch folder: links planted at
// every component, foreign owners and loose modes, interrupted reads, a
// read-only file system, and a replacement stopped after each of its steps.
#include "platformfiles/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using namespace platformfiles;

namespace {

class ScratchFolder {
 public:
  // mkdtemp creates the folder with mode 0700 and replaces the six X's in place, which is why the
  // pattern is a writable array rather than a literal; the chmod then opens it to 0755.
  ScratchFolder() {
    char pattern[] = "/tmp/qx-files-XXXXXX";
    path_ = ::mkdtemp(pattern);
    ::chmod(path_.c_str(), 0755);
  }
  ~ScratchFolder() {
    // The error_code overload keeps the destructor from throwing when the tree is already partly
    // gone or cannot be removed.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }
  // Joins with a plain slash and no normalising, so "a/b/c" names a nested path and "" yields the
  // folder with a trailing slash.
  std::string operator/(const std::string& relative) const { return path_ + "/" + relative; }

 private:
  std::string path_;
};

// Truncates, so the file holds exactly `text` afterwards; binary mode keeps newlines as given.
void write_text(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// A file that cannot be opened inserts no characters, so the result is an empty string rather than
// an exception.
std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Every name in `folder`, sorted, to show that nothing was left behind.
std::vector<std::string> names_in(const std::string& folder) {
  std::vector<std::string> names;
  // directory_iterator leaves out "." and "..", so an emptied folder gives an empty vector; it
  // throws if the folder itself is missing.
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// O_DIRECTORY makes the open fail on anything but a folder; a failure hands -1 to unique_fd.
unique_fd open_folder(const std::string& path) {
  return unique_fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// a/b/c/file below the scratch folder, and a twin of each component
// outside it that a planted link can lead to.
struct Tree {
  // The two trees have the same shape but different file contents ("inside" and "outside"), so a
  // read shows which side a walk actually reached.
  ScratchFolder root;
  ScratchFolder elsewhere;
  Tree() {
    fs::create_directories(root / "a/b/c");
    write_text(root / "a/b/c/file", "inside");
    fs::create_directories(elsewhere / "a/b/c");
    write_text(elsewhere / "a/b/c/file", "outside");
  }
};

}  // namespace

TEST(OpenBeneath, OpensEachComponentAndTheFileAtTheEnd) {
  Tree tree;
  const unique_fd root = open_folder(tree.root.path());
  open_result file = open_beneath(root.get(), "a/b/c/file", {open_rules::file});
  ASSERT_TRUE(file) << file.failure.describe();
  std::string content;
  ASSERT_TRUE(read_all(file.fd.get(), content));
  EXPECT_EQ(content, "inside");

  // With no rules given, a folder is opened: fstatat of "c" relative to the result only succeeds
  // if it is the descriptor of a/b.
  const open_result folder = open_beneath(root.get(), "a/b");
  ASSERT_TRUE(folder);
  struct stat st {};
  ASSERT_EQ(::fstatat(folder.fd.get(), "c", &st, 0), 0);

  // "" is the folder itself, opened afresh.
  const open_result self = open_beneath(root.get(), "");
  ASSERT_TRUE(self);
  // A new descriptor, not the one passed in, so the caller may close either independently.
  EXPECT_NE(self.fd.get(), root.get());
  EXPECT_EQ(::fstatat(self.fd.get(), "a", &st, 0), 0);
}

TEST(OpenBeneath, ALinkPlantedAtAnyComponentIsRefusedNeverFollowed) {
  const struct {
    const char* planted;  // the component replaced by a link to its twin outside
    const char* failing;  // the name the failure gives
  } cases[] = {{"a", "a"}, {"a/b", "a/b"}, {"a/b/c", "a/b/c"}, {"a/b/c/file", "a/b/c/file"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.planted);
    Tree tree;
    // The real component is removed with everything below it, and the link then takes its place
    // pointing at the same path under `elsewhere`.
    fs::remove_all(tree.root / c.planted);
    fs::create_symlink(tree.elsewhere / c.planted, tree.root / c.planted);
    const unique_fd root = open_folder(tree.root.path());
    for (const open_rules::kind_t kind : {open_rules::file, open_rules::folder}) {
      const std::string target = kind == open_rules::file ? "a/b/c/file" : "a/b/c";
      // A link at the file itself is not on the way to a/b/c, so the folder request would succeed
      // and is skipped.
      if (kind == open_rules::folder && std::string(c.planted) == "a/b/c/file") continue;
      const open_result opened = open_beneath(root.get(), target, {kind});
      EXPECT_FALSE(opened);
      EXPECT_EQ(opened.failure.step, file_failure::open);
      // The kernel names a link at the end ELOOP and, asked for a folder,
      // may name it ENOTDIR: either way it was not followed.
      EXPECT_TRUE(opened.failure.error == ELOOP || opened.failure.error == ENOTDIR) << opened.failure.describe();
      // The failure names the path only up to the planted component; for example, planting at
      // "a/b" while opening "a/b/c/file" reports "a/b", not the full target.
      EXPECT_EQ(opened.failure.name, c.failing);
    }
  }
}

TEST(OpenBeneath, SomethingElseWhereAFolderOrFileBelongsIsRefused) {
  Tree tree;
  const unique_fd root = open_folder(tree.root.path());
  // A file on the way.
  fs::remove_all(tree.root / "a/b/c");
  write_text(tree.root / "a/b/c", "not a folder");
  open_result opened = open_beneath(root.get(), "a/b/c/file", {open_rules::file});
  EXPECT_EQ(opened.failure.step, file_failure::open);
  EXPECT_EQ(opened.failure.error, ENOTDIR);
  EXPECT_EQ(opened.failure.name, "a/b/c");

  // A folder asked for as a file, and a file as a folder.
  opened = open_beneath(root.get(), "a/b", {open_rules::file});
  EXPECT_EQ(opened.failure.step, file_failure::kind);
  EXPECT_EQ(opened.failure.name, "a/b");
  opened = open_beneath(root.get(), "a/b/c", {open_rules::folder});
  EXPECT_EQ(opened.failure.step, file_failure::open);
  EXPECT_EQ(opened.failure.error, ENOTDIR);

  // A FIFO where the file belongs: refused at once, the open never waits
  // for a writer.
  ASSERT_EQ(::mkfifo((tree.root / "a/b/fifo").c_str(), 0600), 0);
  opened = open_beneath(root.get(), "a/b/fifo", {open_rules::file});
  EXPECT_EQ(opened.failure.step, file_failure::kind);
  EXPECT_FALSE(opened);
}

TEST(OpenBeneath, NamesThatLeaveTheFolderOrHaveEmptyPartsAreRefused) {
  Tree tree;
  const unique_fd root = open_folder(tree.root.path());
  // "a/b/.." stays inside the folder yet is refused all the same, so any ".." component is
  // rejected, not only one that climbs out; "a//b" and "a/" have an empty part, and "/" and "/etc"
  // are absolute.
  for (const char* name : {"..", "../x", "a/../..", "a/b/..", "/etc", "a//b", "a/", "/"}) {
    SCOPED_TRACE(name);
    const open_result opened = open_beneath(root.get(), name);
    EXPECT_FALSE(opened);
    EXPECT_EQ(opened.failure.step, file_failure::bad_name);
    EXPECT_EQ(opened.failure.describe(), "'" + std::string(name) + "' is not a name below the folder");
  }
}

TEST(OpenBeneath, OwnerAndModeRulesHoldForEveryComponentOpened) {
  Tree tree;
  const unique_fd root = open_folder(tree.root.path());
  const uid_t me = ::geteuid();
  const gid_t my_group = ::getegid();
  // Owner must be the effective uid, the write-permission check is on, and no group is trusted to
  // write.
  open_rules mine{open_rules::file, me, true, {}};
  ASSERT_TRUE(open_beneath(root.get(), "a/b/c/file", mine));

  // Someone else's is refused, naming who owns it.
  open_rules others = mine;
  others.owner = me + 1;
  open_result opened = open_beneath(root.get(), "a/b/c/file", others);
  EXPECT_EQ(opened.failure.step, file_failure::owner);
  // The owner is checked from the first component on, so the walk stops at "a" before ever
  // reaching the file; found_owner reports the actual owner.
  EXPECT_EQ(opened.failure.name, "a");
  EXPECT_EQ(opened.failure.found_owner, me);

  // Each case sets one component's mode; group_trusted adds the caller's group to group_may_write.
  const struct {
    const char* component;
    mode_t mode;
    bool group_trusted;
    bool refused;
  } modes[] = {
      {"a/b", 0775, false, true},           {"a/b", 0775, true, false},
      {"a/b", 0757, true, true},            {"a/b/c/file", 0664, false, true},
      {"a/b/c/file", 0646, true, true},     {"a/b/c/file", 0644, false, false},
      {"a/b/c", 01777, true, true},
  };
  for (const auto& m : modes) {
    SCOPED_TRACE(std::string(m.component) + " " + std::to_string(m.mode));
    ASSERT_EQ(::chmod((tree.root / m.component).c_str(), m.mode), 0);
    open_rules rules = mine;
    if (m.group_trusted) rules.group_may_write = {my_group};
    opened = open_beneath(root.get(), "a/b/c/file", rules);
    EXPECT_EQ(opened.failure.step, m.refused ? file_failure::writable : file_failure::none);
    if (m.refused) {
      EXPECT_EQ(opened.failure.name, m.component);
      // found_mode carries the special bits too: 01777 is reported as 01777, not 0777.
      EXPECT_EQ(opened.failure.found_mode, m.mode);
    }
    // Without the rule the mode does not matter.
    EXPECT_TRUE(open_beneath(root.get(), "a/b/c/file", {open_rules::file}));
    ::chmod((tree.root / m.component).c_str(), std::string(m.component) == "a/b/c/file" ? 0644 : 0755);
  }

  // Handing a folder to another uid needs root; the rest of the test is skipped otherwise.
  if (me != 0) return;
  // A component handed to another user on the way.
  ASSERT_EQ(::chown((tree.root / "a/b/c").c_str(), 65534, 65534), 0);
  opened = open_beneath(root.get(), "a/b/c/file", mine);
  EXPECT_EQ(opened.failure.step, file_failure::owner);
  // "a" and "a/b" still belong to the caller, so the first component that fails is a/b/c, and that
  // is the one named.
  EXPECT_EQ(opened.failure.name, "a/b/c");
  EXPECT_EQ(opened.failure.found_owner, 65534u);
  EXPECT_EQ(opened.failure.describe(), "'a/b/c' does not belong to the user it must (owner 65534)");
}

TEST(OpenPath, FollowsLinksToTheStartButChecksWhatItOpened) {
  Tree tree;
  fs::create_symlink(tree.root / "a", tree.root / "to-a");
  EXPECT_TRUE(open_path(tree.root / "to-a"));
  // false refuses a link at the last component, while a link earlier in the path (to-a/b below) is
  // still followed.
  const open_result link_at_end = open_path(tree.root / "to-a", {}, false);
  EXPECT_EQ(link_at_end.failure.step, file_failure::open);
  EXPECT_TRUE(link_at_end.failure.error == ELOOP || link_at_end.failure.error == ENOTDIR);
  EXPECT_TRUE(open_path(tree.root / "to-a/b", {}, false));
  // The default rules ask for a folder, so a regular file fails at the open with ENOTDIR.
  EXPECT_EQ(open_path(tree.root / "a/b/c/file").failure.error, ENOTDIR);
  EXPECT_EQ(open_path(tree.root / "a/b", {open_rules::file}).failure.step, file_failure::kind);
  EXPECT_TRUE(open_path(tree.root / "a/b/c/file", {open_rules::file}));
  const open_result missing = open_path(tree.root / "none");
  EXPECT_EQ(missing.failure.step, file_failure::open);
  EXPECT_EQ(missing.failure.error, ENOENT);
  EXPECT_EQ(missing.failure.describe(), "opening '" + (tree.root / "none") + "' failed: " + std::strerror(ENOENT));
  // A fresh, non-const result, since `missing` is const and take_or_throw needs one it may take
  // from.
  open_result missing_again = open_path(tree.root / "none");
  EXPECT_THROW(missing_again.take_or_throw(), file_error);
}

TEST(ReplaceFile, PutsTheWholeContentInPlaceWithItsModeWhateverTheUmaskAndLeavesNothingElse) {
  ScratchFolder dir;
  write_text(dir / "settings", "old");
  const unique_fd folder = open_folder(dir.path());
  // The old umask is saved here and put back after the three replacements.
  const mode_t saved = ::umask(0077);
  replace_options shared;
  shared.mode = 0644;
  // Under umask 0077 the explicit 0644 still arrives whole, so the mode is set explicitly rather
  // than passed through the umask.
  ASSERT_FALSE(replace_file(folder.get(), "settings", "new content", shared).failed());
  ::umask(0);
  ASSERT_FALSE(replace_file(folder.get(), "private", "secret").failed());
  replace_options ordinary;
  // With no mode, the new file's permissions come from the umask: 0666 & ~0027 gives the 0640
  // checked below.
  ordinary.mode.reset();
  ::umask(0027);
  ASSERT_FALSE(replace_file(folder.get(), "ordinary", "", ordinary).failed());
  ::umask(saved);

  EXPECT_EQ(read_text(dir / "settings"), "new content");
  EXPECT_EQ(fs::status(dir / "settings").permissions(), static_cast<fs::perms>(0644));
  EXPECT_EQ(fs::status(dir / "private").permissions(), static_cast<fs::perms>(0600));
  EXPECT_EQ(fs::status(dir / "ordinary").permissions(), static_cast<fs::perms>(0640));
  EXPECT_EQ(fs::file_size(dir / "ordinary"), 0u);
  // Only the three targets remain: every temporary was renamed or removed.
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"ordinary", "private", "settings"}));
}

TEST(ReplaceFile, ATemporaryInAFolderOfItsOwnNeverShowsBesideTheFile) {
  ScratchFolder dir;
  fs::create_directory(dir / "work");
  const unique_fd folder = open_folder(dir.path());
  const unique_fd work = open_folder(dir / "work");
  replace_options options;
  options.temporary_folder = work.get();
  options.temporary = "journal.part";
  std::vector<std::string> during;
  // At the synced step the temporary is complete but not yet renamed, so this snapshot shows where
  // it lives during the write.
  options.seen = [&](replace_step step, const std::string&) {
    if (step == replace_step::synced) during = names_in(dir / "work");
  };
  ASSERT_FALSE(replace_file(folder.get(), "journal", "entries", options).failed());
  EXPECT_EQ(during, std::vector<std::string>{"journal.part"});
  EXPECT_EQ(read_text(dir / "journal"), "entries");
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"journal", "work"}));
  EXPECT_TRUE(names_in(dir / "work").empty());
}

TEST(ReplaceFile, ALinkAtTheNameOrTheTemporaryIsReplacedItsTargetUntouched) {
  ScratchFolder dir;
  ScratchFolder outside;
  write_text(outside / "target", "theirs");
  fs::create_symlink(outside / "target", dir / "settings");
  // Both the target name and the fixed temporary name are links to the same file outside, so a
  // write through either link would overwrite "theirs".
  fs::create_symlink(outside / "target", dir / ".settings.part");
  const unique_fd folder = open_folder(dir.path());
  replace_options options;
  options.temporary = ".settings.part";
  ASSERT_FALSE(replace_file(folder.get(), "settings", "ours", options).failed());
  EXPECT_EQ(read_text(outside / "target"), "theirs");
  EXPECT_FALSE(fs::is_symlink(dir / "settings"));
  EXPECT_EQ(read_text(dir / "settings"), "ours");
  // The stale link at the temporary name is gone as well, not only the one at the target.
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"settings"});
}

TEST(ReplaceFile, AFailedStepLeavesTheOldEntryAndNoTemporary) {
  ScratchFolder dir;
  const unique_fd folder = open_folder(dir.path());
  // A folder in the file's place: the rename cannot go over it.
  fs::create_directory(dir / "settings");
  // Creating and writing succeed; only the rename fails, so the step is place and the temporary
  // must still be cleaned up.
  file_failure failure = replace_file(folder.get(), "settings", "new");
  EXPECT_EQ(failure.step, file_failure::place);
  EXPECT_EQ(failure.error, EISDIR);
  EXPECT_TRUE(fs::is_directory(dir / "settings"));
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"settings"});

  // Only where nothing is: an entry, even a link leading nowhere, stays.
  replace_options keep;
  keep.keep_existing = true;
  // A dangling link still counts as an existing entry for keep_existing, even though nothing
  // exists at its target.
  fs::create_symlink(dir / "nowhere", dir / "copy");
  failure = replace_file(folder.get(), "copy", "new", keep);
  EXPECT_EQ(failure.step, file_failure::place);
  EXPECT_EQ(failure.error, EEXIST);
  EXPECT_TRUE(fs::is_symlink(dir / "copy"));
  fs::remove(dir / "copy");
  ASSERT_FALSE(replace_file(folder.get(), "copy", "new", keep).failed());
  EXPECT_EQ(read_text(dir / "copy"), "new");
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"copy", "settings"}));

  // A fixed temporary that cannot be cleared away (a folder stands there).
  replace_options fixed;
  fixed.temporary = "busy";
  fs::create_directories(dir / "busy/inside");
  // The temporary is removed before creation; a non-empty folder cannot be removed that way, so
  // the create step fails and the target is never made.
  failure = replace_file(folder.get(), "other", "new", fixed);
  EXPECT_EQ(failure.step, file_failure::create);
  EXPECT_FALSE(fs::exists(dir / "other"));

  // The name must be exactly one component: empty, ".", ".." and anything containing a slash are
  // refused before any disk call.
  for (const char* name : {"", ".", "..", "a/b"})
    EXPECT_EQ(replace_file(folder.get(), name, "x").step, file_failure::bad_name) << name;

  // A source that cannot be read (a folder) is told apart from a failed write.
  write_text(dir / "kept", "old");
  // Reading the folder's own descriptor as a source gives EISDIR, reported as a read failure; the
  // old content and the set of names are unchanged.
  failure = replace_file_from(folder.get(), "kept", folder.get());
  EXPECT_EQ(failure.step, file_failure::read);
  EXPECT_EQ(failure.error, EISDIR);
  EXPECT_EQ(read_text(dir / "kept"), "old");
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"busy", "copy", "kept", "settings"}));
}

TEST(ReplaceFile, StoppedAfterEachStepTheNameHoldsTheOldOrTheWholeNewFile) {
  const struct {
    replace_step stop;
    const char* left;
  } cases[] = {{replace_step::created, "old"},
               {replace_step::written, "old"},
               {replace_step::synced, "old"},
               {replace_step::placed, "new"},
               {replace_step::folder_synced, "new"}};
  for (const auto& c : cases) {
    for (const bool keep_existing : {false, true}) {
      // Distinct trace key for each case: the step number times 10 plus 0 or 1 for keep_existing.
      SCOPED_TRACE(static_cast<int>(c.stop) * 10 + keep_existing);
      ScratchFolder dir;
      if (!keep_existing) write_text(dir / "settings", "old");
      const unique_fd folder = open_folder(dir.path());
      std::vector<replace_step> steps;
      replace_options options;
      options.keep_existing = keep_existing;
      options.seen = [&](replace_step step, const std::string& name) {
        steps.push_back(step);
        // rfind(x, 0) == 0 is a prefix test: before placing, the announced name is the temporary,
        // which starts with ".settings."; from placed on it is the target.
        EXPECT_EQ(name.rfind(step >= replace_step::placed ? "settings" : ".settings.", 0), 0u) << name;
        if (step == c.stop) throw std::runtime_error("stopped");
      };
      // An exception thrown by the callback propagates out of replace_file rather than being
      // turned into a file_failure, and the cleanup still runs on the way out.
      EXPECT_THROW((void)replace_file(folder.get(), "settings", "new", options), std::runtime_error);
      EXPECT_EQ(steps.back(), c.stop);
      // Exactly the stop's position in the enumeration plus one steps were seen, so no step before
      // it was skipped.
      EXPECT_EQ(steps.size(), static_cast<std::size_t>(c.stop) + 1);
      const bool placed = c.stop >= replace_step::placed;
      // With keep_existing there was no old file, and before the rename the temporary has already
      // been removed, so the folder is empty.
      if (keep_existing && !placed) {
        EXPECT_TRUE(names_in(dir.path()).empty());
      } else {
        EXPECT_EQ(read_text(dir / "settings"), c.left);
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"settings"});
      }
    }
  }
}

TEST(ReplaceFile, EachDiskCallIsAnnouncedBeforeItAndAStopThereLeavesTheOldFile) {
  using call = replace_call;
  // Two folders to sync before the rename: one call each.
  const std::vector<call> full = {call::remove_stale, call::create,     call::write,
                                  call::owner,        call::mode,       call::sync,
                                  call::close,        call::sync_first, call::sync_first,
                                  call::place,        call::sync_folder};
  // The index of place in `full`: a stop value of 10 lets calls 0 to 9 run, including the rename,
  // which is why "new" is expected for stop > 9.
  const std::size_t place = 9;
  // Stopping at each call in turn, and once never (the whole run).
  for (std::size_t stop = 0; stop <= full.size(); ++stop) {
    SCOPED_TRACE(stop);
    ScratchFolder dir;
    fs::create_directory(dir / "work");
    write_text(dir / "journal", "old");
    // A temporary left behind by an interrupted run, which remove_stale has to clear first.
    write_text(dir / "work/journal.part", "left by a cut");
    const unique_fd folder = open_folder(dir.path());
    const unique_fd work = open_folder(dir / "work");
    std::vector<call> calls;
    std::vector<replace_step> steps;
    replace_options options;
    options.temporary_folder = work.get();
    options.temporary = "journal.part";
    // The caller's own uid, so the owner call succeeds without root.
    options.owner = ::geteuid();
    options.mode = 0644;
    options.sync_first = {work.get(), folder.get()};
    options.seen = [&](replace_step step, const std::string&) { steps.push_back(step); };
    options.before = [&](call c, const std::string& name) {
      EXPECT_EQ(name, c >= call::sync_first ? "journal" : "journal.part");
      // The throw comes before the push, so `calls` holds only the calls that were allowed to
      // proceed.
      if (calls.size() == stop) throw std::runtime_error("stopped");
      calls.push_back(c);
    };
    if (stop == full.size()) {
      ASSERT_FALSE(replace_file(folder.get(), "journal", "new", options).failed());
      EXPECT_EQ(steps, (std::vector<replace_step>{replace_step::created, replace_step::written,
                                                  replace_step::synced, replace_step::first_synced,
                                                  replace_step::placed, replace_step::folder_synced}));
    } else {
      EXPECT_THROW((void)replace_file(folder.get(), "journal", "new", options), std::runtime_error);
    }
    EXPECT_EQ(calls, std::vector<call>(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(stop)));
    EXPECT_EQ(read_text(dir / "journal"), stop > place ? "new" : "old");
    // A stop before the stale temporary's removal leaves it; a later one
    // removes the new temporary too.
    EXPECT_EQ(names_in(dir / "work"),
              stop == 0 ? std::vector<std::string>{"journal.part"} : std::vector<std::string>{});
  }
}

TEST(ReplaceFile, FoldersLeftToTheCallerAreNotSyncedAndNothingElseIsAnnounced) {
  ScratchFolder dir;
  const unique_fd folder = open_folder(dir.path());
  std::vector<replace_call> calls;
  std::vector<replace_step> steps;
  replace_options options;
  options.sync_folders = false;
  options.mode.reset();
  options.before = [&](replace_call c, const std::string&) { calls.push_back(c); };
  options.seen = [&](replace_step step, const std::string&) { steps.push_back(step); };
  ASSERT_FALSE(replace_file(folder.get(), "settings", "new", options).failed());
  EXPECT_EQ(read_text(dir / "settings"), "new");
  // With folder syncing off, no mode and no owner, this run announces no remove_stale, owner,
  // mode, sync_first or sync_folder call.
  EXPECT_EQ(calls, (std::vector<replace_call>{replace_call::create, replace_call::write, replace_call::sync,
                                              replace_call::close, replace_call::place}));
  EXPECT_EQ(steps, (std::vector<replace_step>{replace_step::created, replace_step::written,
                                              replace_step::synced, replace_step::placed}));
}

TEST(ReplaceFile, ManyWritersAtOnceEachLeaveAWholeFileAndNoTemporary) {
  ScratchFolder dir;
  const unique_fd folder = open_folder(dir.path());
  // The two contents have different lengths, so a torn or mixed result cannot equal either one.
  const std::string a(100000, 'a');
  const std::string b(50000, 'b');
  std::atomic<int> failures{0};
  const auto writer = [&](const std::string& content) {
    for (int i = 0; i < 40; ++i)
      if (replace_file(folder.get(), "shared", content).failed()) ++failures;
  };
  // Both threads replace the same name 40 times each, at the same time and through the same folder
  // descriptor.
  std::thread first(writer, a);
  std::thread second(writer, b);
  first.join();
  second.join();
  EXPECT_EQ(failures.load(), 0);
  const std::string left = read_text(dir / "shared");
  EXPECT_TRUE(left == a || left == b);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"shared"});
}

namespace {

// Does nothing, but replacing the default action, which would end the process, lets SIGALRM
// interrupt system calls instead.
void on_alarm(int) {}

// A timer that interrupts this process every 200 microseconds, its handler
// installed without SA_RESTART, so that slow calls fail with EINTR.
class Interrupter {
 public:
  Interrupter() {
    // sa_flags stays zero: without SA_RESTART, an interrupted slow call returns EINTR.
    struct sigaction action {};
    action.sa_handler = on_alarm;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGALRM, &action, &old_);
    // Both the first expiry and the interval are 200 microseconds.
    itimerval every{{0, 200}, {0, 200}};
    ::setitimer(ITIMER_REAL, &every, nullptr);
  }
  // The timer is stopped before the old handler is restored, so no alarm can arrive under the
  // default action, which would end the process.
  ~Interrupter() {
    itimerval off{};
    ::setitimer(ITIMER_REAL, &off, nullptr);
    ::sigaction(SIGALRM, &old_, nullptr);
  }

 private:
  struct sigaction old_ {};
};

}  // namespace

TEST(ReplaceFile, ASourceReadInInterruptedPiecesArrivesWhole) {
  ScratchFolder dir;
  const unique_fd folder = open_folder(dir.path());
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  unique_fd reading(pipe_fds[0]);
  unique_fd writing(pipe_fds[1]);
  std::string expected;
  for (int i = 0; i < 2000; ++i) expected += "line " + std::to_string(i) + "\n";
  // The writer runs with the timer's signal blocked, so every interruption
  // lands on the reader, waiting in read().
  sigset_t alarm;
  sigemptyset(&alarm);
  sigaddset(&alarm, SIGALRM);
  sigset_t previous;
  // Threads inherit the signal mask of the thread that creates them, so the mask is set before the
  // feeder is created and put back right after.
  pthread_sigmask(SIG_BLOCK, &alarm, &previous);
  std::thread feeder([&] {
    // 512-byte pieces, 300 microseconds apart: the reader runs out of data and waits in read()
    // longer than the timer's 200-microsecond period.
    for (std::size_t at = 0; at < expected.size(); at += 512) {
      const std::string piece = expected.substr(at, 512);
      ASSERT_TRUE(write_all(writing.get(), piece.data(), piece.size()));
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    // Closing the write end gives the reader end-of-file, which is the only thing that ends
    // replace_file_from here.
    writing.reset();
  });
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  file_failure failure;
  {
    // Scoped so that the timer is off before the join and the checks.
    Interrupter interrupter;
    failure = replace_file_from(folder.get(), "copy", reading.get());
  }
  feeder.join();
  ASSERT_FALSE(failure.failed()) << failure.describe();
  EXPECT_EQ(read_text(dir / "copy"), expected);
}

TEST(Sync, WhatHoldsNoDataCountsAsSyncedAndAClosedDescriptorFails) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  const unique_fd reading(pipe_fds[0]);
  const unique_fd writing(pipe_fds[1]);
  // fsync on a pipe answers EINVAL: nothing there for a power cut to take.
  EXPECT_FALSE(sync(reading.get(), "pipe").failed());
  const file_failure closed = sync(-1, "gone");
  EXPECT_EQ(closed.step, file_failure::sync);
  EXPECT_EQ(closed.error, EBADF);
  EXPECT_EQ(closed.describe(), std::string("syncing 'gone' failed: ") + std::strerror(EBADF));
  ScratchFolder dir;
  const unique_fd folder = open_folder(dir.path());
  // Succeeds given only the descriptor of a folder on that file system.
  EXPECT_FALSE(sync_file_system(folder.get(), dir.path()).failed());
}

TEST(ReplacePath, ReplacesBesideTheFileAndNamesThePathInAFailure) {
  ScratchFolder dir;
  ASSERT_FALSE(replace_path(dir / "settings", "one").failed());
  EXPECT_EQ(read_text(dir / "settings"), "one");
  file_failure failure = replace_path(dir / "missing/settings", "one");
  EXPECT_EQ(failure.step, file_failure::open);
  // A missing parent folder fails when it is opened, and the failure names that parent's full
  // path, not the file's.
  EXPECT_EQ(failure.name, dir / "missing");
  fs::create_directory(dir / "folder");
  failure = replace_path(dir / "folder", "one");
  EXPECT_EQ(failure.step, file_failure::place);
  EXPECT_EQ(failure.name, dir / "folder");
  EXPECT_THROW(throw_if_failed(failure), file_error);
  // A default-constructed file_failure is not a failure, so nothing is thrown.
  EXPECT_NO_THROW(throw_if_failed({}));
}

TEST(ReplaceFile, OnAReadOnlyFileSystemNothingIsCreated) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a read-only file system";
  ScratchFolder dir;
  write_text(dir / "settings", "old");
  // The mount lives in a child's own mount namespace and goes with it.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Making every mount private first keeps the bind mount below from propagating out of the
    // child's namespace.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      _exit(10);
    // A folder is bound onto itself so that it becomes a mount of its own, which is what lets the
    // next call remount it read-only.
    if (::mount(dir.path().c_str(), dir.path().c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        ::mount(nullptr, dir.path().c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0)
      _exit(11);
    const unique_fd folder = open_folder(dir.path());
    const file_failure failure = replace_file(folder.get(), "settings", "new");
    // With a fixed temporary name there is nothing to remove (unlink answers
    // EROFS all the same): the creation is what fails.
    replace_options fixed;
    fixed.temporary = "settings.part";
    // Records the last call announced, which must be create: removing the stale temporary is not
    // treated as the failure.
    replace_call last = replace_call::remove_stale;
    fixed.before = [&](replace_call call, const std::string&) { last = call; };
    const file_failure fixed_failure = replace_file(folder.get(), "settings", "new", fixed);
    // _exit skips the destructors of the child's copies, above all the ScratchFolder, which would
    // otherwise delete the folder the parent still checks.
    _exit(failure.step == file_failure::create && failure.error == EROFS &&
                  fixed_failure.step == file_failure::create && fixed_failure.error == EROFS &&
                  last == replace_call::create
              ? 0
              : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // Exit codes 10 and 11 come only from failed setup in the child, which means skipping rather
  // than failing.
  if (WEXITSTATUS(status) >= 10) GTEST_SKIP() << "no mount namespace here (step " << WEXITSTATUS(status) << ")";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(read_text(dir / "settings"), "old");
}

TEST(ReplaceFile, TheNewFileTakesTheGivenOwnerBeforeItsMode) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
  ScratchFolder dir;
  const unique_fd folder = open_folder(dir.path());
  replace_options options;
  options.owner = 65534;
  options.group = 65534;
  // 02755 has group execute, so the set-group-id bit would not survive a chown made after the
  // mode.
  options.mode = 02755;  // a set-id bit the change of owner would clear
  ASSERT_FALSE(replace_file(folder.get(), "program", "x", options).failed());
  struct stat st {};
  ASSERT_EQ(::stat((dir / "program").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
  EXPECT_EQ(st.st_mode & 07777, 02755u);
}

TEST(ReadAll, StopsOneBytePastTheLimit) {
  const struct {
    std::size_t size, limit, kept;
  } cases[] = {{0, 0, 0}, {10, 10, 10}, {11, 10, 11}, {200000, 10, 11}, {200000, static_cast<std::size_t>(-1), 200000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    ScratchFolder dir;
    write_text(dir / "f", std::string(c.size, 'x'));
    const unique_fd in(::open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC));
    // "stale" is discarded rather than appended to: the {0, 0, 0} case ends with size 0.
    std::string content = "stale";
    // Going over the limit still returns true; a caller tells by content.size() > limit that the
    // file was too big.
    ASSERT_TRUE(read_all(in.get(), content, c.limit));
    EXPECT_EQ(content.size(), c.kept);
  }
}
