// Start-up, command line and orderly end of the configuration program.
//
// main() (main/main.cpp) makes the application object and the translator,
// then calls initApplication, installs the signal handlers, runs the event
// loop and finishes with finishApplication. The process-wide objects come to
// life in this order: splash screen, random generator, settings record,
// command channel (with its handshake), configuration manager, application
// controller, first window; cleanup deletes them in reverse.
//
// Nothing here ends the process: a start-up that cannot go on throws
// StartupEnded, and main writes its text and returns its status.
//
// The channel key given with "-k" is a secret: nothing here prints or logs it.
#ifndef GUISHELL_STARTUP_H
#define GUISHELL_STARTUP_H

#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>

namespace gui {

// The windows of the program: made by initApplication once the engine has
// answered the handshake, shown, and deleted by cleanup (which saves the
// settings file and stops every thread the windows started).
class MainController {
public:
    virtual ~MainController() = default;
    // Shows the main window of the saved mode.
    virtual void show() = 0;
    // The status the program ends with when its event loop ended normally:
    // 0, or 1 when the user quit after the engine stopped answering.
    virtual int exitStatus() const { return 0; }
};

// Makes the program's MainController; main passes the application
// controller's, tests their own.
using MainControllerFactory = std::function<MainController*()>;

// The engine configuration could not be fetched while the main controller
// was built: there is nothing to show. what() is the line for standard
// error; shown() (UTF-8) what the user is told in a window, and why.
class StartupError : public std::runtime_error {
public:
    explicit StartupError(const std::string& text, std::string shown = std::string())
        : std::runtime_error(text), m_shown(std::move(shown))
    {
    }
    const std::string& shown() const { return m_shown; }

private:
    std::string m_shown;
};

// Start-up cannot go on: main writes what() (unless it is empty) and a line
// end on the stream given, and ends the program with status(), without
// cleanup. Everything start-up had made is gone by then.
class StartupEnded : public std::runtime_error {
public:
    enum Stream { StandardOutput, StandardError };
    StartupEnded(int status, Stream stream, const std::string& text)
        : std::runtime_error(text), m_status(status), m_stream(stream)
    {
    }
    int status() const { return m_status; }
    Stream stream() const { return m_stream; }

private:
    int m_status;
    Stream m_stream;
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
// makeController), first window. Returns true. Throws StartupEnded: with
// status 255 for a bad command line (its texts already written), with
// status 1 and the refusal's text for standard output when the handshake
// fails, with status 1 and "Cannot connect to transformer" (or "Cannot
// resolve transformer host '<host>'") for standard error when the engine
// cannot be reached, and with status 1 and its text for standard error when
// the configuration cannot be fetched while the first window is built
// (after a goodbye to the engine). Each of these failures after the command
// line is also told in a message box, after its line was written, and the
// program ends when the user has closed it. Other exceptions of the random
// generator or of the controller's construction pass on.
bool initApplication(int argc, char** argv, const gui::MainControllerFactory& makeController);

// Reads the option pairs of the command line (argc counts the program name)
// into keyBuffer and the settings record. Throws StartupEnded with status
// 255 for a wrong number of arguments, for an unknown option when exactly
// two pairs were given, and for an option word of two dashes (its texts are
// written first). Overwrites every "-k" value of argv with zero bytes once
// it is read, so that the key is not left in the process's command line.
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

// Runs the event loop (unless a signal came already) and processes the
// events still pending afterwards. An exception that leaves the loop is
// printed on standard output ("Fatal error, exception in main thread...")
// and gives status 0. Returns the status.
int runEventLoop();

// After the loop: when a signal ended it, logs, runs cleanup between the two
// log lines and gives 0; otherwise takes the main controller's exit status
// when the loop gave 0, runs cleanup and gives the status.
int finishApplication(int status);

#endif  // GUISHELL_STARTUP_H
