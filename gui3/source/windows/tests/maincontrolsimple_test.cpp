// The simple window controller against the engine double: appearance
// options through Apply, OK and Cancel, the About box and the update
// request. The passphrase change has its own test with the real dialog.
#include <guiwindows/maincontrolsimple.h>

#include <gui_test_support/account_test_support.h>

#include <guiaccounts/accountcontrol.h>

#include <configfilemanager/config_file_manager.h>
#include <guichannel/transformer_interface.h>
#include <guiforms/maindialogsimple.h>

#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// One call to the message prompt as the controller made it. The buttons are kept so that a test
// can check which answer index means which choice.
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
        // The engine's configuration is loaded before the controller is built, since the
        // controller takes the configuration manager in its constructor and init then reads a copy
        // of it.
        loadEngineConfig();
        m_window = std::make_unique<MainDialogSimple>();
        m_control = std::make_unique<gui::MainControlSimple>(*ConfigFileManager::instance());
        gui::Prompts p;
        // Records every prompt instead of showing a box. It returns m_answer as the index of the
        // chosen button: for the buttons "&Save", "&Discard", "&Cancel", an answer of 2 picks
        // "&Cancel" and 1 picks "&Discard". The default 0 is the first button.
        p.message = [this](gui::Prompts::Icon, QWidget*, const QString& caption,
                           const QString& text, const QStringList& buttons, int, int) {
            m_said.push_back({caption, text, buttons});
            return m_answer;
        };
        // Counting quits instead of ending the process lets a test check that OK and Cancel close
        // the window, and how many times.
        p.quit = [this] { ++m_quits; };
        // The prompts are set before setup and init, so the recording handlers are already in
        // place for anything those calls show.
        m_control->setPrompts(p);
        m_control->setup(m_window.get());
        m_control->accountControl()->setDialogs(dialogs.make());
        m_control->init(ConfigFileManager::instance()->copyConfiguration());
    }
    void TearDown() override
    {
        // The controller is released before the window it was set up on, and both before the
        // engine fixture goes down.
        m_control.reset();
        m_window.reset();
        EngineFixture::TearDown();
    }

    std::unique_ptr<MainDialogSimple> m_window;
    std::unique_ptr<gui::MainControlSimple> m_control;
    std::vector<Said> m_said;
    int m_answer = 0;
    int m_quits = 0;
};

TEST_F(MainControlSimpleTest, FirstInitShowsDefaultsAndSendsNothing)
{
    // The engine's defaults: status pop-ups disabled, tray animation on.
    EXPECT_FALSE(m_window->display_status_popups_checkbox->isChecked());
    EXPECT_TRUE(m_window->tray_icon_animation_checkbox->isChecked());
    // A first init that only shows the loaded values marks nothing as modified.
    EXPECT_EQ(ConfigFileManager::instance()->m_modified, 0);
    EXPECT_TRUE(sent(CMD_PUT_CONFIG).empty());
    EXPECT_FALSE(m_window->buttonApply->isEnabled());
    EXPECT_FALSE(m_window->windowIcon().isNull());
}

TEST_F(MainControlSimpleTest, ApplySendsTheChangedOptionAndDisablesApply)
{
    // One click flips the check box from its loaded unchecked state to checked, that is, status
    // pop-ups shown. The write below therefore carries the value "no" for the disable option.
    m_window->display_status_popups_checkbox->click();
    EXPECT_TRUE(m_window->buttonApply->isEnabled());
    m_window->buttonApply->click();

    ASSERT_TRUE(engine.waitForRequests(engine.requests().size(), std::chrono::milliseconds(1000)));
    // Only the configuration puts under this channel name are counted, so the single request
    // proves that one Apply sends one write.
    const auto puts = sent(CMD_PUT_CONFIG, "quorlix");
    ASSERT_EQ(puts.size(), 1u);
    EXPECT_NE(puts[0].data.find("TR_GUI_DISABLE_STATUS_POPUP=no"), std::string::npos) << puts[0].data;
    EXPECT_FALSE(ConfigFileManager::instance()->m_config.m_disable_status_popups);
    EXPECT_FALSE(m_window->buttonApply->isEnabled());

    // Nothing changed since: the next apply sends nothing.
    m_window->buttonOk->click();
    // The count stays at 1 because OK after a successful Apply has nothing new to write. It only
    // quits.
    EXPECT_EQ(sent(CMD_PUT_CONFIG, "quorlix").size(), 1u);
    EXPECT_EQ(m_quits, 1);
}

// Cancel without changes ends at once; with a changed check box it asks
// first, and the answer "&Cancel" (Escape) keeps the window and the change.
TEST_F(MainControlSimpleTest, CancelAsksBeforeDroppingAChangeAndNeverSends)
{
    m_window->buttonCancel->click();
    EXPECT_EQ(m_quits, 1);
    EXPECT_TRUE(m_said.empty());
    // With nothing changed, askSaveChanges answers true without raising any prompt.
    EXPECT_TRUE(m_control->askSaveChanges());
    EXPECT_TRUE(m_said.empty());

    m_window->tray_icon_animation_checkbox->click();
    // The state after the click is remembered. The "&Cancel" answer must keep it, and "&Discard"
    // must turn it back.
    const bool changed = m_window->tray_icon_animation_checkbox->isChecked();
    m_answer = 2;  // "&Cancel"
    m_window->buttonCancel->click();
    ASSERT_EQ(m_said.size(), 1u);
    EXPECT_EQ(m_said[0].text, "Do you want to save your changes?");
    EXPECT_EQ(m_said[0].buttons, (QStringList{"&Save", "&Discard", "&Cancel"}));
    EXPECT_EQ(m_quits, 1);
    EXPECT_EQ(m_window->tray_icon_animation_checkbox->isChecked(), changed);

    m_answer = 1;  // "&Discard"
    m_window->buttonCancel->click();
    EXPECT_EQ(m_quits, 2);
    // Discard restores the loaded value before quitting, and nothing is sent on this path.
    EXPECT_EQ(m_window->tray_icon_animation_checkbox->isChecked(), !changed);
    EXPECT_TRUE(sent(CMD_PUT_CONFIG).empty());
}

TEST_F(MainControlSimpleTest, AboutBoxAndManualUpdate)
{
    // The About box goes through the same message prompt, with an empty button list.
    m_window->helpAboutAction->trigger();
    ASSERT_EQ(m_said.size(), 1u);
    EXPECT_EQ(m_said[0].caption, "About Quorlix Mail");
    EXPECT_TRUE(m_said[0].buttons.isEmpty());

    m_window->manualUpdate->setEnabled(true);  // the form keeps it disabled
    m_window->manualUpdate->trigger();
    ASSERT_TRUE(engine.waitForRequests(engine.requests().size(), std::chrono::milliseconds(1000)));
    EXPECT_EQ(sent(CMD_SOFTWARE_UPDATE).size(), 1u);
    // The update request is answered without the engine being reported lost.
    EXPECT_TRUE(lossWatch.losses().empty());
}

}  // namespace
