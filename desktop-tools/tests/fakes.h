// Recording stand-ins for the tools' seams. Everything the tools log or ask
// of the system lands in one timeline, so tests can check the order of both.
#pragma once

#include <desktoptools/product_service.h>
#include <desktoptools/system.h>
#include <platformfirewall/firewall.h>
#include <platformlog/log.h>
#include <usernotification/user_notification.h>

#include <unistd.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace desktoptools::testing {

// One ordered record shared by the log and the fakes, guarded by a mutex so lines added from
// several threads still append one at a time; entries starting with "$ " are system events, and
// anything else counts as a logged line.
class Timeline : public platformlog::Log {
 public:
  void write(const std::string& text) override { add(text); }
  void add(const std::string& event) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(event);
    // Prefix test: "$ run ls" is an event and not counted, while "engine started" adds one to the
    // log line count.
    if (event.rfind("$ ", 0) != 0) ++logLines_;
  }
  std::vector<std::string> events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  std::string last() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // An empty string when nothing has been recorded yet.
    return events_.empty() ? std::string() : events_.back();
  }
  // The lines logged so far, without the system's events.
  std::size_t logLines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return logLines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
  std::size_t logLines_ = 0;
};

// Joins with single spaces and no leading space: {"a", "b"} gives "a b", and an empty list gives
// "".
inline std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& word : words) out += (out.empty() ? "" : " ") + word;
  return out;
}

// System events are written with a "$ " in front of them. The engine
// (a child whose program is quorlix-mail) shows as "$ start", "$ await" and
// "$ reap"; any other child as one "$ run" line, like runAndWait.
class FakeSystem : public System {
 public:
  explicit FakeSystem(Timeline& timeline) : timeline_(timeline) {}

  // Records the call, then takes the next queued status and hands it to onRun before returning it
  // unshifted; a negative status also fills `why` when the caller asked for it.
  int runAndWait(const std::string& program, const std::vector<std::string>& arguments,
                 const ChildOptions& options, std::string* why) override {
    timeline_.add("$ run " + program + " " + joined(arguments) + describe(options));
    const int status = nextTaskStatus();
    if (onRun) onRun(arguments, status);
    if (status < 0 && why != nullptr) *why = cannotStart(program);
    return status;
  }
  pid_t startChild(const std::string& program, const std::vector<std::string>& argv, const ChildOptions& options,
                   StartError& error) override {
    // A child counts as the engine when its program path ends in the 12 characters "quorlix-mail",
    // as in "/opt/quorlix-mail"; shorter paths never match.
    const bool engine = program.size() >= 12 && program.compare(program.size() - 12, 12, "quorlix-mail") == 0;
    if (engine) {
      timeline_.add("$ start " + program + " [" + joined(argv) + "]");
    } else {
      // argv[0] is dropped so the line reads like runAndWait's, which gets its arguments without
      // the program; argv must hold at least one element.
      timeline_.add("$ run " + program + " " + joined(std::vector<std::string>(argv.begin() + 1, argv.end())) +
                    describe(options));
    }
    // Only the engine can fail this way, and its "$ start" line is already recorded.
    if (forkFails && engine) {
      error.noProcess = true;
      error.why = "Cannot start '" + program + "': Resource temporarily unavailable";
      return -1;
    }
    // Only non-engine children consume taskStatuses; an engine starts with 0 unless
    // engineCannotRun is set.
    const int status = engine ? (engineCannotRun ? -1 : 0) : nextTaskStatus();
    if (status < 0) {
      error.why = cannotStart(program);
      return -1;
    }
    const pid_t pid = engine ? nextPid++ : nextTaskPid++;
    // A task's exit status is shifted into the form waitpid reports, so exit 3 is stored as 768;
    // an engine gets engineWaitStatus as it stands.
    children_[pid] = {engine, engine ? engineWaitStatus : status << 8};
    return pid;
  }
  // operator[] gives an unknown pid a default non-engine entry, so such a call only runs onAwait.
  // onAwait runs before the clock moves by engineRunTime, so it still sees the earlier time.
  void awaitExit(pid_t child) override {
    if (children_[child].engine) timeline_.add("$ await " + std::to_string(child));
    if (onAwait) onAwait(child);
    if (children_[child].engine) clock += engineRunTime;
  }
  int reap(pid_t child) override {
    // Copied before erasing; a pid never started yields wait status 0.
    const Child ended = children_[child];
    children_.erase(child);
    if (ended.engine) timeline_.add("$ reap " + std::to_string(child));
    return ended.waitStatus;
  }
  int signalProcess(pid_t process, int signal) override {
    timeline_.add("$ kill " + std::to_string(process) + " " + std::to_string(signal));
    if (onSignal) onSignal(process, signal);
    return killResult;
  }
  SignalCount signalByName(const std::string& name, int signal, std::optional<uid_t> owner) override {
    // Without an owner the line reads "of every user".
    timeline_.add("$ signal " + name + " " + std::to_string(signal) + " of " +
                  (owner ? "uid " + std::to_string(*owner) : std::string("every user")));
    // When countByName is unset, the answer is a value-initialised SignalCount.
    return countByName ? countByName(name, signal) : SignalCount{};
  }
  void sleepSeconds(unsigned seconds) override {
    timeline_.add("$ sleep " + std::to_string(seconds));
    // The clock moves before onSleep runs, so the callback sees the time after the sleep.
    clock += std::chrono::seconds(seconds);
    if (onSleep) onSleep();
  }
  // The fake time is the steady clock's epoch plus the seconds in `clock`.
  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::time_point(clock); }
  bool changeDirectory(const std::string& folder) override {
    timeline_.add("$ chdir " + folder);
    return true;
  }
  uid_t realUserId() override { return callerUid; }
  gid_t realGroupId() override { return callerGid; }
  std::vector<gid_t> callerGroups() override { return callerGroupList; }
  bool hasRootRights() override { return rootRights; }
  void becomeRoot() override {
    timeline_.add("$ become root");
    // The attempt is recorded before the throw, so a refusal still shows in the timeline.
    if (!rootRefusal.empty()) throw PrivilegeError(rootRefusal);
  }
  void becomeUser(const Credentials& ids) override { timeline_.add("$ become " + idsOf(ids)); }
  bool runAsUser(const Credentials& ids, const std::function<bool()>& work) override {
    timeline_.add("$ as " + idsOf(ids));
    // The work runs inline with no change of ids; its result is returned as is.
    return work();
  }

  static std::string idsOf(const Credentials& ids) {
    std::string text = std::to_string(ids.uid) + ":" + std::to_string(ids.gid) + " groups";
    for (gid_t group : ids.groups) text += " " + std::to_string(group);
    return text;
  }

  // Consumed front first by nextTaskStatus; -1 makes runAndWait and startChild report that the
  // program cannot start.
  std::deque<int> taskStatuses;  // exit statuses of the other children, then 0; -1: cannot start
  bool forkFails = false;        // no process can be made for the engine
  bool engineCannotRun = false;  // the engine's program cannot be started
  pid_t nextPid = 4242;      // the engine's
  pid_t nextTaskPid = 7001;  // the other children's
  // A wait status rather than an exit status; reap returns it as it stands.
  int engineWaitStatus = 256;
  std::chrono::seconds engineRunTime{0};  // how long each engine runs
  // Advanced by sleepSeconds and by each engine's awaitExit; now() reads it.
  std::chrono::seconds clock{0};
  int killResult = 0;
  uid_t callerUid = 501;
  gid_t callerGid = 20;
  std::vector<gid_t> callerGroupList = {20, 12};
  bool rootRights = true;
  std::string rootRefusal;  // becomeRoot raises this text when set
  std::function<void(pid_t)> onAwait;
  // Called with each runAndWait's arguments and the status it answers.
  std::function<void(const std::vector<std::string>&, int)> onRun;
  std::function<void(pid_t, int)> onSignal;
  // What a stop-by-name finds and reaches (signal 0 asks whether any runs);
  // unset: nothing.
  std::function<SignalCount(const std::string&, int)> countByName;
  std::function<void()> onSleep;

 private:
  struct Child {
    bool engine = false;
    int waitStatus = 0;
  };
  // An empty queue means every further child exits with 0.
  int nextTaskStatus() {
    if (taskStatuses.empty()) return 0;
    const int status = taskStatuses.front();
    taskStatuses.pop_front();
    return status;
  }
  static std::string cannotStart(const std::string& program) {
    return "Cannot start '" + program + "': executing the program failed";
  }
  static std::string describe(const ChildOptions& options) {
    // With the default ids and an environment of {"A=1"} this yields " as 501:20 groups 20 12 with
    // A=1"; with no options it yields "".
    std::string text = options.as ? " as " + idsOf(*options.as) : "";
    if (options.environment) text += " with " + joined(*options.environment);
    return text;
  }

  Timeline& timeline_;
  std::map<pid_t, Child> children_;
};

// The redirector's rules in memory; each deletion lands in the timeline.
class RecordingFirewall : public platformfirewall::simulated_firewall {
 public:
  explicit RecordingFirewall(Timeline& timeline) : timeline(&timeline) {}
  // Each deletion is recorded before the in-memory rules change.
  void remove_all() override {
    timeline->add("$ firewall remove all");
    simulated_firewall::remove_all();
  }
  void delete_rules_of(std::uint16_t number, std::uint32_t uid) override {
    timeline->add("$ firewall delete " + std::to_string(number) + " of uid " + std::to_string(uid));
    simulated_firewall::delete_rules_of(number, uid);
  }
  Timeline* timeline;  // where the deletions are recorded
};

class FakeService : public ProductService {
 public:
  explicit FakeService(Timeline& timeline) : timeline(&timeline) {}
  // Each call records "$ service " plus its name and always reports success.
  bool stop() override { return record("stop"); }
  bool start() override { return record("start"); }
  bool disable() override { return record("disable"); }

 private:
  bool record(const std::string& what) {
    timeline->add("$ service " + what);
    return true;
  }

 public:
  Timeline* timeline;  // where the calls are recorded
};

class FakeNotification : public usernotification::UserNotification {
 public:
  FakeNotification(Timeline& timeline, usernotification::Response answer)
      : timeline_(timeline), answer_(answer) {}
  // Tests set terminal to false to make the fake refuse to ask.
  bool canAsk() override { return terminal; }
  usernotification::Response displayAlert(const usernotification::Alert& alert) override {
    timeline_.add("$ alert " + alert.header + " | " + alert.message + " | " + alert.button);
    // Every alert gets the one answer fixed at construction.
    return answer_;
  }
  bool terminal = true;

 private:
  Timeline& timeline_;
  usernotification::Response answer_;
};

// Writes `text` to `path`, making the folders above it.
inline void writeFile(const std::filesystem::path& path, const std::string& text) {
  // The parent folders are made first; the stream then truncates any existing file.
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// A scratch folder removed after the test.
class ScratchFolder {
 public:
  ScratchFolder() {
    char pattern[] = "/tmp/desktop-tools-XXXXXX";
    // When mkdtemp fails, path_ stays empty.
    if (::mkdtemp(pattern) != nullptr) path_ = pattern;
  }
  ~ScratchFolder() {
    std::error_code ignored;
    // Errors are swallowed through the error_code, so a destructor never throws.
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace desktoptools::testing
