// Shared fixture of the account control and poller tests: the engine double
// on loopback, the real command channel and configuration manager over it,
// and dialogs that record what would be shown instead of blocking.
#ifndef GUI_TEST_SUPPORT_ACCOUNT_TEST_SUPPORT_H
#define GUI_TEST_SUPPORT_ACCOUNT_TEST_SUPPORT_H

#include <guiaccounts/accountcontrol.h>
#include <guiaccounts/ueberitem.h>

#include <gui_test_support/controller_test_support.h>

#include <cipherpp/rng.h>
#include <configfilemanager/config_file_manager.h>
#include <configfilemanager/config_text.h>
#include <engine_double/engine_double.h>
#include <guichannel/transformer_interface.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QListWidget>

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace account_test {

// A 48-byte channel key shared by the double and the channel.
inline const std::string kKey = "BwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyAhIiMkJSYnKCkqKywtLi8wMTIzNDU2";

inline std::string endMarker() { return std::string(CONFIG_END_MARKER) + "\n"; }

struct Shown {
    gui::Prompts::Icon icon;
    QString caption;
    QString text;
    QStringList buttons;
    int defaultButton;
    int escapeButton;
};

// Answers message boxes from a queue (0 when empty) and file dialogs with
// preset paths; records everything.
struct FakeDialogs {
    std::vector<Shown> shown;
    std::deque<int> answers;
    QString openPath, savePath, saveFilter;
    QString lastStartPath;
    int fileDialogs = 0;
    int modalRuns = 0;

    gui::Prompts make()
    {
        gui::Prompts d;
        d.message = [this](gui::Prompts::Icon icon, QWidget*, const QString& caption,
                           const QString& text, const QStringList& buttons, int def, int esc) {
            shown.push_back({icon, caption, text, buttons, def, esc});
            if (answers.empty())
                return 0;
            const int a = answers.front();
            answers.pop_front();
            return a;
        };
        d.openFile = [this](QWidget*, const QString&, const QString&, const QString& start,
                            const QString&) {
            ++fileDialogs;
            lastStartPath = start;
            return openPath;
        };
        d.saveFile = [this](QWidget*, const QString&, const QString&, const QString& start,
                            const QString&, QString* filter) {
            ++fileDialogs;
            lastStartPath = start;
            if (filter)
                *filter = saveFilter;
            return savePath;
        };
        d.exec = [this](QDialog*) {
            ++modalRuns;
            return 0;
        };
        return d;
    }
};

// Runs the event loop until done() holds or a second has passed.
inline bool processUntil(const std::function<bool()>& done, int ms = 3000)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > ms)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

inline QStringList rowTexts(QListWidget* box)
{
    QStringList out;
    for (int i = 0; i < box->count(); ++i)
        out << box->item(i)->text();
    return out;
}

// The row that shows text, or null.
inline widgetutil::UeberItem* rowOf(QListWidget* box, const QString& text)
{
    for (int i = 0; i < box->count(); ++i)
        if (box->item(i)->text() == text)
            return static_cast<widgetutil::UeberItem*>(box->item(i));
    return nullptr;
}

class EngineFixture : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ensureGlobalRng(globalRng); }

    void SetUp() override
    {
        engine.setConfig("quorlix", "# quorlix\n" + endMarker());
        channel = std::make_unique<gui::TransformerInterface>("127.0.0.1", engine.port(), kKey);
        ::testing::internal::CaptureStdout();
        channel->handshake();
        ::testing::internal::GetCapturedStdout();
        ConfigFileManager::destroyInstance();
    }

    void TearDown() override
    {
        ConfigFileManager::destroyInstance();
        channel.reset();
        EXPECT_TRUE(engine.errors().empty()) << ::testing::PrintToString(engine.errors());
    }

    // The engine's configuration read into the manager, with the primary
    // address put into the working copy.
    void loadEngineConfig(const std::string& primary = std::string())
    {
        engine.setConfig("quorlix", "# quorlix\n" + endMarker());
        ConfigFileManager* cfm = ConfigFileManager::instance();
        ASSERT_TRUE(cfm->readConfig());
        auto lock = cfm->lock();
        cfm->m_config.m_primary_mail_addr = primary;
    }

    // Lists the accounts (code, address) and gives each a configuration.
    void listAccounts(const std::vector<std::pair<std::string, std::string>>& accounts)
    {
        for (const auto& a : accounts)
            engine.setConfig(a.second, "TR_GLOBAL_ENCR_STRATEGY=try\nTR_GLOBAL_SIGN_STRATEGY=always\n" +
                                           endMarker());
        engine.setAccounts(accounts);
    }

    // Requests of one command, and of one command with one name.
    std::vector<engine_double::Request> sent(int command, const std::string& name = "*") const
    {
        // Commands are fire-and-forget: let the double finish reading them.
        std::size_t seen;
        do {
            seen = engine.requests().size();
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            engine.waitForIdle(std::chrono::milliseconds(2000));
        } while (engine.requests().size() != seen);
        std::vector<engine_double::Request> out;
        for (const auto& r : engine.requests())
            if (r.command == command && (name == "*" || r.name == name))
                out.push_back(r);
        return out;
    }

    engine_double::EngineDouble engine{kKey, gui::CHANNEL_KEY_ID};
    std::unique_ptr<gui::TransformerInterface> channel;
    FakeDialogs dialogs;
    controller_test::LossWatch lossWatch;
};

// An account control of type Control set up on a fresh Form, with the fake
// dialogs in place.
template <class Form, class Control>
class ControlFixture : public EngineFixture {
protected:
    void SetUp() override
    {
        EngineFixture::SetUp();
        form = std::make_unique<Form>();
        control = std::make_unique<Control>(*ConfigFileManager::instance());
        control->setup(form.get());
        control->setDialogs(dialogs.make());
    }

    void TearDown() override
    {
        control.reset();
        form.reset();
        EngineFixture::TearDown();
    }

    std::unique_ptr<Form> form;
    std::unique_ptr<Control> control;
};

}  // namespace account_test

#endif
