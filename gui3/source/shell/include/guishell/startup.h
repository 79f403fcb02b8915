// Start-up, command line and orderly end of the configuration program.
//
// main() (main/main.cpp) makes the application object and the translator,
// then calls initApplication, installs the signal handlers, runs the event
// loop and finishes with finishApplication. The process-wide objects come to
// life in this order: splash screen, random generator, settings record,
// command channel (with its handshake), configuration manager, application
// controller, first window; cleanup deletes them in reverse.
//
// The channel key given with "-k" is a secret: nothing here prints or logs it.
#ifndef GUISHELL_STARTUP_H
#define GUISHELL_STARTUP_H

#include <cstddef>
#include <functional>
#include <stdexcept>

namespace gui {

// The windows of the program: made by initApplication once the engine has
// answered the handshake, shown, and deleted by cleanup (which saves the
// settings file and stops every thread the windows started).
class MainController {
public:
    virtual ~MainController() = default;
    // Shows the main window of the saved mode.
    virtual void show() = 0;
};

// Makes the program's MainController; main passes the application
// controller's, tests their own.
using MainControllerFactory = std::function<MainController*()>;

// The engine configuration could not be fetched while the main controller
// was built: there is nothing to show. Its text says so.
class StartupError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace gui

// Size of keyBuffer: at most 64 key characters and a closing zero.
inline constexpr std::size_t KEY_BUFFER_SIZE = 65;

// The value of "-k", zero-filled; empty when "-k" was not given.
extern char keyBuffer[KEY_BUFFER_SIZE];
// argv[0] as the program was started; the help browser finds its pages
// from it. Null before main sets it.
extern const char* programPath;
// The one main controller; set by initApplication, deleted and cleared by
// cleanup.
extern gui::MainController* guiControl;

// Exit statuses of the program besides the event loop's own result.
inline constexpr int EXIT_STATUS_ENGINE = 1;        // channel or handshake failed
inline constexpr int EXIT_STATUS_COMMAND_LINE = 255;  // bad command line

// Splash screen, random generator, settings, command line, channel and
// handshake, configuration manager, the main controller (from
// makeController), first window.
// Returns true; a failed handshake prints its text on standard output and
// ends the process with status 1, a bad command line with status 255
// (neither runs cleanup). A configuration that cannot be fetched while the
// first window is built is said on standard error and ends the process
// with status 1, after a goodbye to the engine. Other exceptions of the
// random generator or of the controller's construction pass on.
bool initApplication(int argc, char** argv, const gui::MainControllerFactory& makeController);

// Reads the option pairs of the command line (argc counts the program name)
// into keyBuffer and the settings record. Ends the process with status 255
// for a wrong number of arguments, or for an unknown option when exactly two
// pairs were given. Overwrites every "-k" value of argv with zero bytes
// once it is read, so that the key is not left in the process's command
// line.
void parseArguments(int argc, char** argv);

// One option pair ("-k", "-h" or "-p"); false, with a complaint on standard
// error, when the option is none of them.
bool parseArgument(const char* option, const char* value);

// The four usage lines on standard output.
void showUsageText();

// Deletes the application controller (which saves the settings file and
// stops the poller), the configuration manager, the settings record and the
// command channel (which says goodbye to the engine). Runs once; later calls
// do nothing.
void cleanup();

// Installed for SIGTERM and SIGINT. Async-signal-safe: it only records the
// signal; the event loop then ends and finishApplication does the rest on
// the main thread.
void signalHandler(int signal);

// Installs signalHandler for SIGTERM and SIGINT and lets the event loop
// watch for the recorded signals. Needs the application object.
void installSignalHandlers();

// Asks the event loop to end with status 0, from any thread; a request made
// before the loop runs is kept, and runEventLoop then does not start it.
// The configuration manager calls this for every failed engine exchange.
void requestExit();
// Whether requestExit was called.
bool exitIsRequested();

// Runs the event loop (unless an exit was requested already) and processes
// the events still pending afterwards. An exception that leaves the loop is
// printed on standard output ("Fatal error, exception in main thread...")
// and gives status 0. Returns the status.
int runEventLoop();

// After the loop: when a signal ended it, logs, runs cleanup between the two
// log lines and gives 0; otherwise runs cleanup and gives status unchanged.
int finishApplication(int status);

#endif  // GUISHELL_STARTUP_H
