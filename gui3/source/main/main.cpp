// quorlix-gui: the configuration program of the mail engine.
//
//   quorlix-gui [-h HOST] [-p PORT] [-k KEY]
//
// Exit statuses: the event loop's result (0) for a normal end, 0 after
// SIGTERM or SIGINT, 1 when the engine refuses or fails the handshake or a
// window's engine exchange fails, 255 for a bad command line.
#include <guishell/startup.h>
#include <guiwindows/control.h>

#include <QApplication>
#include <QObject>
#include <QTranslator>

int main(int argc, char** argv) {
    QApplication* app = new QApplication(argc, argv);
    QObject::connect(app, &QGuiApplication::lastWindowClosed, app, &QCoreApplication::quit);

    // Without the translation the texts stay as written.
    QTranslator* translator = new QTranslator();
    (void)translator->load("gui3_de", ".");
    QCoreApplication::installTranslator(translator);

    programPath = argv[0];
    initApplication(argc, argv, [] { return new gui::Control(); });
    installSignalHandlers();

    int status = runEventLoop();
    status = finishApplication(status);

    delete translator;
    delete app;
    return status;
}
