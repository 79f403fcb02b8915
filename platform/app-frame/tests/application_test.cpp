// The frame asks the delegate on each quit request, from a signal or a call,
// and ends on a granted request or a stop.
#include <appframe/application.h>

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <thread>
#include <vector>

namespace {

// Answers quit requests from the `answers` list in order and records each request. `answers_.at()`
// throws std::out_of_range once more requests arrive than answers were given, so a test with too
// few answers ends in an exception rather than an invented answer.
class ScriptedDelegate : public appframe::ApplicationDelegate {
 public:
  explicit ScriptedDelegate(std::vector<bool> answers, std::optional<int> early = std::nullopt)
      : answers_(std::move(answers)), early_(early) {}
  std::optional<int> applicationDidLoad(appframe::Application& application) override {
    loaded_ = true;
    // The hook runs inside applicationDidLoad, after run() has installed its signal handlers and
    // before the loop reads the pipe, so anything it posts waits in the pipe until the loop
    // starts.
    onLoad_(application);
    return early_;
  }
  bool applicationShouldTerminate(const appframe::QuitRequest& request) override {
    requests_.push_back(request);
    return answers_.at(asked_++);
  }

  std::function<void(appframe::Application&)> onLoad_ = [](appframe::Application&) {};
  std::vector<bool> answers_;
  std::optional<int> early_;
  bool loaded_ = false;
  std::size_t asked_ = 0;
  std::vector<appframe::QuitRequest> requests_;
};

TEST(Application, CancelledQuitKeepsRunningUntilGranted) {
  appframe::Application application;
  // The first request is answered false and cancelled, so the loop reads the second one, which is
  // granted. That gives exit status 0 after two questions.
  ScriptedDelegate delegate({false, true});
  delegate.onLoad_ = [](appframe::Application& app) {
    std::thread([&app] {
      app.requestQuit();
      app.requestQuit();
    }).detach();
  };
  EXPECT_EQ(application.run(delegate), 0);
  EXPECT_EQ(delegate.asked_, 2u);
}

TEST(Application, SigtermAndSigintAreQuitRequests) {
  for (int signal : {SIGTERM, SIGINT}) {
    appframe::Application application;
    ScriptedDelegate delegate({true});
    // raise() runs the frame's handler while its SIGTERM/SIGINT handlers are installed, so the
    // signal becomes a queued quit request instead of ending the test process.
    delegate.onLoad_ = [signal](appframe::Application&) { ::raise(signal); };
    EXPECT_EQ(application.run(delegate), 0) << signal;
    EXPECT_EQ(delegate.asked_, 1u);
  }
  // The previous (default) handlers are back once the frame has returned.
  struct sigaction current {};
  ::sigaction(SIGTERM, nullptr, &current);
  // run() put back the handler it found each time; SIG_DFL is expected because the test process
  // starts with the default.
  EXPECT_EQ(current.sa_handler, SIG_DFL);
}

TEST(Application, StopAndEarlyStatusEndWithoutAsking) {
  appframe::Application stopped;
  ScriptedDelegate worker({});
  // stop(1) stores 1 and posts a stop message; the loop returns that status without calling
  // applicationShouldTerminate, so the empty answer list is never read.
  worker.onLoad_ = [](appframe::Application& app) { std::thread([&app] { app.stop(1); }).detach(); };
  EXPECT_EQ(stopped.run(worker), 1);
  EXPECT_EQ(worker.asked_, 0u);

  appframe::Application early;
  // The status 1 from applicationDidLoad makes run() skip the loop entirely; loaded_ shows the
  // callback still ran.
  ScriptedDelegate failing({}, 1);
  EXPECT_EQ(early.run(failing), 1);
  EXPECT_TRUE(failing.loaded_);
  EXPECT_EQ(failing.asked_, 0u);
}

}  // namespace
