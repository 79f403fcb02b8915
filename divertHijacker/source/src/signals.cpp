// The flags the signal handlers set, and the handlers.
#include <divertHijacker/signals.h>

#include <utility>

namespace redir {

volatile std::sig_atomic_t reinit_requested = 0;
volatile std::sig_atomic_t signal_seen = 0;
volatile std::sig_atomic_t dump_requested = 0;
volatile std::sig_atomic_t stop_requested = 0;
volatile std::sig_atomic_t sigpipe_seen = 0;

void clear_signal_flags() {
  reinit_requested = 0;
  signal_seen = 0;
  dump_requested = 0;
  stop_requested = 0;
  sigpipe_seen = 0;
}

namespace {

void sighup_handler(int) {
  signal_seen = 1;
  reinit_requested = 1;
}

void sigusr1_handler(int signal_number) {
  dump_requested = signal_number;
  signal_seen = 1;
}

void sigpipe_handler(int) {
  sigpipe_seen = 1;
  signal_seen = 1;
}

void sigterm_handler(int signal_number) {
  stop_requested = signal_number;
  signal_seen = 1;
}

}  // namespace

void install_signal_handlers() {
  // Each handler runs with every signal blocked; SA_RESTART keeps it
  // installed and restarts the calls it interrupted where that is possible.
  struct sigaction action {};
  sigfillset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  const std::pair<int, void (*)(int)> handlers[] = {{SIGHUP, &sighup_handler},   {SIGPIPE, &sigpipe_handler},
                                                    {SIGUSR1, &sigusr1_handler}, {SIGTERM, &sigterm_handler},
                                                    {SIGINT, &sigterm_handler}};
  for (const auto& [signal_number, handler] : handlers) {
    action.sa_handler = handler;
    sigaction(signal_number, &action, nullptr);
  }
}

}  // namespace redir
