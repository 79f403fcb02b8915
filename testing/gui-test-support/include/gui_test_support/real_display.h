// Real input for the configuration program's window tests: an X server
// (Xvfb) started by the test process, the real quorlix-gui started fresh on
// it, its windows found by title, mouse clicks and key presses delivered
// through the server's XTest extension (xdotool), waits on conditions with
// deadlines, and pictures of windows.
//
// The test process is itself a client of that server (gui_display_main
// makes its QApplication there), so that it can lay out a form as the
// program does to learn where a widget is, and grab a window's pixels.
//
// Everything started here dies with the test: Xvfb and the program get
// SIGKILL from the kernel when the thread that started them ends
// (PR_SET_PDEATHSIG), and the objects that own them kill and reap them when
// they go out of scope.
#ifndef GUI_TEST_SUPPORT_REAL_DISPLAY_H
#define GUI_TEST_SUPPORT_REAL_DISPLAY_H

#include <QImage>
#include <QPoint>
#include <QRect>
#include <QString>
#include <QStringList>

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

class QWidget;

namespace engine_double {
class EngineDouble;
}

namespace display_test {

using namespace std::chrono_literals;

// --- the display ------------------------------------------------------------

// An Xvfb server on a display number it chose itself (-displayfd).
class Xvfb {
public:
    // Starts the server and waits until it takes connections; on failure
    // the object is not running and why() says what went wrong.
    explicit Xvfb(const std::string& screen = "1280x1024x24");
    ~Xvfb();
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;

    bool running() const { return !m_display.empty(); }
    // ":N"
    const std::string& display() const { return m_display; }
    const std::string& why() const { return m_why; }

private:
    pid_t m_pid = -1;
    std::string m_display;
    std::string m_why;
};

// The display the test process runs on (set by gui_display_main), or
// empty with the reason in skipReason().
const std::string& displayName();
const std::string& skipReason();
void setDisplay(const std::string& name, const std::string& whyNot);

// Skips the test, with the reason, where no X server could be started.
#define REQUIRE_REAL_DISPLAY()                                                     \
    do {                                                                         \
        if (::display_test::displayName().empty())                               \
            GTEST_SKIP() << "no X display: " << ::display_test::skipReason(); \
    } while (0)

// --- waiting ------------------------------------------------------------------

// The deadlines below are far above the normal time: a checked build on two
// busy cores takes tens of seconds to show a window with a thousand accounts.

// Polls done() (handling this process's Qt events in between) until it
// holds or the deadline passes; true when it held.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds deadline = 60s);

// --- the program ----------------------------------------------------------------

// The real program, started fresh on the display with its own empty home
// folder (so no settings of an earlier run), against host:port with key.
class GuiProgram {
public:
    GuiProgram(const std::string& program, const std::string& host, int port,
               const std::string& key, const std::vector<std::string>& extraEnvironment = {});
    // The same with a command line of the test's own (after the program).
    GuiProgram(const std::string& program, const std::vector<std::string>& arguments,
               const std::vector<std::string>& extraEnvironment = {});
    ~GuiProgram();
    GuiProgram(const GuiProgram&) = delete;
    GuiProgram& operator=(const GuiProgram&) = delete;

    pid_t pid() const { return m_pid; }
    const std::string& home() const { return m_home; }
    bool running();
    // The exit status once the program ended within the deadline (the
    // signal number plus 128 when a signal ended it).
    std::optional<int> waitForExit(std::chrono::milliseconds deadline = 60s);
    void kill(int signal);
    std::string standardOutput() const;
    std::string standardError() const;

private:
    pid_t m_pid = -1;
    std::optional<int> m_status;
    std::string m_home;
};

// --- windows and input --------------------------------------------------------------

using WindowId = unsigned long;

// Visible top-level windows of process pid whose title matches the regular
// expression (xdotool's syntax, e.g. "^Quorlix Mail$").
std::vector<WindowId> windowsOf(pid_t pid, const std::string& titleRegex);
// The first such window once it shows, or 0 after the deadline.
WindowId waitForWindow(pid_t pid, const std::string& titleRegex,
                       std::chrono::milliseconds deadline = 90s);
// Every visible window on the display (the test's own display).
std::vector<WindowId> windowsOnDisplay();
// A visible window that is not in before (a menu or a combo box's list,
// which have neither title nor process id), once it shows, or 0 after the
// deadline. pid names the program that opens it.
WindowId waitForNewWindow(pid_t pid, const std::vector<WindowId>& before,
                          std::chrono::milliseconds deadline = 60s);
// True once no visible window of pid matches any more.
bool waitForNoWindow(pid_t pid, const std::string& titleRegex,
                     std::chrono::milliseconds deadline = 60s);
// The window's title, and its place and size on the screen.
std::string titleOf(WindowId window);
QRect geometryOf(WindowId window);

// A mouse click (button 1 unless told) at a point given in the window's
// own coordinates: the pointer moves there and the button goes down and up.
void click(WindowId window, QPoint at, int button = 1);
// Key presses as xdotool names them, pressed and released in order, to the
// window that has the keyboard focus: "alt+a", "space", "Tab", "Return".
void keys(const std::vector<std::string>& names);
void key(const std::string& name);
// Gives a window the keyboard focus as a click on it would.
void focus(WindowId window);

// The window's pixels as the server has them, and a PNG of them (once the
// window is painted, within 5 s) in the pictures folder (the one named by
// QUORLIX_FORM_SHOTS, else one in the temporary folder); returns the file's
// path, empty on failure.
QImage grab(WindowId window);
QString savePicture(WindowId window, const QString& name);

// The text a user selects in a window by dragging the mouse with button 1
// held from `from` to `to` (window coordinates), as the server's primary
// selection then holds it; empty when nothing came within the deadline.
std::string selectedText(WindowId window, QPoint from, QPoint to,
                         std::chrono::milliseconds deadline = 20s);

// Lays a form built in this process out as shown on the same display (so
// with the program's fonts, style and sizes) without putting it on the
// screen, where it would take the clicks meant for the program's window.
void layOutUnseen(QWidget* window);
// Where a widget of such a form lies, in the form window's coordinates;
// an empty rectangle when the form has no widget of that name.
QRect rectInWindow(QWidget* window, const char* objectName);

// Where the text of a critical box lies, in the box's coordinates: from a
// box of the same make laid out here, with the buttons named (none: OK).
QRect boxTextIn(const QString& text, const QStringList& buttons = QStringList());

// Where "&Stop Waiting" lies in the program's waiting dialog for what (the
// wait's text, "Reading the configuration"), from a dialog of the same make
// laid out here.
QPoint stopButtonIn(const QString& what);

// --- what the engine received ----------------------------------------------------

// The requests the engine double received, one line each ("PUT_CONFIG
// quorlix", "REVOKE_ACCOUNT ann.example"), without the handshake, the
// goodbye and the poller's two requests, which come at their own pace.
std::vector<std::string> userRequests(const engine_double::EngineDouble& engine);
// The name of a command code ("PUT_CONFIG"), or the number.
std::string commandName(int command);

// --- running a command ------------------------------------------------------------

// Runs argv (no shell) and returns its standard output, or nullopt when it
// could not run or ended with a status other than 0.
std::optional<std::string> runCommand(const std::vector<std::string>& argv);

}  // namespace display_test

#endif  // GUI_TEST_SUPPORT_REAL_DISPLAY_H
