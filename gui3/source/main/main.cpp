// quorlix-gui: the configuration program of the mail engine.
//
//   quorlix-gui [-h HOST] [-p PORT] [-k KEY]
//   quorlix-gui --help | --version
//
// Exit statuses: the event loop's result (0) for a normal end, 0 after
// SIGTERM or SIGINT, 1 when the engine refuses or fails the handshake or
// the user quits after the engine stopped answering, 255 for a bad command
// line (an unknown option of two dashes before anything else happens), 0
// after "--help" or "--version". Only this function ends the program.
#include <guishell/programoptions.h>
#include <guishell/startup.h>
#include <guiwindows/control.h>

#include <QApplication>
#include <QObject>
#include <QTranslator>

#include <iostream>
#include <memory>
#include <optional>

int main(int argc, char** argv) {
    if (const std::optional<int> status = gui::answerProgramOptions(argc, argv, std::cout, std::cerr))
        return *status;

    auto app = std::make_unique<QApplication>(argc, argv);
    QObject::connect(app.get(), &QGuiApplication::lastWindowClosed, app.get(),
                     &QCoreApplication::quit);

    // Without the translation the texts stay as written.
    auto translator = std::make_unique<QTranslator>();
    (void)translator->load("gui3_de", ".");
    QCoreApplication::installTranslator(translator.get());

    programPath = argv[0];
    try {
        initApplication(argc, argv, [] { return new gui::Control(); });
    } catch (const gui::StartupEnded& end) {
        if (*end.what() != '\0')
            (end.stream() == gui::StartupEnded::StandardOutput ? std::cout : std::cerr)
                << end.what() << std::endl;
        return end.status();
    }
    installSignalHandlers();

    int status = runEventLoop();
    status = finishApplication(status);
    return status;
}
