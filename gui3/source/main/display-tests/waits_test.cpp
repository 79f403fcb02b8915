// Waits on the engine as a user meets them, on an X server of the test's
// own: quorlix-gui started fresh against the engine double, an exchange
// that the engine never answers, and the user ending the wait with the
// mouse (Stop Waiting) or the keyboard (Escape); SIGTERM during such a
// wait; quitting with Save after the engine went away; a start-up that
// cannot read the configuration; the windows and the help window at a scale
// of 1.5 and on a 1024x600 screen. Every action is a click or key press through the server.
#include <gui_test_support/channel_test_support.h>
#include <gui_test_support/real_display.h>

#include <engine_double/engine_double.h>
#include <guichannel/transformer_interface.h>
#include <guiforms/helpdialog.h>
#include <guiforms/loginsettingsdialog.h>
#include <guiforms/maindialogadvanced.h>
#include <guiforms/maindialogsimple.h>

#include <QColor>
#include <QImage>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace display_test;

const std::string kKey = "BwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyAhIiMkJSYnKCkqKywtLi8wMTIzNDU2";
const char kSimpleTitle[] = "^Quorlix Options \\(Simple Mode\\)$";
const char kExpertTitle[] = "^Quorlix Options \\(Expert Mode\\)$";
// The waiting dialog and the message boxes all carry the product's name.
const char kBoxTitle[] = "^Quorlix Mail$";
// The engine never answers within this test's deadlines (the channel gives
// up after 60 s); every wait below ends long before.
const auto kStopDeadline = 10s;

std::string shippedTemplate(const char* name)
{
    std::ifstream in(std::string(QUORLIX_TEMPLATES) + "/" + name, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The first window of pid titled "Quorlix Mail" that is not among known,
// once it shows; 0 after the deadline.
WindowId waitForNewBox(pid_t pid, const std::vector<WindowId>& known,
                       std::chrono::milliseconds deadline = 20s)
{
    WindowId found = 0;
    waitUntil(
        [&] {
            for (WindowId w : windowsOf(pid, kBoxTitle))
                if (std::find(known.begin(), known.end(), w) == known.end()) {
                    found = w;
                    return true;
                }
            return false;
        },
        deadline);
    return found;
}

bool waitGone(pid_t pid, WindowId window, std::chrono::milliseconds deadline)
{
    return waitUntil(
        [&] {
            const std::vector<WindowId> shown = windowsOf(pid, kBoxTitle);
            return std::find(shown.begin(), shown.end(), window) == shown.end();
        },
        deadline);
}

enum class StopBy { Mouse, Escape };

struct SmallScreen;

class Waits : public ::testing::Test {
protected:
    void SetUp() override
    {
        REQUIRE_REAL_DISPLAY();
        engine = std::make_unique<engine_double::EngineDouble>(kKey, gui::CHANNEL_KEY_ID);
        engine->setConfig("quorlix", shippedTemplate("quorlix.conf"));
        // No account: what the windows do with accounts is tested on its own.
        engine->setAccounts({});
    }

    void start(const std::vector<std::string>& environment = {})
    {
        program = std::make_unique<GuiProgram>(QUORLIX_GUI_PROGRAM, "127.0.0.1", engine->port(),
                                               kKey, environment);
        window = waitForWindow(program->pid(), kSimpleTitle);
        ASSERT_NE(window, 0u) << program->standardError();
        simpleForm = std::make_unique<MainDialogSimple>(nullptr, nullptr, Qt::Window);
        layOutUnseen(simpleForm.get());
    }

    // A click on the widget's middle, or, for a check box, on its box
    // (a click beside the text does not toggle it).
    void clickIn(WindowId target, QWidget* form, const char* name, bool checkBox = false)
    {
        const QRect r = rectInWindow(form, name);
        ASSERT_FALSE(r.isEmpty()) << name;
        focus(target);
        click(target, checkBox ? QPoint(r.left() + 8, r.center().y()) : r.center());
    }

    // The waiting dialog once it shows (after its few seconds), stopped as
    // the user chooses; true when it is gone within the deadline.
    bool stopTheWait(const QString& what, StopBy by, const std::vector<WindowId>& known,
                     const char* picture = nullptr)
    {
        const WindowId dialog = waitForNewBox(program->pid(), known);
        EXPECT_NE(dialog, 0u) << "no waiting dialog";
        if (dialog == 0)
            return false;
        if (picture) {
            // Once painted (a window just mapped is black on this server).
            waitUntil([&] { return grab(dialog).pixelColor(5, 5) != QColor(Qt::black); }, 5s);
            EXPECT_FALSE(savePicture(dialog, picture).isEmpty());
        }
        focus(dialog);
        if (by == StopBy::Mouse)
            click(dialog, stopButtonIn(what));
        else
            key("Escape");
        return waitGone(program->pid(), dialog, kStopDeadline);
    }

    // The one message box that says what was not done, answered with
    // Return; true when it showed and went.
    bool answerTheBox(const std::vector<WindowId>& known, const char* picture = nullptr)
    {
        const WindowId box = waitForNewBox(program->pid(), known, kStopDeadline);
        if (box == 0)
            return false;
        if (picture) {
            EXPECT_FALSE(savePicture(box, picture).isEmpty());
        }
        focus(box);
        key("Return");
        return waitGone(program->pid(), box, kStopDeadline);
    }

    // Runs check on each small screen (defined with the screen tests).
    void onEachSmallScreen(const std::function<void(const SmallScreen&, bool own)>& check);

    std::unique_ptr<engine_double::EngineDouble> engine;
    std::unique_ptr<GuiProgram> program;
    std::unique_ptr<MainDialogSimple> simpleForm;
    WindowId window = 0;
};

// A mode switch whose configuration read gets no answer: the user stops the
// wait by mouse or by Escape, the dialog goes at once, a box says that the
// expert window was not opened, and the user is where he was. The answer
// that the engine gives later changes nothing.
TEST_F(Waits, StoppedModeSwitchLeavesTheUserInTheSimpleWindow)
{
    for (const StopBy by : {StopBy::Mouse, StopBy::Escape}) {
        SCOPED_TRACE(by == StopBy::Mouse ? "mouse" : "escape");
        SetUp();
        start();
        engine->failRepliesTo(CMD_GET_CONFIG, engine_double::Fault::Silent);
        focus(window);
        keys({"alt+m", "e"});
        EXPECT_TRUE(stopTheWait(QStringLiteral("Reading the configuration"), by, {},
                                by == StopBy::Mouse ? "wait-mode-switch" : nullptr));
        EXPECT_TRUE(answerTheBox({}, by == StopBy::Mouse ? "wait-mode-switch-told" : nullptr));
        engine->failRepliesTo(CMD_GET_CONFIG, std::nullopt);

        EXPECT_TRUE(program->running());
        EXPECT_EQ(windowsOf(program->pid(), kSimpleTitle).size(), 1u);
        EXPECT_TRUE(windowsOf(program->pid(), kExpertTitle).empty());
        // The user goes on: the next switch works.
        focus(window);
        keys({"alt+m", "e"});
        EXPECT_NE(waitForWindow(program->pid(), kExpertTitle, kStopDeadline), 0u);
        EXPECT_EQ(userRequests(*engine),
                  (std::vector<std::string>{"GET_CONFIG quorlix", "GET_CONFIG quorlix",
                                            "GET_CONFIG quorlix"}));
        EXPECT_TRUE(engine->errors().empty()) << ::testing::PrintToString(engine->errors());
        program.reset();
    }
}

// A passphrase change without an answer: stopped by mouse or by Escape, it
// says that whether the passphrase changed is not known; the dialog stays
// for another try, and the program keeps talking to the engine.
TEST_F(Waits, StoppedPassphraseChangeIsTold)
{
    for (const StopBy by : {StopBy::Mouse, StopBy::Escape}) {
        SCOPED_TRACE(by == StopBy::Mouse ? "mouse" : "escape");
        SetUp();
        start();
        engine->setPassphrase("old secret");
        engine->failRepliesTo(CMD_CHANGE_PASSPHRASE, engine_double::Fault::Silent);
        clickIn(window, simpleForm.get(), "buttonLoginSettings");
        const WindowId login = waitForWindow(program->pid(), "^Login Passphrase$", kStopDeadline);
        ASSERT_NE(login, 0u);
        focus(login);
        ASSERT_TRUE(runCommand({"xdotool", "type", "--delay", "20", "old secret"}));
        key("Tab");
        ASSERT_TRUE(runCommand({"xdotool", "type", "--delay", "20", "new secret"}));
        key("Tab");
        ASSERT_TRUE(runCommand({"xdotool", "type", "--delay", "20", "new secret"}));
        LoginSettingsDialog loginForm(nullptr, nullptr, false);
        layOutUnseen(&loginForm);
        clickIn(login, &loginForm, "buttonOk");

        EXPECT_TRUE(stopTheWait(QStringLiteral("Changing the passphrase"), by, {}));
        // The passphrase dialog's boxes carry its caption.
        const WindowId told = waitForWindow(program->pid(), "^Login Settings$", kStopDeadline);
        ASSERT_NE(told, 0u);
        if (by == StopBy::Mouse) {
            EXPECT_FALSE(savePicture(told, "wait-passphrase-told").isEmpty());
        }
        focus(told);
        key("Return");
        EXPECT_TRUE(waitForNoWindow(program->pid(), "^Login Settings$", kStopDeadline));
        EXPECT_EQ(windowsOf(program->pid(), "^Login Passphrase$").size(), 1u);
        EXPECT_TRUE(program->running());
        engine->failRepliesTo(CMD_CHANGE_PASSPHRASE, std::nullopt);
        // Still talking to the engine: the poller's next rounds arrive.
        const std::size_t before = engine->requests().size();
        EXPECT_TRUE(waitUntil([&] { return engine->requests().size() >= before + 2; }, 10s));
        const std::vector<std::string> sent = userRequests(*engine);
        EXPECT_EQ(std::count(sent.begin(), sent.end(), "CHANGE_PASSPHRASE"), 1);
        EXPECT_TRUE(engine->errors().empty()) << ::testing::PrintToString(engine->errors());
        program.reset();
    }
}

// SIGTERM while the window waits on an engine that does not answer: the
// program ends with 0 long before the engine could, its settings saved.
TEST_F(Waits, SigtermEndsTheProgramDuringAStalledExchange)
{
    start();
    engine->failRepliesTo(CMD_GET_CONFIG, engine_double::Fault::Silent);
    focus(window);
    keys({"alt+m", "e"});
    ASSERT_NE(waitForNewBox(program->pid(), {}), 0u);
    program->kill(SIGTERM);
    EXPECT_EQ(program->waitForExit(), 0) << program->standardError();
    EXPECT_TRUE(engine->errors().empty()) << ::testing::PrintToString(engine->errors());
}

// The engine goes away with a change in the window; the user quits with
// Cancel and chooses Save: one box says that nothing was saved and why, and
// "Quit" ends the program (status 1: the engine was lost) instead of
// leaving it open.
TEST_F(Waits, QuitAndSaveAfterTheEngineWentAway)
{
    start();
    clickIn(window, simpleForm.get(), "display_status_popups_checkbox", true);
    // Right after one of the poller's rounds, so that the user is first.
    const auto polls = [&] {
        const auto r = engine->requests();
        return std::count_if(r.begin(), r.end(),
                             [](const engine_double::Request& q) { return q.command == CMD_POLL; });
    };
    const auto seen = polls();
    ASSERT_TRUE(waitUntil([&] { return polls() > seen; }, 10s));
    engine.reset();
    clickIn(window, simpleForm.get(), "buttonCancel");
    const WindowId question = waitForNewBox(program->pid(), {});
    ASSERT_NE(question, 0u) << "no save question; running: " << program->running() << "\n"
                            << program->standardError();
    focus(question);
    key("Return");  // "&Save"
    // Save first waits for the engine (its waiting dialog shows after a few
    // seconds while the channel tries again), then says why nothing was saved.
    // The waiting dialog stays as long as the channel tries, which on a busy
    // machine is long: each is waited for as long as a program's end.
    std::vector<WindowId> known{question};
    WindowId told = waitForNewBox(program->pid(), known, 60s);
    if (told != 0 && waitGone(program->pid(), told, 60s)) {
        known.push_back(told);
        told = waitForNewBox(program->pid(), known, 60s);
    }
    ASSERT_NE(told, 0u) << "nothing said about the failed save; running: " << program->running()
                        << "\n" << program->standardError();
    EXPECT_FALSE(savePicture(told, "quit-save-without-engine").isEmpty());
    focus(told);
    key("alt+q");
    // On its way out the program waits a second and says goodbye to the
    // engine, whose channel tries five times a second apart to connect to
    // the engine that is gone: about 7 s before it ends, longer on a busy
    // machine.
    EXPECT_EQ(program->waitForExit(), 1) << program->standardError();
}

// A start whose configuration read gets no answer: the waiting dialog shows
// (the splash screen gone), Stop Waiting ends the wait, a box says why the
// program ends, and it ends with 1 when the box is answered.
TEST_F(Waits, StartupFailureIsToldInAWindow)
{
    engine->failRepliesTo(CMD_GET_CONFIG, engine_double::Fault::Silent);
    program = std::make_unique<GuiProgram>(QUORLIX_GUI_PROGRAM, "127.0.0.1", engine->port(), kKey);
    EXPECT_TRUE(stopTheWait(QStringLiteral("Reading the configuration"), StopBy::Mouse, {},
                            "wait-start"));
    EXPECT_TRUE(answerTheBox({}, "start-failure-told"));
    EXPECT_EQ(program->waitForExit(), 1) << program->standardError();
    EXPECT_NE(program->standardError().find(
                  "[GUI]: Cannot read the configuration from Quorlix Mail, exiting..."),
              std::string::npos)
        << program->standardError();
    EXPECT_TRUE(windowsOf(program->pid(), kSimpleTitle).empty());
}

// No engine to be found at the start, from a fresh home folder: the box
// says where the program looked, or, when it knows no port or one that is
// none, says that instead of naming a port it never tried. The user
// selects the box's text with the mouse (the test reads what was
// selected), it is pictured, and answered; the program then ends with 1 and
// the line of an engine that cannot be reached.
TEST_F(Waits, NoEngineAtStartIsToldWithWhereItWasLookedFor)
{
    const std::string dead = std::to_string(channel_test::deadPort());
    const std::string ends = "\n\nThe configuration program ends.";
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        std::string told;
    };
    const Case cases[] = {
        // Started as a user starts it, without a word: no settings file
        // and no "-p" leave the settings' "none" (-1).
        {"no-port", {},
         "Quorlix Mail could not be reached: no port is known for it.\n"
         "None was given with -p, and the settings hold none." + ends},
        {"port-0", {"-h", "127.0.0.1", "-p", "none"},
         "Quorlix Mail could not be reached: 0 is not a valid port\n"
         "(a port is a number from 1 to 65535)." + ends},
        {"port-70000", {"-h", "127.0.0.1", "-p", "70000"},
         "Quorlix Mail could not be reached: 70000 is not a valid port\n"
         "(a port is a number from 1 to 65535)." + ends},
        {"nothing-listens", {"-h", "127.0.0.1", "-p", dead},
         "Quorlix Mail could not be reached at 127.0.0.1, port " + dead +
             " (Cannot connect to transformer)." + ends},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        program = std::make_unique<GuiProgram>(QUORLIX_GUI_PROGRAM, c.arguments);
        // The line comes before the box, and after the waiting dialog of a
        // connection that was tried (it carries the same title).
        ASSERT_TRUE(waitUntil([&] {
            return program->standardError().find("Cannot connect to transformer\n") != std::string::npos;
        })) << program->standardError();
        const WindowId box = waitForWindow(program->pid(), kBoxTitle, 60s);
        ASSERT_NE(box, 0u) << program->standardError();
        EXPECT_FALSE(savePicture(box, QStringLiteral("no-engine-%1").arg(c.name)).isEmpty());
        const QRect text = boxTextIn(QString::fromStdString(c.told));
        ASSERT_FALSE(text.isEmpty());
        EXPECT_EQ(selectedText(box, text.topLeft() + QPoint(1, 1), text.bottomRight() - QPoint(1, 1)),
                  c.told);
        focus(box);
        key("Return");
        EXPECT_EQ(program->waitForExit(), 1) << program->standardError();
    }
}

// The small screens every window must fit: a scale of 1.5, a 1024x600
// screen, and both at once.
struct SmallScreen {
    const char* name;
    std::string size;  // of an X server of its own; empty: the test's own
    std::vector<std::string> environment;
    QSize pixels;
    double scale;
};
const SmallScreen kSmallScreens[] = {
    {"scale-1.5", "", {"QT_SCALE_FACTOR=1.5"}, QSize(1280, 1024), 1.5},
    {"1024x600", "1024x600x24", {}, QSize(1024, 600), 1.0},
    {"1024x600-scale-1.5", "1024x600x24", {"QT_SCALE_FACTOR=1.5"}, QSize(1024, 600), 1.5},
};

// No window manager frames windows on this server. One that frames a window
// where it stands puts the title bar, with its buttons, above the contents:
// they keep room for it.
const int kTitleBar = 24;

// The window lies whole on the screen, with room above it for its title bar.
// A window is fitted once it has laid itself out, and again whenever texts
// that arrive grow it: the check waits for it to lie there, as a user would
// look once it has settled.
void expectOnScreen(WindowId window, const SmallScreen& screen)
{
    ASSERT_TRUE(waitUntil([&] { return geometryOf(window).height() > 0; }, 5s));
    const QRect screenArea(QPoint(0, kTitleBar), QPoint(screen.pixels.width() - 1, screen.pixels.height() - 1));
    waitUntil([&] { return screenArea.contains(geometryOf(window)); }, 30s);
    const QRect at = geometryOf(window);
    EXPECT_GE(at.top(), 0) << at.top();
    EXPECT_GE(at.left(), 0) << at.left();
    EXPECT_LE(at.bottom(), screen.pixels.height() - 1) << at.bottom();
    EXPECT_LE(at.right(), screen.pixels.width() - 1) << at.right();
    EXPECT_GE(at.top(), kTitleBar) << "no room above the window for its title bar";
}

// Runs check on each small screen with the program started fresh on it; own
// tells whether the screen is the test's own display, the one pictures come
// from.
void Waits::onEachSmallScreen(const std::function<void(const SmallScreen&, bool own)>& check)
{
    const std::string ownDisplay = displayName();
    for (const SmallScreen& screen : kSmallScreens) {
        SCOPED_TRACE(screen.name);
        std::unique_ptr<Xvfb> small;
        if (!screen.size.empty()) {
            small = std::make_unique<Xvfb>(screen.size);
            ASSERT_TRUE(small->running()) << small->why();
            setDisplay(small->display(), std::string());
            ::setenv("DISPLAY", small->display().c_str(), 1);
        }
        SetUp();
        start(screen.environment);
        if (window != 0)
            check(screen, !small);
        program.reset();
        if (small) {
            setDisplay(ownDisplay, std::string());
            ::setenv("DISPLAY", ownDisplay.c_str(), 1);
        }
    }
}

// The expert window, opened from the simple one at a scale of 1.5, on a
// 1024x600 screen and on both at once, lies whole on the screen, its top
// edge (where a window manager puts the title bar and its buttons)
// included.
TEST_F(Waits, ExpertWindowOpensOnTheScreen)
{
    onEachSmallScreen([&](const SmallScreen& screen, bool own) {
        if (own) {
            EXPECT_FALSE(savePicture(window, QString("start-%1").arg(screen.name)).isEmpty());
        }
        focus(window);
        keys({"alt+m", "e"});
        const WindowId expert = waitForWindow(program->pid(), kExpertTitle, kStopDeadline);
        ASSERT_NE(expert, 0u);
        expectOnScreen(expert, screen);
        if (own) {
            EXPECT_FALSE(savePicture(expert, QString("expert-%1").arg(screen.name)).isEmpty());
        }
    });
}

// The help window, opened from the simple window's Help menu, lies whole on
// each small screen with its title bar's room, and its Close button, where
// the dialog's layout puts it, closes it at a click.
TEST_F(Waits, HelpWindowOpensOnTheScreenWithItsButtonsReachable)
{
    const char kHelpTitle[] = "^Quorlix Mail - Help$";
    onEachSmallScreen([&](const SmallScreen& screen, bool own) {
        focus(window);
        keys({"alt+h", "Return"});  // the Help menu's first item: Help
        const WindowId help = waitForWindow(program->pid(), kHelpTitle, kStopDeadline);
        ASSERT_NE(help, 0u) << program->standardError();
        expectOnScreen(help, screen);
        if (own) {
            waitUntil([&] { return grab(help).pixelColor(5, 5) != QColor(Qt::black); }, 5s);
            EXPECT_FALSE(savePicture(help, QString("help-%1").arg(screen.name)).isEmpty());
        }
        // A copy laid out here at the dialog's size in the program's own
        // units shows where Close lies; the program draws it scaled.
        const QSize shown = geometryOf(help).size();
        HelpDialog copy;
        layOutUnseen(&copy);
        copy.resize(QSize(qRound(shown.width() / screen.scale), qRound(shown.height() / screen.scale)));
        layOutUnseen(&copy);
        const QRect close = rectInWindow(&copy, "buttonClose");
        ASSERT_FALSE(close.isEmpty());
        const QPoint at(qRound(close.center().x() * screen.scale), qRound(close.center().y() * screen.scale));
        ASSERT_LT(at.y(), shown.height());
        focus(help);
        click(help, at);
        EXPECT_TRUE(waitForNoWindow(program->pid(), kHelpTitle, kStopDeadline))
            << "Close did not take the click at " << at.x() << "," << at.y();
    });
}

}  // namespace

namespace {

// A configuration that the program refuses (a NUL byte in it) is said in a
// box over the window, once the window is on the screen; the splash screen
// and the screen's corner are not where it opens.
TEST_F(Waits, RefusedConfigurationIsToldOverTheWindow)
{
    std::string text = shippedTemplate("quorlix.conf");
    text.insert(text.find("TR_NETWORK_TIMEOUT"), std::string("X\0Y\n", 4));
    engine->setConfig("quorlix", text);
    program = std::make_unique<GuiProgram>(QUORLIX_GUI_PROGRAM, "127.0.0.1", engine->port(), kKey);
    const WindowId box = waitForNewBox(program->pid(), {});
    ASSERT_NE(box, 0u) << program->standardError();
    window = waitForWindow(program->pid(), kSimpleTitle, kStopDeadline);
    ASSERT_NE(window, 0u);
    ASSERT_TRUE(waitUntil([&] { return geometryOf(box).width() > 0; }, 5s));
    const QRect boxAt = geometryOf(box);
    const QRect windowAt = geometryOf(window);
    EXPECT_TRUE(windowAt.contains(boxAt.center())) << boxAt.x() << "," << boxAt.y() << " in "
                                                   << windowAt.x() << "," << windowAt.y();
    waitUntil([&] { return grab(box).pixelColor(5, 5) != QColor(Qt::black); }, 5s);
    EXPECT_FALSE(savePicture(box, "refused-configuration-told").isEmpty());
    focus(box);
    key("Return");
    EXPECT_TRUE(waitGone(program->pid(), box, kStopDeadline));
    EXPECT_TRUE(program->running());
}

}  // namespace

namespace {

// Tab through the recipient strategies as a user does: each stop looks
// different from the one before (the focus shows where it went).
TEST_F(Waits, RecipientStrategiesShowEveryTabStop)
{
    start();
    clickIn(window, simpleForm.get(), "buttonRecipientStrategy");
    const WindowId dialog =
        waitForWindow(program->pid(), "^Individual Recipient Strategies$", kStopDeadline);
    ASSERT_NE(dialog, 0u);
    focus(dialog);
    waitUntil([&] { return grab(dialog).pixelColor(5, 5) != QColor(Qt::black); }, 5s);
    QImage before = grab(dialog);
    for (int stop = 1; stop <= 4; ++stop) {
        SCOPED_TRACE(stop);
        key("Tab");
        QImage after;
        EXPECT_TRUE(waitUntil([&] { return (after = grab(dialog)) != before; }, 3s))
            << "a Tab stop without visible focus";
        savePicture(dialog, QString("recipient-tab-%1").arg(stop));
        before = after;
    }
}

}  // namespace
