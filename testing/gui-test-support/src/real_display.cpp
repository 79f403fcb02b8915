// Xvfb, the real program and real input for the window tests; see
// real_display.h.
#include <gui_test_support/real_display.h>

#include <gui_test_support/controller_test_support.h>

#include <engine_double/engine_double.h>
#include <guichannel/transformer_interface.h>

#include <QClipboard>
#include <QCoreApplication>
#include <QDir>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPixmap>
#include <QProgressDialog>
#include <QPushButton>
#include <QScreen>
#include <QWidget>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <signal.h>
#include <sstream>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace display_test {

namespace {

// Function-local static, so the display name is built on first use and stays the same object for
// every later call; it stays empty until setDisplay stores a name.
std::string& displayStore()
{
    static std::string name;
    return name;
}

std::string& reasonStore()
{
    // The reason given when displayName() is asked for before setDisplay has run, as in a run that
    // only lists the tests.
    static std::string why = "the display was not set up";
    return why;
}

// In a freshly forked child: die with the thread that started us, and
// make sure that thread still lives (it may have ended before the call).
void dieWithParent(pid_t parent)
{
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died between fork and prctl, the death signal was never armed and the child
    // has already been handed to another process, so getppid no longer matches and the child ends
    // with 127 instead of outliving the test.
    if (::getppid() != parent)
        ::_exit(127);
}

// In a freshly forked child: closes every descriptor from first on. The
// test process holds the engine double's sockets; a child that kept copies
// would keep a stopped engine's port and connections open.
void closeFrom(int first)
{
    // close_range with ~0U as the upper bound closes every descriptor from first upward in one
    // call. Where that call fails, the loop closes them one by one up to the descriptor limit,
    // capped at 65536.
    if (::close_range(static_cast<unsigned>(first), ~0U, 0) == 0)
        return;
    const long limit = std::min<long>(::sysconf(_SC_OPEN_MAX), 65536);
    for (long fd = first; fd < limit; ++fd)
        ::close(static_cast<int>(fd));
}

// The pointers point into the strings of args, so args must outlive the result and stay unchanged
// until exec. The trailing null ends the list, as execvp and execve require.
std::vector<char*> argvOf(std::vector<std::string>& args)
{
    std::vector<char*> out;
    for (std::string& a : args)
        out.push_back(a.data());
    out.push_back(nullptr);
    return out;
}

// Blocks until the child has ended, retrying when a signal interrupts waitpid. The exit status is
// thrown away; this only reaps the child.
void reap(pid_t pid)
{
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// Returns an empty string when the file cannot be opened, because nothing is then read from the
// stream.
std::string readWhole(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void removeTree(const std::string& path)
{
    if (!path.empty())
        QDir(QString::fromStdString(path)).removeRecursively();
}

}  // namespace

// --- the display ---------------------------------------------------------------

Xvfb::Xvfb(const std::string& screen)
{
    // Close-on-exec keeps both pipe ends out of Xvfb itself. Only the copy made onto descriptor 3
    // below survives exec, because dup2 clears the flag on the new descriptor.
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        m_why = std::string("pipe: ") + std::strerror(errno);
        return;
    }
    const pid_t parent = ::getpid();
    m_pid = ::fork();
    if (m_pid < 0) {
        m_why = std::string("fork: ") + std::strerror(errno);
        ::close(fds[0]);
        ::close(fds[1]);
        return;
    }
    if (m_pid == 0) {
        dieWithParent(parent);
        // Its own process group: a terminal's signals are the test's business.
        ::setpgid(0, 0);
        // With standard input and output on /dev/null, Xvfb's messages stay out of the test
        // output.
        const int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
        }
        ::dup2(fds[1], 3);  // without close-on-exec
        // Descriptors 0 to 3 are kept, and 3 is the pipe that -displayfd 3 tells Xvfb to write its
        // display number to.
        closeFrom(4);
        std::vector<std::string> args = {"Xvfb", "-displayfd", "3",
                                         "-screen", "0", screen, "-nolisten", "tcp", "-noreset"};
        std::vector<char*> argv = argvOf(args);
        ::execvp("Xvfb", argv.data());
        ::_exit(127);
    }
    ::close(fds[1]);

    // The server writes its display number once it takes connections.
    std::string number;
    // A single deadline of 20 s covers the whole read, so each poll waits only for the time still
    // left.
    const auto until = std::chrono::steady_clock::now() + 20s;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            m_why = "Xvfb did not report a display within 20 s";
            break;
        }
        pollfd p{fds[0], POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        // A timeout (ready == 0) also loops, and the next pass then finds no time left and records
        // the deadline message.
        if (ready <= 0)
            continue;
        char buffer[32];
        const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        // End of file means every write end is closed: the exec failed (the child's _exit(127)) or
        // Xvfb quit before reporting a display.
        if (n <= 0) {
            m_why = "Xvfb could not be started (is the package xvfb installed?)";
            break;
        }
        number.append(buffer, static_cast<std::size_t>(n));
        // The number is complete only at its newline. It may come in several reads, so the pieces
        // are collected until one holds a newline.
        if (number.find('\n') != std::string::npos)
            break;
    }
    ::close(fds[0]);
    // Any failure kills and reaps the child and sets m_pid to -1, so the destructor later sends no
    // signal to a process that is gone.
    if (!m_why.empty() || number.empty() || number.find('\n') == std::string::npos) {
        if (m_why.empty())
            m_why = "Xvfb reported no display";
        ::kill(m_pid, SIGKILL);
        reap(m_pid);
        m_pid = -1;
        return;
    }
    // Xvfb writes the number followed by a newline, so "1\n" becomes ":1". Nothing after the first
    // newline is used.
    m_display = ":" + number.substr(0, number.find('\n'));
}

Xvfb::~Xvfb()
{
    // m_pid is positive only for a server that reported a display. Reaping after SIGTERM makes the
    // destructor wait until the server has ended.
    if (m_pid > 0) {
        ::kill(m_pid, SIGTERM);
        reap(m_pid);
    }
}

const std::string& displayName()
{
    return displayStore();
}

const std::string& skipReason()
{
    return reasonStore();
}

void setDisplay(const std::string& name, const std::string& whyNot)
{
    // The test entry point calls this once, before the tests run. A name and a reason are stored
    // together, and an empty name means the tests skip.
    displayStore() = name;
    reasonStore() = whyNot;
}

// --- waiting -------------------------------------------------------------------------

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds deadline)
{
    const auto until = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        // done() is checked before the deadline, so it runs at least once even with a zero
        // deadline, and a condition that already holds returns at once.
        if (done())
            return true;
        if (std::chrono::steady_clock::now() >= until)
            return false;
        // Events are handled only when an application object exists, so the helper also works
        // without one.
        if (QCoreApplication::instance())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        std::this_thread::sleep_for(20ms);
    }
}

// --- the program ------------------------------------------------------------------------

GuiProgram::GuiProgram(const std::string& program, const std::string& host, int port,
                       const std::string& key, const std::vector<std::string>& extraEnvironment)
    : GuiProgram(program, {"-h", host, "-p", std::to_string(port), "-k", key}, extraEnvironment)
{
}

GuiProgram::GuiProgram(const std::string& program, const std::vector<std::string>& arguments,
                       const std::vector<std::string>& extraEnvironment)
{
    // The folder carries the test's process id: one that a killed test left
    // behind (no destructor ran) is removed by the next test that starts.
    const QDir temp(QStringLiteral("/tmp"));
    // Leftover homes are named quorlix-gui-home-<pid>-<suffix>. Split on '-' that gives five
    // parts, with the owner's pid as the fourth; for example "quorlix-gui-home-4242-Ab12Cd" gives
    // 4242.
    for (const QString& name : temp.entryList({QStringLiteral("quorlix-gui-home-*")}, QDir::Dirs)) {
        const QStringList parts = name.split(QLatin1Char('-'));
        bool number = false;
        const pid_t owner = parts.size() == 5 ? parts[3].toInt(&number) : 0;
        // kill with signal 0 only checks whether the process exists. ESRCH means no such process,
        // so the folder's owner is gone and the folder is removed.
        if (number && owner > 0 && ::kill(owner, 0) != 0 && errno == ESRCH)
            QDir(temp.filePath(name)).removeRecursively();
    }
    std::string pattern = "/tmp/quorlix-gui-home-" + std::to_string(::getpid()) + "-XXXXXX";
    // If the folder cannot be made, nothing is started: m_pid stays -1, so running() is false and
    // the destructor has no folder to remove.
    if (!::mkdtemp(pattern.data()))
        return;
    m_home = pattern;
    const std::string out = m_home + "/.stdout";
    const std::string err = m_home + "/.stderr";

    std::vector<std::string> args = {program};
    args.insert(args.end(), arguments.begin(), arguments.end());
    std::vector<std::string> environment;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        // These variables are dropped from the inherited environment and set again below, so the
        // program gets the fresh home and the test's own display and never sees the caller's
        // values.
        if (entry.rfind("HOME=", 0) == 0 || entry.rfind("DISPLAY=", 0) == 0 ||
            entry.rfind("QT_QPA_PLATFORM=", 0) == 0 || entry.rfind("WAYLAND_DISPLAY=", 0) == 0 ||
            entry.rfind("DBUS_SESSION_BUS_ADDRESS=", 0) == 0)
            continue;
        environment.push_back(entry);
    }
    environment.push_back("HOME=" + m_home);
    environment.push_back("DISPLAY=" + displayName());
    environment.push_back("QT_QPA_PLATFORM=xcb");
    // No session bus: the program meets none of the desktop's services, and
    // libdbus does not try to start a bus (which leaks in a sanitized run).
    environment.push_back("DBUS_SESSION_BUS_ADDRESS=disabled:");
    // Extra entries are added after the fixed ones.
    for (const std::string& e : extraEnvironment)
        environment.push_back(e);

    const pid_t parent = ::getpid();
    m_pid = ::fork();
    if (m_pid == 0) {
        dieWithParent(parent);
        const int in = ::open("/dev/null", O_RDONLY);
        // The output files are opened before the chdir, but their paths are absolute, so the order
        // does not matter. Any failure here ends the child with 127.
        const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in < 0 || o < 0 || e < 0 || ::chdir(m_home.c_str()) != 0)
            ::_exit(127);
        ::dup2(in, 0);
        ::dup2(o, 1);
        ::dup2(e, 2);
        // Closing from 3 keeps the test's sockets, including the engine double's, out of the
        // program.
        closeFrom(3);
        std::vector<char*> argv = argvOf(args);
        // execve does not search PATH, so program must be a path to the file. A failed exec shows
        // up as exit status 127.
        std::vector<char*> envp = argvOf(environment);
        ::execve(program.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
}

GuiProgram::~GuiProgram()
{
    // SIGKILL, then a wait of at most 10 s to reap the child, before the home folder and its
    // captured output are deleted.
    if (running()) {
        ::kill(m_pid, SIGKILL);
        waitForExit(10s);
    }
    removeTree(m_home);
}

bool GuiProgram::running()
{
    // Once the status is stored the child has been reaped, and its pid must not be waited for
    // again, so the cached answer is used.
    if (m_pid <= 0 || m_status)
        return false;
    int status = 0;
    const pid_t r = ::waitpid(m_pid, &status, WNOHANG);
    if (r == m_pid) {
        // A normal exit keeps its code. A death by signal becomes 128 plus the signal number, so
        // SIGKILL (9) gives 137.
        m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return false;
    }
    // With WNOHANG, waitpid returns 0 while the child still runs. An error (-1) also counts as not
    // running.
    return r == 0;
}

std::optional<int> GuiProgram::waitForExit(std::chrono::milliseconds deadline)
{
    waitUntil([this] { return !running(); }, deadline);
    // Returns nullopt when the child is still running after the deadline.
    return m_status;
}

void GuiProgram::kill(int signal)
{
    if (running())
        ::kill(m_pid, signal);
}

std::string GuiProgram::standardOutput() const
{
    return readWhole(m_home + "/.stdout");
}

std::string GuiProgram::standardError() const
{
    return readWhole(m_home + "/.stderr");
}

// --- running a command ----------------------------------------------------------------------

std::optional<std::string> runCommand(const std::vector<std::string>& command)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return std::nullopt;
    // A copy, because argvOf needs strings it can take non-const pointers into.
    std::vector<std::string> args = command;
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return std::nullopt;
    }
    if (pid == 0) {
        dieWithParent(parent);
        ::dup2(fds[1], 1);
        const int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
            ::dup2(null, 0);
            ::dup2(null, 2);
        }
        closeFrom(3);
        std::vector<char*> argv = argvOf(args);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    std::string out;
    char buffer[4096];
    // All output is read before waitpid, so a child that writes more than the pipe holds cannot
    // block forever.
    for (;;) {
        const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A death by signal or a non-zero status, including 127 from a failed exec, yields nullopt,
    // and any output read is dropped.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::nullopt;
    return out;
}

// --- windows and input ---------------------------------------------------------------------------

namespace {

// The windows an xdotool search (its arguments after "search") finds, one
// id a line of its output; none when the search fails.
std::vector<WindowId> searchWindows(const std::vector<std::string>& search)
{
    std::vector<std::string> command = {"xdotool", "search"};
    command.insert(command.end(), search.begin(), search.end());
    std::vector<WindowId> found;
    // xdotool search ends with a non-zero status when nothing matches, which runCommand turns into
    // an empty result here.
    const std::optional<std::string> out = runCommand(command);
    if (!out)
        return found;
    std::istringstream lines(*out);
    std::string line;
    while (std::getline(lines, line))
        if (!line.empty())
            found.push_back(std::stoul(line));
    return found;
}

}  // namespace

std::vector<WindowId> windowsOf(pid_t pid, const std::string& titleRegex)
{
    // --all makes a window match only when both the pid and the title match, not either one.
    return searchWindows({"--all", "--onlyvisible", "--pid", std::to_string(pid), "--name", titleRegex});
}

WindowId waitForWindow(pid_t pid, const std::string& titleRegex, std::chrono::milliseconds deadline)
{
    WindowId window = 0;
    waitUntil(
        [&] {
            const std::vector<WindowId> found = windowsOf(pid, titleRegex);
            if (found.empty())
                return false;
            // When several windows match, the first one xdotool lists is taken.
            window = found.front();
            return true;
        },
        deadline);
    return window;
}

namespace {

// Every visible window on the display: menus and lists carry no process
// id, and the display is this test's own.
std::vector<WindowId> visibleWindows()
{
    // An empty name pattern matches any title, so the search is limited only by visibility.
    return searchWindows({"--onlyvisible", "--name", ""});
}

}  // namespace

std::vector<WindowId> windowsOnDisplay()
{
    return visibleWindows();
}

WindowId waitForNewWindow(pid_t, const std::vector<WindowId>& before,
                          std::chrono::milliseconds deadline)
{
    WindowId window = 0;
    waitUntil(
        [&] {
            // The first visible window missing from before is returned, in the order xdotool lists
            // them.
            for (WindowId w : visibleWindows()) {
                if (std::find(before.begin(), before.end(), w) == before.end()) {
                    window = w;
                    return true;
                }
            }
            return false;
        },
        deadline);
    return window;
}

bool waitForNoWindow(pid_t pid, const std::string& titleRegex, std::chrono::milliseconds deadline)
{
    return waitUntil([&] { return windowsOf(pid, titleRegex).empty(); }, deadline);
}

std::string titleOf(WindowId window)
{
    std::string title = runCommand({"xdotool", "getwindowname", std::to_string(window)})
                            .value_or(std::string());
    // Trailing newlines from xdotool are stripped. The title is empty when the command fails.
    while (!title.empty() && title.back() == '\n')
        title.pop_back();
    return title;
}

QRect geometryOf(WindowId window)
{
    const std::optional<std::string> out =
        runCommand({"xdotool", "getwindowgeometry", "--shell", std::to_string(window)});
    QRect r;
    if (!out)
        return r;
    std::istringstream lines(*out);
    std::string line;
    while (std::getline(lines, line)) {
        // --shell prints lines such as "X=100" or "WIDTH=640". Lines with other names, such as
        // WINDOW or SCREEN, are ignored.
        const auto eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        const std::string name = line.substr(0, eq);
        const int value = std::atoi(line.c_str() + eq + 1);
        // moveLeft and moveTop keep the size, and setWidth and setHeight keep the top-left corner,
        // so the order of the lines does not change the result.
        if (name == "X")
            r.moveLeft(value);
        else if (name == "Y")
            r.moveTop(value);
        else if (name == "WIDTH")
            r.setWidth(value);
        else if (name == "HEIGHT")
            r.setHeight(value);
    }
    return r;
}

void click(WindowId window, QPoint at, int button)
{
    // One xdotool call chains the move and the click. --sync waits until the pointer has arrived,
    // so the click lands at the point, which is given in the window's coordinates.
    runCommand({"xdotool", "mousemove", "--sync", "--window", std::to_string(window),
                std::to_string(at.x()), std::to_string(at.y()), "click", std::to_string(button)});
}

void keys(const std::vector<std::string>& names)
{
    // Without --window: xdotool then types through XTest to whatever has
    // the focus, as a keyboard does (with --window it would send synthetic
    // events, which many programs ignore).
    std::vector<std::string> command = {"xdotool", "key", "--delay", "30"};
    // --delay 30 puts 30 ms between successive keys.
    command.insert(command.end(), names.begin(), names.end());
    runCommand(command);
}

void key(const std::string& name)
{
    keys({name});
}

void focus(WindowId window)
{
    // --sync makes the call return only once the window has the focus.
    runCommand({"xdotool", "windowfocus", "--sync", std::to_string(window)});
}

QImage grab(WindowId window)
{
    // The test process is a client of the same X server, so its primary screen can read the
    // program's window by its id. The image is null when there is no screen.
    QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen)
        return QImage();
    return screen->grabWindow(static_cast<WId>(window)).toImage();
}

namespace {

// False for a window not painted yet: every pixel the same.
bool painted(const QImage& image)
{
    if (image.isNull())
        return false;
    const QRgb first = image.pixel(0, 0);
    // Every third pixel in each direction is sampled. For a 300×200 window that is 100×67 samples,
    // and any one that differs from the top-left pixel counts as painted.
    for (int y = 0; y < image.height(); y += 3)
        for (int x = 0; x < image.width(); x += 3)
            if (image.pixel(x, y) != first)
                return true;
    return false;
}

}  // namespace

QString savePicture(WindowId window, const QString& name)
{
    // A window just mapped may not be painted yet: wait for its pixels.
    QImage image;
    // image keeps the last grab. If the window is still one colour after 5 s, that non-null image
    // is saved anyway.
    waitUntil([&] { return painted(image = grab(window)); }, 5s);
    if (image.isNull())
        return QString();
    const QString path = controller_test::picturesFolder().filePath(name + QStringLiteral(".png"));
    return image.save(path, "PNG") ? path : QString();
}

std::string selectedText(WindowId window, QPoint from, QPoint to,
                         std::chrono::milliseconds deadline)
{
    QClipboard* clipboard = QGuiApplication::clipboard();
    // Whatever was selected before is not this window's text.
    clipboard->clear(QClipboard::Selection);
    const std::string id = std::to_string(window);
    // The drag goes through the middle point so the program sees motion between press and release.
    // From (10,10) to (110,30), the middle is (60,20).
    const QPoint middle = (from + to) / 2;
    runCommand({"xdotool", "mousemove", "--sync", "--window", id, std::to_string(from.x()),
                std::to_string(from.y()), "mousedown", "1", "mousemove", "--sync", "--window", id,
                std::to_string(middle.x()), std::to_string(middle.y()), "mousemove", "--sync",
                "--window", id, std::to_string(to.x()), std::to_string(to.y()), "mouseup", "1"});
    QString text;
    waitUntil(
        [&] {
            text = clipboard->text(QClipboard::Selection);
            // Clearing the selection beforehand means a non-empty selection here can only come
            // from this drag.
            return !text.isEmpty();
        },
        deadline);
    return text.toStdString();
}

void layOutUnseen(QWidget* window)
{
    // The attribute must be set before show(). processEvents then lets the layout settle, so
    // widget sizes match what the program would show.
    window->setAttribute(Qt::WA_DontShowOnScreen);
    window->show();
    QCoreApplication::processEvents();
}

QRect rectInWindow(QWidget* window, const char* objectName)
{
    QWidget* child = window->findChild<QWidget*>(QString::fromLatin1(objectName));
    if (!child)
        return QRect();
    // mapTo gives the child's top-left corner in the window's coordinates. The size is the child's
    // own.
    return QRect(child->mapTo(window, QPoint(0, 0)), child->size());
}

QPoint stopButtonIn(const QString& what)
{
    // Built with the same text, cancel label and title as the program's waiting dialog. A range of
    // 0 to 0 makes it a busy indicator.
    QProgressDialog copy(QStringLiteral("Waiting for Quorlix Mail: %1 ...").arg(what),
                         QStringLiteral("&Stop Waiting"), 0, 0);
    copy.setWindowTitle(QStringLiteral("Quorlix Mail"));
    copy.setAutoClose(false);
    copy.setAutoReset(false);
    layOutUnseen(&copy);
    // The first push button found is taken as the stop button. It gets an object name so that
    // rectInWindow can look it up.
    QPushButton* button = copy.findChild<QPushButton*>();
    if (!button)
        return QPoint();
    button->setObjectName(QStringLiteral("stopButton"));
    return rectInWindow(&copy, "stopButton").center();
}

QRect boxTextIn(const QString& text, const QStringList& buttons)
{
    // With no buttons named, the box gets the single standard OK button. Otherwise it starts with
    // none and each name is added with the accept role.
    QMessageBox copy(QMessageBox::Critical, QStringLiteral("Quorlix Mail"), text,
                     buttons.isEmpty() ? QMessageBox::Ok : QMessageBox::NoButton);
    for (const QString& button : buttons)
        copy.addButton(button, QMessageBox::AcceptRole);
    layOutUnseen(&copy);
    // The box's text label is looked up by the object name qt_msgbox_label.
    return rectInWindow(&copy, "qt_msgbox_label");
}

// --- what the engine received -------------------------------------------------------------------

std::string commandName(int command)
{
    switch (command) {
    case CMD_GET_CONFIG: return "GET_CONFIG";
    case CMD_PUT_CONFIG: return "PUT_CONFIG";
    case CMD_RENEW_ACCOUNT: return "RENEW_ACCOUNT";
    case CMD_REVOKE_ACCOUNT: return "REVOKE_ACCOUNT";
    case CMD_ADD_ADDRESS: return "ADD_ADDRESS";
    case CMD_IMPORT_ACCOUNT: return "IMPORT_ACCOUNT";
    case CMD_EXPORT_ACCOUNT: return "EXPORT_ACCOUNT";
    case CMD_DELETE_ACCOUNT: return "DELETE_ACCOUNT";
    case CMD_ACCOUNT_STATUS: return "ACCOUNT_STATUS";
    case CMD_HELLO: return "HELLO";
    case CMD_GOODBYE: return "GOODBYE";
    case CMD_POLL: return "POLL";
    case CMD_CHANGE_PASSPHRASE: return "CHANGE_PASSPHRASE";
    case CMD_SOFTWARE_UPDATE: return "SOFTWARE_UPDATE";
    case CMD_DELETE_REVOKED: return "DELETE_REVOKED";
    // Codes not listed are given as their decimal number.
    default: return std::to_string(command);
    }
}

std::vector<std::string> userRequests(const engine_double::EngineDouble& engine)
{
    std::vector<std::string> out;
    for (const engine_double::Request& r : engine.requests()) {
        // These four commands come from the handshake, the goodbye and the poller at their own
        // pace, so they are left out to keep the list stable.
        if (r.command == CMD_HELLO || r.command == CMD_GOODBYE ||
            r.command == CMD_POLL || r.command == CMD_ACCOUNT_STATUS)
            continue;
        std::string line = commandName(r.command);
        // The name is appended when present. For example, PUT_CONFIG with the name quorlix gives
        // "PUT_CONFIG quorlix".
        if (!r.name.empty())
            line += " " + r.name;
        out.push_back(line);
    }
    return out;
}

}  // namespace display_test
