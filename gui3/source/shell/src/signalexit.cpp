// The ways out of the event loop: SIGTERM and SIGINT, and the orderly end
// after the loop.
//
// A signal handler may only record the signal: the relay's pipe wakes the
// event loop, which ends itself and every wait on the engine; logging and
// cleanup follow on the main thread in finishApplication.
#include <guishell/startup.h>

#include <guishell/enginewait.h>
#include <guishell/userpaths.h>

#include <orvlog/signal_relay.h>

#include <QCoreApplication>
#include <QSocketNotifier>

#include <atomic>
#include <csignal>
#include <exception>
#include <iostream>
#include <stdexcept>

namespace {

// Made before the handlers are installed, never destroyed: a late signal
// must still find it.
orvlog::signal_relay* relay = nullptr;
std::atomic<bool> signalReceived{false};

bool takeSignals() {
    if (relay && !relay->take().empty()) signalReceived = true;
    return signalReceived;
}

}  // namespace

void signalHandler(int signal) {
    if (relay) relay->record(signal);
}

void installSignalHandlers() {
    if (!relay) relay = new orvlog::signal_relay();
    if (relay->fd() >= 0) {
        auto* notifier = new QSocketNotifier(relay->fd(), QSocketNotifier::Read,
                                             QCoreApplication::instance());
        QObject::connect(notifier, &QSocketNotifier::activated, [] {
            if (!takeSignals()) return;
            // Whatever the program waits for, it ends now: the exchange under
            // way is cut (its worker thread then returns at once), no new one
            // starts, and every event loop, the waits' own included, ends.
            gui::EngineWait::endAll();
            QCoreApplication::exit(0);
        });
    }
    struct sigaction action {};
    action.sa_handler = signalHandler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
}

int runEventLoop() {
    // A signal that came while the first window was built.
    if (takeSignals()) return 0;
    try {
        const int status = QCoreApplication::exec();
        QCoreApplication::processEvents();
        return status;
    } catch (const std::runtime_error& e) {
        std::cout << "Fatal error, exception in main thread: " << e.what() << std::endl;
    } catch (...) {
        std::cout << "Fatal error, exception in main thread...exiting" << std::endl;
    }
    return 0;
}

int finishApplication(int status) {
    if (takeSignals()) {
        guiLogger.logLevel4("[GUI]: Received Signal SIGTERM/SIGINT, trying to exit gracefully...");
        cleanup();
        guiLogger.logLevel1("[GUI]: Shutting down any remaining threads...");
        return 0;
    }
    if (status == 0 && guiControl) status = guiControl->exitStatus();
    cleanup();
    return status;
}
