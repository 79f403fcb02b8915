// The flags the redirector's signal handlers set, the only process-wide
// state of the program, and the handlers' installation.
#pragma once

#include <csignal>

namespace redir {

// Set by the signal handlers, read and cleared by the packet loop.
extern volatile std::sig_atomic_t reinit_requested;  // SIGHUP
extern volatile std::sig_atomic_t signal_seen;       // any of ours
extern volatile std::sig_atomic_t dump_requested;    // SIGUSR1: the signal number
extern volatile std::sig_atomic_t stop_requested;    // SIGTERM, SIGINT: the signal number
extern volatile std::sig_atomic_t sigpipe_seen;

// Clears the five flags.
void clear_signal_flags();

// Installs the handlers of SIGHUP, SIGPIPE, SIGUSR1, SIGTERM and SIGINT:
// each only sets its flag.
void install_signal_handlers();

}  // namespace redir
