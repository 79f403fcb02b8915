// Start-up of the configuration program: the command line, the channel and
// its handshake, the application controller, and cleanup in reverse order.
#include <guishell/startup.h>

#include <guishell/guiconfig.h>
#include <guishell/splashwidget.h>

#include <cipherpp/rng.h>
#include <configfilemanager/config_file_manager.h>
#include <guichannel/transformer_interface.h>

#include <QApplication>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <stdexcept>
#include <string>

char keyBuffer[KEY_BUFFER_SIZE] = {};
const char* programPath = nullptr;
gui::MainController* guiControl = nullptr;

namespace {

bool cleanedUp = false;
// Set once the first window is built: failures after it are reported by the
// configuration manager's failure handler, which may run on the poller.
std::atomic<bool> started{false};

// Ends start-up at once: flushes both streams and leaves without running
// destructors, as the application object and the splash screen still live.
[[noreturn]] void endProcess(int status) {
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    std::_Exit(status);
}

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

void parseArgumentPairs(int argc, char** argv) {
    switch (argc) {
        case 1:
            return;
        case 3:
            if (!parseArgument(argv[1], argv[2])) showUsageText();
            return;
        case 5:
            if (!parseArgument(argv[1], argv[2]) || !parseArgument(argv[3], argv[4]))
                endProcess(EXIT_STATUS_COMMAND_LINE);
            return;
        case 7:
            if (!parseArgument(argv[1], argv[2]) || !parseArgument(argv[3], argv[4]) ||
                !parseArgument(argv[5], argv[6]))
                showUsageText();
            return;
        default:
            std::cerr << "[GUI]: Wrong number of Arguments supplied.Exiting..." << std::endl;
            showUsageText();
            endProcess(EXIT_STATUS_COMMAND_LINE);
    }
}

}  // namespace

void parseArguments(int argc, char** argv) {
    parseArgumentPairs(argc, argv);
    eraseKeyArguments(argc, argv);
}

bool initApplication(int argc, char** argv, const gui::MainControllerFactory& makeController) {
    SplashWidget* splash = new SplashWidget(nullptr);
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
    (void)channel;  // registered as the process-wide instance; cleanup deletes it
    QCoreApplication::processEvents();

    try {
        gui::TransformerInterface::instance()->handshake();
    } catch (const std::exception& e) {
        std::cout << e.what() << std::endl;
        endProcess(EXIT_STATUS_ENGINE);
    }

    // A configuration exchange that failed for good ends the event loop
    // with 0; once the program runs, the user learns why. Start-up says so
    // itself below.
    ConfigFileManager::instance()->setEngineFailureHandler([] {
        if (started)
            std::cerr << "[GUI]: Lost the connection to Quorlix Mail, exiting..." << std::endl;
        requestExit();
    });

    try {
        guiControl = makeController();
    } catch (const gui::StartupError& e) {
        // Nothing to show without the configuration. The engine is told
        // that this window is gone, or it would refuse the next one.
        std::cerr << e.what() << std::endl;
        delete gui::TransformerInterface::instance();
        endProcess(EXIT_STATUS_ENGINE);
    }
    if (exitIsRequested()) {
        // An account's configuration did not arrive either.
        std::cerr << "[GUI]: Cannot read the configuration from Quorlix Mail, exiting..."
                  << std::endl;
        cleanup();
        endProcess(EXIT_STATUS_ENGINE);
    }
    started = true;
    QCoreApplication::processEvents();

    guiControl->show();

    splash->hide();
    delete splash;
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
