// The simple window controller against the engine double: appearance
// options through Apply, OK and Cancel, and the passphrase change.
#include <guiapp/maincontrolsimple.h>

#include "account_test_support.h"

#include <guiapp/accountcontrol.h>

#include <configfilemanager/config_file_manager.h>
#include <guichannel/transformer_interface.h>
#include <guiforms/loginsettingsdialog.h>
#include <guiforms/maindialogsimple.h>

#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

struct Said {
    QString caption;
    QString text;
    QStringList buttons;
};

class MainControlSimpleTest : public account_test::EngineFixture {
protected:
    void SetUp() override
    {
        EngineFixture::SetUp();
        loadEngineConfig();
        m_window = std::make_unique<MainDialogSimple>();
        m_control = std::make_unique<gui::MainControlSimple>();
        gui::SimplePrompts p;
        p.message = [this](QWidget*, gui::SimplePrompts::Kind, const QString& caption,
                           const QString& text, const QStringList& buttons, int, int) {
            m_said.push_back({caption, text, buttons});
            return m_answer;
        };
        p.exec = [this](QDialog*) { return ++m_execs, 0; };
        p.exitProgram = [this](int status) { m_exitStatus = status; };
        p.quit = [this] { ++m_quits; };
        m_control->setPrompts(p);
        m_control->setup(m_window.get());
        m_control->accountControl()->setDialogs(dialogs.make());
        m_control->init(ConfigFileManager::instance()->copyConfiguration());
    }
    void TearDown() override
    {
        m_control.reset();
        m_window.reset();
        EngineFixture::TearDown();
    }

    void typePassphrases(const QString& oldPass, const QString& newPass, const QString& repeat)
    {
        LoginSettingsDialog* login = m_control->loginDialog();
        login->oldPass->setText(oldPass);
        login->newPass->setText(newPass);
        login->newPassRepeat->setText(repeat);
        login->buttonOk->click();
    }

    std::unique_ptr<MainDialogSimple> m_window;
    std::unique_ptr<gui::MainControlSimple> m_control;
    std::vector<Said> m_said;
    int m_answer = 0;
    int m_execs = 0;
    int m_quits = 0;
    int m_exitStatus = -1;
};

TEST_F(MainControlSimpleTest, FirstInitShowsDefaultsAndSendsNothing)
{
    // The engine's defaults: status pop-ups disabled, tray animation on.
    EXPECT_FALSE(m_window->display_status_popups_checkbox->isChecked());
    EXPECT_TRUE(m_window->tray_icon_animation_checkbox->isChecked());
    EXPECT_EQ(ConfigFileManager::instance()->m_modified, 0);
    EXPECT_TRUE(sent(CMD_PUT_CONFIG).empty());
    EXPECT_FALSE(m_window->buttonApply->isEnabled());
    EXPECT_FALSE(m_window->windowIcon().isNull());
}

TEST_F(MainControlSimpleTest, ApplySendsTheChangedOptionAndDisablesApply)
{
    m_window->display_status_popups_checkbox->click();
    EXPECT_TRUE(m_window->buttonApply->isEnabled());
    m_window->buttonApply->click();

    ASSERT_TRUE(engine.waitForRequests(engine.requests().size(), std::chrono::milliseconds(1000)));
    const auto puts = sent(CMD_PUT_CONFIG, "quorlix");
    ASSERT_EQ(puts.size(), 1u);
    EXPECT_NE(puts[0].data.find("TR_GUI_DISABLE_STATUS_POPUP=no"), std::string::npos) << puts[0].data;
    EXPECT_FALSE(ConfigFileManager::instance()->m_config.m_disable_status_popups);
    EXPECT_FALSE(m_window->buttonApply->isEnabled());

    // Nothing changed since: the next apply sends nothing.
    m_window->buttonOk->click();
    EXPECT_EQ(sent(CMD_PUT_CONFIG, "quorlix").size(), 1u);
    EXPECT_EQ(m_quits, 1);
}

TEST_F(MainControlSimpleTest, CancelEndsWithoutAskingOrSending)
{
    m_window->tray_icon_animation_checkbox->click();
    m_window->buttonCancel->click();
    EXPECT_EQ(m_quits, 1);
    EXPECT_TRUE(m_said.empty());
    EXPECT_TRUE(sent(CMD_PUT_CONFIG).empty());
    // No account changes: a mode switch does not ask either.
    m_control->askSaveChanges();
    EXPECT_TRUE(m_said.empty());
}

TEST_F(MainControlSimpleTest, PassphraseInputIsCheckedBeforeAnythingIsSent)
{
    struct Case {
        const char *oldPass, *newPass, *repeat, *message;
        bool focusOld;
    } cases[] = {
        {"old", "short", "other", "New passphrase doesn't match it's repetition", false},
        {"old", "sevench", "sevench", "Passphrase has to be at least eight characters long", true},
    };
    m_window->show();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        m_said.clear();
        const int execsBefore = m_execs;
        typePassphrases(c.oldPass, c.newPass, c.repeat);
        ASSERT_EQ(m_said.size(), 1u);
        EXPECT_EQ(m_said[0].caption, "Login Settings");
        EXPECT_EQ(m_said[0].text, c.message);
        LoginSettingsDialog* login = m_control->loginDialog();
        EXPECT_TRUE(login->newPass->text().isEmpty());
        EXPECT_TRUE(login->newPassRepeat->text().isEmpty());
        EXPECT_EQ(login->oldPass->text(), c.oldPass);
        EXPECT_EQ(m_execs, execsBefore + 1);
    }
    EXPECT_TRUE(sent(CMD_CHANGE_PASSPHRASE).empty());
    m_window->hide();
}

TEST_F(MainControlSimpleTest, PassphraseChangeFramesLengthsAndHandlesAWrongOldOne)
{
    engine.setPassphrase("ninechars");
    typePassphrases("ninechars", "tencharss!", "tencharss!");
    auto changes = sent(CMD_CHANGE_PASSPHRASE);
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].payload, " 9ninechars10tencharss!");
    EXPECT_EQ(engine.passphrase(), "tencharss!");
    EXPECT_TRUE(m_said.empty());
    EXPECT_EQ(m_exitStatus, -1);

    typePassphrases("wrong old", "another one", "another one");
    ASSERT_EQ(m_said.size(), 1u);
    EXPECT_EQ(m_said[0].text, "Wrong passphrase entered.");
    EXPECT_EQ(m_said[0].buttons, QStringList{"&Ok"});
    EXPECT_EQ(m_execs, 1);  // the dialog opens again, all fields empty
    LoginSettingsDialog* login = m_control->loginDialog();
    EXPECT_TRUE(login->oldPass->text().isEmpty());
    EXPECT_TRUE(login->newPass->text().isEmpty());
    EXPECT_EQ(engine.passphrase(), "tencharss!");

    // Lengths the two-digit fields cannot hold are refused, not sent.
    m_said.clear();
    const QString longPass(100, QChar('x'));
    typePassphrases("tencharss!", longPass, longPass);
    ASSERT_EQ(m_said.size(), 1u);
    EXPECT_EQ(m_said[0].text, "Passphrase must not be longer than 99 characters");
    EXPECT_EQ(sent(CMD_CHANGE_PASSPHRASE).size(), 2u);
}

TEST_F(MainControlSimpleTest, AboutBoxAndManualUpdate)
{
    m_window->helpAboutAction->trigger();
    ASSERT_EQ(m_said.size(), 1u);
    EXPECT_EQ(m_said[0].caption, "About Quorlix Mail");
    EXPECT_TRUE(m_said[0].buttons.isEmpty());

    m_window->manualUpdate->setEnabled(true);  // the form keeps it disabled
    m_window->manualUpdate->trigger();
    ASSERT_TRUE(engine.waitForRequests(engine.requests().size(), std::chrono::milliseconds(1000)));
    EXPECT_EQ(sent(CMD_SOFTWARE_UPDATE).size(), 1u);
    EXPECT_EQ(m_exitStatus, -1);
}

}  // namespace
