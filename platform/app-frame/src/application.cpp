// Main loop on a self-pipe: signal handlers and other threads post one
// message per request (a kind, and for a signal its number and sender), the
// main thread reads them and asks the delegate. A message is shorter than
// PIPE_BUF, so it is written and read whole.
#include <appframe/application.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace appframe {

namespace {

constexpr char kQuit = 'q';
constexpr char kStop = 's';

struct Message {
  char kind = 0;
  int signal = 0;
  pid_t sender = 0;
};

// The write end for the signal handler; -1 while no application runs.
std::atomic<int> signalWriteFd{-1};

void onQuitSignal(int signal, siginfo_t* info, void*) {
  const int saved = errno;
  const int fd = signalWriteFd.load();
  if (fd >= 0) {
    Message message;
    message.kind = kQuit;
    message.signal = signal;
    // Only a signal sent by kill() or tgkill() names its sender.
    if (info != nullptr && (info->si_code == SI_USER || info->si_code == SI_TKILL))
      message.sender = info->si_pid;
    [[maybe_unused]] const ssize_t ignored = ::write(fd, &message, sizeof message);
  }
  errno = saved;
}

}  // namespace

Application::Application() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
  readFd_ = fds[0];
  writeFd_ = fds[1];
}

Application::~Application() {
  ::close(readFd_);
  ::close(writeFd_);
}

void Application::post(char kind) {
  Message message;
  message.kind = kind;
  while (::write(writeFd_, &message, sizeof message) < 0 && errno == EINTR) {
  }
}

void Application::requestQuit() { post(kQuit); }

void Application::stop(int status) {
  stopStatus_.store(status);
  post(kStop);
}

int Application::run(ApplicationDelegate& delegate) {
  struct sigaction action {};
  action.sa_sigaction = onQuitSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART | SA_SIGINFO;
  struct sigaction oldTerm {}, oldInt {};
  signalWriteFd.store(writeFd_);
  ::sigaction(SIGTERM, &action, &oldTerm);
  ::sigaction(SIGINT, &action, &oldInt);

  int status = 0;
  if (const auto early = delegate.applicationDidLoad(*this)) {
    status = *early;
  } else {
    for (;;) {
      Message message;
      const ssize_t got = ::read(readFd_, &message, sizeof message);
      if (got < 0 && errno == EINTR) continue;
      if (got != static_cast<ssize_t>(sizeof message)) {
        status = 1;
        break;
      }
      if (message.kind == kStop) {
        status = stopStatus_.load();
        break;
      }
      if (message.kind == kQuit &&
          delegate.applicationShouldTerminate(QuitRequest{message.signal, message.sender})) {
        status = 0;
        break;
      }
    }
  }

  ::sigaction(SIGTERM, &oldTerm, nullptr);
  ::sigaction(SIGINT, &oldInt, nullptr);
  signalWriteFd.store(-1);
  return status;
}

}  // namespace appframe
