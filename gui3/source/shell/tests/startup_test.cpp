// Start-up in-process: a handshake the engine refuses is said on standard
// output and shown in a box, and the start-up ends with status 1 without
// making the windows or leaving the splash screen behind.
#include <guishell/guiconfig.h>
#include <guishell/splashwidget.h>
#include <guishell/startup.h>

#include <gui_test_support/channel_test_support.h>
#include <gui_test_support/controller_test_support.h>

#include <engine_double/engine_double.h>
#include <guichannel/transformer_interface.h>

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The engine double answers the greeting with "already connected". The test expects that text on
// standard output, which greetEngine gives only for exceptions other than EngineUnreachable, and
// the box shows that text alone.
TEST(Startup, RefusedHandshakeIsShownInABoxAndEndsTheStartWithStatus1)
{
    // The double is built with the same key and key id as the channel, so the handshake gets as
    // far as the hello reply.
    channel_test::prepareProtection();
    const std::string key = channel_test::makeChannelKey();
    engine_double::EngineDouble engine(key, gui::CHANNEL_KEY_ID);
    engine.setHelloReply(REPLY_GUI_ALREADY_CONNECTED);
    // Three option pairs make argc 7, the case in parseArgumentPairs that reads all three pairs.
    std::vector<std::string> args{"quorlix-gui", "-h", "127.0.0.1", "-p",
                                  std::to_string(engine.port()), "-k", key};
    // argv points into args, and eraseKeyArguments overwrites the key there in place, so args must
    // outlive the call.
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());

    QStringList shown;
    // Records the text of each modal message box and presses Ok, so the box does not block the
    // test.
    controller_test::ModalCloser closer([&shown](QWidget* modal) {
        if (auto* box = qobject_cast<QMessageBox*>(modal)) {
            shown << box->text();
            box->button(QMessageBox::Ok)->click();
        }
    });
    bool made = false;
    ::testing::internal::CaptureStdout();
    try {
        // The factory only notes that it was called; a refused handshake must end start-up before
        // makeMainController runs.
        initApplication(static_cast<int>(argv.size()), argv.data(), [&made] {
            made = true;
            return nullptr;
        });
        ADD_FAILURE() << "a refused start went on";
    } catch (const gui::StartupEnded& end) {
        EXPECT_EQ(end.status(), 1);
        EXPECT_STREQ(end.what(), "");  // already said
    }
    // endStartup writes what() with its "[GUI]: " prefix, and showFailure removes that prefix for
    // the box.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "[GUI]: There seems to be a gui already connected to transformer, exiting...\n");
    EXPECT_EQ(shown, QStringList{"There seems to be a gui already connected to transformer, "
                                 "exiting..."});
    EXPECT_FALSE(made);
    // StartupUndo's destructor runs while the exception leaves initApplication and deletes the
    // splash, the channel and the settings.
    for (QWidget* window : QApplication::topLevelWidgets())
        EXPECT_EQ(dynamic_cast<SplashWidget*>(window), nullptr) << "splash screen left behind";
    EXPECT_EQ(gui::TransformerInterface::instance(), nullptr);
    // The double recorded no error from the exchange.
    EXPECT_TRUE(engine.errors().empty());
}

}  // namespace
