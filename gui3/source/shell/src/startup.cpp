// Start-up of the configuration program: the command line, the channel and
// its handshake, the application controller, and cleanup in reverse order.
#include <guishell/startup.h>

#include <guishell/guiconfig.h>
#include <guishell/enginewait.h>
#include <guishell/splashwidget.h>

#include <cipherpp/rng.h>
#include <configfilemanager/config_file_manager.h>
#include <guichannel/transformer_interface.h>
#include <guiutil/messages.h>

#include <QApplication>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

char keyBuffer[KEY_BUFFER_SIZE] = {};
const char* programPath = nullptr;
gui::MainController* guiControl = nullptr;

namespace {

bool cleanedUp = false;

// The C library's decimal reading: leading blanks skipped, digits up to the
// first other character, 0 without digits; out-of-range values are held at
// the limits instead of overflowing.
std::int32_t decimalValue(const char* text) {
    errno = 0;
    const long value = std::strtol(text, nullptr, 10);
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return static_cast<std::int32_t>(value);
}

}  // namespace

void showUsageText() {
    std::cout << "Usage: " << std::endl
              << "    -h <param> Host to connect to." << std::endl
              << "    -p <param> Port to connect to." << std::endl
              << "    -k <param> Key to use for encryption." << std::endl;
}

bool parseArgument(const char* option, const char* value) {
    if (std::strcmp(option, "-k") == 0) {
        std::memset(keyBuffer, 0, sizeof keyBuffer);
        std::strncpy(keyBuffer, value, KEY_BUFFER_SIZE - 1);
        return true;
    }
    if (std::strcmp(option, "-h") == 0) {
        GuiConfig::instance()->m_orvtraHost = value;
        return true;
    }
    if (std::strcmp(option, "-p") == 0) {
        GuiConfig::instance()->m_orvtraPort = decimalValue(value);
        return true;
    }
    std::cerr << "[GUI]: Unknown parameter: " << option << " " << value << std::endl;
    return false;
}

namespace {

// Once copied into keyBuffer, the key must not stay readable for other
// processes in /proc/<pid>/cmdline (ps shows it from there): every "-k"
// value is overwritten in place. The option itself stays.
void eraseKeyArguments(int argc, char** argv) {
    for (int i = 1; i + 1 < argc; i += 2)
        if (std::strcmp(argv[i], "-k") == 0)
            explicit_bzero(argv[i + 1], std::strlen(argv[i + 1]));
}

[[noreturn]] void badCommandLine() {
    throw gui::StartupEnded(EXIT_STATUS_COMMAND_LINE, gui::StartupEnded::StandardError, "");
}

// Options of two dashes were answered before start-up (programoptions.h).
void parseArgumentPairs(int argc, char** argv) {
    switch (argc) {
        case 1:
            return;
        case 3:
            if (!parseArgument(argv[1], argv[2])) showUsageText();
            return;
        case 5:
            if (!parseArgument(argv[1], argv[2]) || !parseArgument(argv[3], argv[4]))
                badCommandLine();
            return;
        case 7:
            if (!parseArgument(argv[1], argv[2]) || !parseArgument(argv[3], argv[4]) ||
                !parseArgument(argv[5], argv[6]))
                showUsageText();
            return;
        default:
            std::cerr << "[GUI]: Wrong number of Arguments supplied.Exiting..." << std::endl;
            showUsageText();
            badCommandLine();
    }
}

}  // namespace

void parseArguments(int argc, char** argv) {
    parseArgumentPairs(argc, argv);
    eraseKeyArguments(argc, argv);
}

namespace {

// What start-up made before it had to stop: undone in reverse, without a
// goodbye to an engine that was never greeted.
struct StartupUndo {
    std::unique_ptr<SplashWidget> splash;
    bool armed = true;
    ~StartupUndo() {
        if (!armed) return;
        splash.reset();
        ConfigFileManager::destroyInstance();
        delete gui::TransformerInterface::instance();
        GuiConfig::destroyInstance();
    }
};

QString startupText(const char* text) {
    return QCoreApplication::translate("gui::Startup", text);
}

// The port the settings hold when none was ever given: no port at all.
constexpr std::int32_t kNoPort = -1;

// A port outside 1 to 65535 names no engine: the socket layer would cut it
// to 16 bits and knock at some other port (the "none" of -1 at 65535), so
// no connection is tried and the user is told what is wrong with it.
bool validPort(std::int32_t port) { return port >= 1 && port <= 65535; }

QString badPortText(std::int32_t port) {
    if (port == kNoPort)
        return startupText("Quorlix Mail could not be reached: no port is known for it.\n"
                           "None was given with -p, and the settings hold none.\n\n"
                           "The configuration program ends.");
    return startupText("Quorlix Mail could not be reached: %1 is not a valid port\n"
                       "(a port is a number from 1 to 65535).\n\n"
                       "The configuration program ends.")
        .arg(port);
}

// A failed start told to the user as well: without a window the line on a
// standard stream alone is seen by nobody. The line is written first, so
// that whoever reads the streams has it while the box is up.
void showFailure(const QString& text) {
    QString shown = text;
    shown.remove(QStringLiteral("[GUI]: "));
    guiutil::showMessageBox(guiutil::MessageIcon::Critical, nullptr,
                            QStringLiteral("Quorlix Mail"), shown);
}

[[noreturn]] void endStartup(const gui::StartupEnded& end, const QString& shown) {
    (end.stream() == gui::StartupEnded::StandardOutput ? std::cout : std::cerr)
        << end.what() << std::endl;
    showFailure(shown);
    throw gui::StartupEnded(end.status(), end.stream(), "");
}

// Why start-up ends before there is a window, and what the user is shown.
struct Refusal {
    gui::StartupEnded end;
    QString shown;
};

// The handshake with the engine, waited for while the splash goes on
// painting; what ends start-up when there is no engine to work with.
std::optional<Refusal> greetEngine(gui::TransformerInterface& channel, const GuiConfig& config) {
    if (!validPort(config.m_orvtraPort)) {
        // On standard error as for an engine that cannot be reached.
        return Refusal{gui::StartupEnded(EXIT_STATUS_ENGINE, gui::StartupEnded::StandardError,
                                         "Cannot connect to transformer"),
                       badPortText(config.m_orvtraPort)};
    }
    std::optional<gui::StartupEnded> refused;
    const auto greeting = gui::EngineWait::run(startupText("Connecting"), [&] {
        try {
            channel.handshake();
        } catch (const gui::EngineUnreachable& e) {
            refused.emplace(EXIT_STATUS_ENGINE, gui::StartupEnded::StandardError, e.what());
        } catch (const std::exception& e) {
            refused.emplace(EXIT_STATUS_ENGINE, gui::StartupEnded::StandardOutput, e.what());
        }
    });
    if (greeting == gui::EngineWait::Stopped) {
        return Refusal{gui::StartupEnded(EXIT_STATUS_ENGINE, gui::StartupEnded::StandardError,
                                         "Cannot connect to transformer"),
                       startupText("You stopped waiting for Quorlix Mail to answer.\n\nThe "
                                   "configuration program ends.")};
    }
    if (!refused) return std::nullopt;
    if (refused->stream() == gui::StartupEnded::StandardError) {
        return Refusal{*refused,
                       startupText("Quorlix Mail could not be reached at %1, port %2 (%3).\n\nThe "
                                   "configuration program ends.")
                           .arg(QString::fromStdString(config.m_orvtraHost))
                           .arg(config.m_orvtraPort)
                           .arg(QString::fromStdString(refused->what()))};
    }
    return Refusal{*refused, QString::fromStdString(refused->what())};
}

// The main controller, made once the engine has answered. Without the
// configuration there is nothing to show: start-up ends, and the engine is
// told that this window is gone, or it would refuse the next one.
void makeMainController(const gui::MainControllerFactory& makeController, StartupUndo& undo) {
    try {
        guiControl = makeController();
    } catch (const gui::StartupError& e) {
        ConfigFileManager::destroyInstance();
        delete gui::TransformerInterface::instance();
        undo.splash.reset();
        endStartup(gui::StartupEnded(EXIT_STATUS_ENGINE, gui::StartupEnded::StandardError,
                                     e.what()),
                   e.shown().empty() ? QString::fromStdString(e.what())
                                     : QString::fromStdString(e.shown()));
    }
}

}  // namespace

bool initApplication(int argc, char** argv, const gui::MainControllerFactory& makeController) {
    StartupUndo undo;
    undo.splash = std::make_unique<SplashWidget>(nullptr);
    QCoreApplication::processEvents();

    ensureGlobalRng(globalRng);
    globalRng->start("");

    GuiConfig* config = GuiConfig::instance();
    config->load();

    parseArguments(argc, argv);
    QCoreApplication::processEvents();

    // The key is passed on and never shown: it is the channel's secret.
    gui::TransformerInterface* channel =
        new gui::TransformerInterface(config->m_orvtraHost, config->m_orvtraPort,
                                      std::string(keyBuffer));
    QCoreApplication::processEvents();

    if (const std::optional<Refusal> refusal = greetEngine(*channel, *config)) {
        undo.splash->hide();
        endStartup(refusal->end, refusal->shown);
    }

    makeMainController(makeController, undo);
    undo.armed = false;
    QCoreApplication::processEvents();

    guiControl->show();

    undo.splash->hide();
    undo.splash.reset();
    return true;
}

void cleanup() {
    if (cleanedUp) return;
    cleanedUp = true;
    if (guiControl) {
        delete guiControl;
        guiControl = nullptr;
    }
    ConfigFileManager::destroyInstance();
    GuiConfig::destroyInstance();
    delete gui::TransformerInterface::instance();
}
