// The application controller in-process, against the engine double: an
// engine that stops, comes back or changes its key while a window shows
// unsaved edits, an engine that answers slowly during a mode switch, and a
// user who stops waiting. The boxes and dialogs are the real ones, answered
// by a timer.
#include <guiwindows/control.h>

#include <gui_test_support/account_test_support.h>
#include <gui_test_support/channel_test_support.h>
#include <gui_test_support/controller_test_support.h>

#include <guiaccounts/poller.h>
#include <guishell/enginewait.h>
#include <guishell/guiconfig.h>

#include <configfilemanager/config_file_manager.h>
#include <engine_double/engine_double.h>
#include <guichannel/transformer_interface.h>
#include <guiforms/maindialogadvanced.h>
#include <guiforms/maindialogsimple.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QProgressDialog>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "control_fixture.h"

namespace {

using namespace std::chrono_literals;
using controller_test::ModalCloser;
using control_test::ControlTest;
using control_test::processUntil;

// The engine stops while the expert window shows an unsaved edit: the
// window says so (the settings file saved already), the user waits, the
// engine comes back with the same key and another configuration, and the
// window shows it while the edit stays, to be sent by the next Apply.
TEST_F(ControlTest, EngineThatStopsAndComesBackKeepsTheUnsavedEdit)
{
    startControl(0);
    MainDialogAdvanced* window = m_control->advancedDialog();
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->networkTimeoutLabel->text(), "30 seconds");
    window->logSignatures->click();
    ASSERT_TRUE(window->logSignatures->isChecked());
    ::remove(settingsFile().c_str());

    QString lossText;
    bool settingsSavedFirst = false;
    bool waitingSeen = false;
    ModalCloser closer([&](QWidget* modal) {
        if (auto* box = qobject_cast<QMessageBox*>(modal)) {
            lossText = box->text();
            settingsSavedFirst = ::access(settingsFile().c_str(), F_OK) == 0;
            for (QAbstractButton* b : box->buttons())
                if (b->text() == "&Wait for Quorlix Mail")
                    b->click();
        } else if (modal->objectName() == "engineLostDialog" && !waitingSeen) {
            waitingSeen = true;
            startEngine(m_key, m_port, 64);  // back, with another timeout
        }
    });
    m_engine.reset();  // the engine stops
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(processUntil([&] { return waitingSeen && !QApplication::activeModalWidget(); },
                             30000));
    ::testing::internal::GetCapturedStderr();

    EXPECT_TRUE(lossText.startsWith("Quorlix Mail is not running")) << lossText.toStdString();
    EXPECT_TRUE(lossText.contains("were not sent")) << lossText.toStdString();
    EXPECT_TRUE(settingsSavedFirst);
    EXPECT_EQ(m_control->exitStatus(), 0);
    EXPECT_FALSE(gui::EngineLink::instance()->isLost());
    // The engine's new value where the user changed nothing, the edit kept.
    EXPECT_EQ(window->networkTimeoutLabel->text(), "1 minute 4 seconds");
    EXPECT_TRUE(window->logSignatures->isChecked());
    EXPECT_TRUE(window->buttonApply->isEnabled());
    EXPECT_EQ(m_control->advancedDialog()->addresses->count(), 2);

    window->buttonApply->click();
    ASSERT_TRUE(processUntil([&] { return requestsOf(CMD_PUT_CONFIG, "quorlix") == 1; }, 5000));
    const std::string sent = *m_engine->config("quorlix");
    EXPECT_NE(sent.find("TR_LOG_SIGNATURES_REPORTS=yes"), std::string::npos) << sent;
    EXPECT_NE(sent.find("TR_NETWORK_TIMEOUT=64"), std::string::npos) << sent;
}

// The engine comes back under another key: the window says that the key is
// no longer taken, and Quit ends the program with status 1, the settings
// file saved.
TEST_F(ControlTest, EngineWithANewKeyIsToldAndQuitEndsWithStatusOne)
{
    startControl(1);
    ASSERT_NE(m_control->simpleDialog(), nullptr);
    EXPECT_EQ(m_control->advancedDialog(), nullptr) << "the expert window is built at the first switch";

    QString lossText;
    ModalCloser closer([&](QWidget* modal) {
        if (auto* box = qobject_cast<QMessageBox*>(modal)) {
            lossText = box->text();
            for (QAbstractButton* b : box->buttons())
                if (b->text() == "&Quit")
                    b->click();
        }
    });
    startEngine(channel_test::makeChannelKey(), m_port);
    m_engine->answerUnreadableRequests(true);
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(processUntil([&] { return m_quits > 0; }, 20000));
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Error connecting to quorlix-mail\n"), std::string::npos) << err;
    EXPECT_TRUE(lossText.contains("no longer accepts the key")) << lossText.toStdString();
    EXPECT_EQ(m_control->exitStatus(), 1);
    EXPECT_EQ(::access(settingsFile().c_str(), F_OK), 0);
}

// A slow engine during a mode switch: the configuration is read once (and
// the accounts read at start not again), the window keeps being served
// meanwhile, the pointer turns busy, and a dialog says what is waited for.
TEST_F(ControlTest, SlowSwitchReadsOnceAndKeepsTheWindowAlive)
{
    startControl(1);
    m_engine->setReplyDelay(1500ms);
    const int engineReads = requestsOf(CMD_GET_CONFIG, "quorlix");
    const int accountReads = requestsOf(CMD_GET_CONFIG, "a.x");

    int ticks = 0;
    bool busy = false;
    QString waitingFor;
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, [&] {
        ++ticks;
        if (const QCursor* cursor = QGuiApplication::overrideCursor())
            busy = busy || cursor->shape() == Qt::BusyCursor;
        if (auto* dialog = qobject_cast<QProgressDialog*>(QApplication::activeModalWidget()))
            waitingFor = dialog->labelText();
    });
    tick.start(50);
    QElapsedTimer took;
    took.start();
    m_control->simpleDialog()->switchToExpertModeAction->trigger();
    tick.stop();

    ASSERT_NE(m_control->advancedDialog(), nullptr);
    EXPECT_TRUE(m_control->advancedDialog()->isVisible());
    EXPECT_FALSE(m_control->simpleDialog()->isVisible());
    EXPECT_EQ(requestsOf(CMD_GET_CONFIG, "quorlix"), engineReads + 1);
    EXPECT_EQ(requestsOf(CMD_GET_CONFIG, "a.x"), accountReads);
    EXPECT_GT(took.elapsed(), 1400);
    EXPECT_GT(ticks, 15) << "the GUI thread stood still while the engine was slow";
    EXPECT_TRUE(busy);
    EXPECT_TRUE(waitingFor.contains("Reading the configuration")) << waitingFor.toStdString();
    EXPECT_FALSE(QGuiApplication::overrideCursor());
}

// Stopping the wait cuts the exchange: the switch does not happen, nothing
// counts as a lost engine (the poller's exchange cut with it included), and
// the channel works again afterwards.
TEST_F(ControlTest, StoppingTheWaitLeavesTheUserWhereHeWas)
{
    startControl(1);
    controller_test::LossWatch losses;
    m_engine->failRepliesTo(CMD_GET_CONFIG, engine_double::Fault::Silent);
    QString stopButton;
    QString told;
    ModalCloser closer([&stopButton, &told](QWidget* modal) {
        if (auto* box = qobject_cast<QMessageBox*>(modal)) {
            told = box->text();
            box->accept();
            return;
        }
        if (modal->objectName() != "engineWaitDialog")
            return;
        for (QPushButton* button : modal->findChildren<QPushButton*>()) {
            stopButton = button->text();
            button->click();
        }
    });
    QElapsedTimer took;
    took.start();
    m_control->simpleDialog()->switchToExpertModeAction->trigger();
    EXPECT_LT(took.elapsed(), 5000);
    EXPECT_EQ(stopButton, "&Stop Waiting");
    EXPECT_EQ(told.toStdString(),
              "The expert window was not opened: the configuration could not be read from "
              "Quorlix Mail: you stopped waiting for Quorlix Mail.");
    EXPECT_TRUE(m_control->simpleDialog()->isVisible());
    EXPECT_EQ(GuiConfig::instance()->m_mode, 1);
    processUntil([] { return false; }, 3000);  // a poll or two
    EXPECT_TRUE(losses.losses().empty());
    EXPECT_FALSE(m_channel->exchangesCancelled());
    m_engine->failRepliesTo(CMD_GET_CONFIG, std::nullopt);
}

}  // namespace
