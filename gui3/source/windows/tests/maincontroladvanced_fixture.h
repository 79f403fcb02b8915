// What the expert window controller's tests share: the engine double with
// its configuration and two accounts, the channel to it, the window and the
// controller, whose boxes and dialogs are answered through its prompts, so
// nothing blocks.
#ifndef GUIWINDOWS_TESTS_MAINCONTROLADVANCED_FIXTURE_H
#define GUIWINDOWS_TESTS_MAINCONTROLADVANCED_FIXTURE_H

#include <gui_test_support/controller_test_support.h>

#include <guiaccounts/accountcontroladvanced.h>
#include <guishell/guiconfig.h>
#include <guiwindows/maincontroladvanced.h>
#include <guiaccounts/ueberitem.h>

#include <configfilemanager/config_file_manager.h>
#include <configfilemanager/transformer_config_channel.h>
#include <engine_double/engine_double.h>
#include <guichannel/transformer_interface.h>
#include <guiforms/keyservereditdialog.h>
#include <guiforms/loginsettingsdialog.h>
#include <guiforms/maindialogadvanced.h>
#include <guiforms/protportdialog.h>
#include <guiforms/skindialog.h>
#include <guiutil/messages.h>

#include <cipherpp/rng.h>

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSlider>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

// Named, not anonymous: every test file's MainControlAdvancedTest cases
// share the one fixture class.
namespace advanced_control_test {

using namespace std::chrono_literals;
using gui::Prompts;
using gui::MainControlAdvanced;

// The channel is built with the same key as the engine double, so the handshake in SetUp can
// succeed.
inline const std::string kKey = "BwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyAhIiMkJSYnKCkqKywtLi8wMTIzNDU2";

// The engine text the manager reads in SetUp; tests rely on its two key servers, with row 1 being
// pgp.example.org:11371, on its three protocols SMTP 25, POP3 110 and SSMTP 465, and on its two
// SMTP authentication entries: mail.example.com on 25 and relay.example.com on 465.
inline const std::string kEngineText =
    "# quorlix\n"
    "TR_NETWORK_TIMEOUT=30\n"
    "TR_KEY_CACHE_EXPIRY=172800\n"
    "TR_PROXY_HTTP_PROXIES=proxy.example.com:8080;second.example.com:3128\n"
    "TR_PROXY_PAC_URL=\n"
    "TR_FPL_UPDATE_MODE=never\n"
    "TR_IMAP_UPLOAD_MODE=sym\n"
    "TR_SUP_MODE=confirm\n"
    "TR_HEADER_REPORT_INCOMING_STATES=subject-short\n"
    "TR_HEADER_REPORT_OUTGOING_STATES=long\n"
    "TR_PROXIES=keys.example.com:0;pgp.example.org:11371\n"
    "TR_PROTOCOLS=SMTP=25;POP3=110;SSMTP=465\n"
    "LSP_PORTS=25,110,465\n"
    "TR_SMTP_SERVER_AUTH=mail.example.com:25:cram-md5;relay.example.com:465:plain\n"
    "TR_STRIP_SIGNATURES=no\n";

// One call of the message prompt as recorded; the answer given back is not kept here but read from
// m_answer at call time.
struct Message {
    Prompts::Icon kind;
    QString caption;
    QString text;
    QStringList buttons;
};

// Each test gets a fresh engine double, channel, manager read, window and controller from SetUp;
// TearDown takes them down in an order where nothing outlives what it refers to.
class MainControlAdvancedTest : public ::testing::Test {
protected:
    // Runs once for the suite, ahead of every SetUp.
    static void SetUpTestSuite() { ensureGlobalRng(globalRng); }

    void SetUp() override
    {
        // The engine double is filled with the engine text, the two accounts, their texts and the
        // passphrase before the channel connects, so the manager's read below finds all of them.
        m_engine = std::make_unique<engine_double::EngineDouble>(kKey, gui::CHANNEL_KEY_ID);
        m_engine->setConfig("quorlix", kEngineText);
        m_engine->setAccounts({{"CK", "alice@example.com"}, {"CK", "bob@example.com"}});
        m_engine->setConfig("alice@example.com", "# account\n");
        m_engine->setConfig("bob@example.com", "# account\n");
        m_engine->setPassphrase("old secret");
        m_channel = std::make_unique<gui::TransformerInterface>("127.0.0.1", m_engine->port(), kKey);
        ::testing::internal::CaptureStdout();
        // The handshake's standard output is captured around the call and dropped.
        m_channel->handshake();
        ::testing::internal::GetCapturedStdout();
        // A failed read stops the test here, before any window or controller exists.
        ASSERT_TRUE(ConfigFileManager::instance()->readConfig());

        m_window = std::make_unique<MainDialogAdvanced>();
        // The controller keeps a reference to the manager singleton, so it must be reset before
        // destroyInstance in TearDown.
        m_control = std::make_unique<MainControlAdvanced>(*ConfigFileManager::instance());
        m_control->setup(m_window.get());
        // From here on every box, dialog, chooser and quit goes to the lambdas of prompts() and
        // none of them blocks.
        m_control->setPrompts(prompts());
    }

    void TearDown() override
    {
        // The controller goes first, since it holds the window and the manager; the engine double
        // stays alive to the end so that its recorded errors can be checked.
        m_control.reset();
        m_window.reset();
        ConfigFileManager::destroyInstance();
        GuiConfig::destroyInstance();
        m_channel.reset();
        // m_engine can already be null when a test has reset it to simulate a stopped engine.
        if (m_engine) {
            EXPECT_TRUE(m_engine->errors().empty()) << ::testing::PrintToString(m_engine->errors());
        }
    }

    Prompts prompts()
    {
        Prompts p;
        p.message = [this](Prompts::Icon kind, QWidget*, const QString& caption,
                           const QString& text, const QStringList& buttons, int, int) {
            // Every message is recorded whatever its icon; the return value is m_answer, read as a
            // button index, so 0 picks the first button.
            m_messages.push_back({kind, caption, text, buttons});
            return m_answer;
        };
        // Each exec runs and removes the next scripted step; once the script is empty, every
        // dialog is rejected, so a dialog reopened more often than scripted ends the loop instead
        // of hanging.
        p.exec = [this](QDialog* dialog) {
            ++m_execs;
            if (m_dialogScript.empty())
                return static_cast<int>(QDialog::Rejected);
            auto step = m_dialogScript.front();
            m_dialogScript.pop_front();
            return step(dialog);
        };
        // Every file and directory chooser returns m_chosenFile whatever caption or filter it
        // gets, so a test sets it before triggering the action.
        p.openFile = [this](QWidget*, const QString&, const QString&, const QString&,
                            const QString&) { return m_chosenFile; };
        p.saveFile = [this](QWidget*, const QString&, const QString&, const QString&,
                            const QString&, QString*) { return m_chosenFile; };
        p.existingDirectory = [this](const QString&) { return m_chosenFile; };
        p.quit = [this] { ++m_quits; };
        return p;
    }

    // Fills the window from the manager's current configuration; tests that need other values edit
    // a copy and call init with it.
    void initFromManager() { m_control->init(ConfigFileManager::instance()->copyConfiguration()); }

    // The engine configuration text after the requests so far.
    std::string engineText() { return m_engine->config("quorlix").value_or(""); }

    // Waits until the engine has taken count engine configuration texts;
    // the channel does not wait for the engine after such a send.
    bool waitForPuts(int count)
    {
        // Polls at most 200 times, 10 ms apart, so roughly two seconds, then answers false instead
        // of waiting on.
        for (int i = 0; i < 200 && engineTextsSent() < count; ++i)
            std::this_thread::sleep_for(10ms);
        return engineTextsSent() >= count;
    }

    int engineTextsSent()
    {
        // Counts only CMD_PUT_CONFIG requests carrying the engine text's name; texts sent for an
        // account address are not counted.
        int n = 0;
        for (const auto& r : m_engine->requests())
            n += r.command == CMD_PUT_CONFIG && r.name == "quorlix";
        return n;
    }

    // Counts every request with this command, whatever name it carries.
    int requestsOf(int command)
    {
        int n = 0;
        for (const auto& r : m_engine->requests())
            n += r.command == command;
        return n;
    }

    std::unique_ptr<engine_double::EngineDouble> m_engine;
    std::unique_ptr<gui::TransformerInterface> m_channel;
    std::unique_ptr<MainDialogAdvanced> m_window;
    std::unique_ptr<MainControlAdvanced> m_control;

    // Tests clear m_messages, m_execs and m_dialogScript themselves between cases; none of them is
    // reset here.
    std::vector<Message> m_messages;
    int m_answer = 0;
    int m_execs = 0;
    std::deque<std::function<int(QDialog*)>> m_dialogScript;
    QString m_chosenFile;
    controller_test::LossWatch m_lossWatch;
    int m_quits = 0;
};

} // namespace advanced_control_test

#endif // GUIWINDOWS_TESTS_MAINCONTROLADVANCED_FIXTURE_H
