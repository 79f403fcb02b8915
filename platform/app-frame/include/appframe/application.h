// The application frame of the launcher: a main loop that runs until a quit
// request is granted by the delegate, or until the application is stopped.
// Quit requests come from SIGTERM, SIGINT or requestQuit().
#pragma once

#include <sys/types.h>

#include <atomic>
#include <optional>

namespace appframe {

class Application;

// Where a quit request came from.
struct QuitRequest {
  int signal = 0;     // SIGTERM or SIGINT; 0 for requestQuit()
  pid_t sender = 0;   // the process that sent the signal, when the kernel says
};

class ApplicationDelegate {
 public:
  virtual ~ApplicationDelegate() = default;
  // Called on the main thread once, before the loop runs. A status ends the
  // application at once with that exit status; nothing lets the loop run.
  virtual std::optional<int> applicationDidLoad(Application& application) = 0;
  // Called on the main thread for each quit request: true terminates the
  // application (exit status 0), false cancels the request.
  virtual bool applicationShouldTerminate(const QuitRequest& request) = 0;
};

// One application per process at a time: while run() is active it owns the
// handlers of SIGTERM and SIGINT, and puts the previous ones back on return.
class Application {
 public:
  Application();
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // Runs the frame; returns the exit status. Throws std::system_error when
  // the loop cannot be set up.
  int run(ApplicationDelegate& delegate);

  // Both may be called from any thread, and before run() starts its loop.
  void requestQuit();
  // Ends the loop without asking the delegate; run() returns `status`.
  void stop(int status);

 private:
  void post(char message);

  int readFd_ = -1;
  int writeFd_ = -1;
  std::atomic<int> stopStatus_{0};
};

}  // namespace appframe
