// The expert window controller's other action slots: the primary account,
// the sliders' defaults and check boxes, the revoked accounts, the manual
// update, a profile opened and the skin folder.
#include "maincontroladvanced_fixture.h"

using namespace advanced_control_test;

namespace {

// --- other actions -------------------------------------------------------------

TEST_F(MainControlAdvancedTest, SetAsPrimaryWritesAtOnceAndMarksTheRow)
{
    initFromManager();
    QListWidget* addresses = m_window->addresses;
    addresses->setCurrentItem(nullptr);
    m_control->setAsPrimarySlot();  // the account area may disable the button meanwhile
    ASSERT_EQ(m_messages.size(), 1u);
    EXPECT_EQ(m_messages[0].caption, "No account selected");
    EXPECT_EQ(m_messages[0].text, "Please select an account!");
    EXPECT_EQ(engineTextsSent(), 0);

    ASSERT_EQ(addresses->count(), 2);
    for (int round = 0; round < 2; ++round) {  // again: the row stays bold
        addresses->setCurrentRow(0);
        m_window->buttonSetAsPrimary->click();
        ASSERT_TRUE(waitForPuts(1));
        EXPECT_NE(engineText().find("TR_KEY_PRIMARY_ADDRESS=" +
                                    addresses->item(0)->text().toStdString()),
                  std::string::npos);
        auto* row = dynamic_cast<widgetutil::UeberItem*>(addresses->item(0));
        ASSERT_NE(row, nullptr);
        EXPECT_TRUE(row->m_font.bold());
        EXPECT_EQ(m_window->paramBox->title(), addresses->item(0)->text() + " (Primary Account)");
    }
    // Another account takes over; the previous row goes back to normal.
    addresses->setCurrentRow(1);
    m_window->buttonSetAsPrimary->click();
    ASSERT_TRUE(waitForPuts(2));
    EXPECT_FALSE(dynamic_cast<widgetutil::UeberItem*>(addresses->item(0))->m_font.bold());
    EXPECT_TRUE(dynamic_cast<widgetutil::UeberItem*>(addresses->item(1))->m_font.bold());
}

TEST_F(MainControlAdvancedTest, SetAsPrimaryFailureDoesNotLeaveTheSlot)
{
    // A window over a manager that never received the engine text, which
    // refuses to write.
    TransformerConfigChannel channel;
    ConfigFileManager unread(channel);
    m_control.reset();
    m_window = std::make_unique<MainDialogAdvanced>();
    m_control = std::make_unique<MainControlAdvanced>(unread);
    m_control->setup(m_window.get());
    m_control->setPrompts(prompts());
    initFromManager();
    m_window->addresses->setCurrentRow(0);
    const QString address = m_window->addresses->item(0)->text();
    ::testing::internal::CaptureStdout();
    EXPECT_NO_THROW(m_window->buttonSetAsPrimary->click());
    EXPECT_NE(::testing::internal::GetCapturedStdout().find("has not been received from the engine"),
              std::string::npos);
    // Told as every account command that is not done, naming it; the window
    // keeps the choice for Apply.
    ASSERT_EQ(m_messages.size(), 1u);
    EXPECT_EQ(m_messages[0].caption, "Quorlix Mail");
    EXPECT_TRUE(m_messages[0].text.startsWith("Not done: Making " + address +
                                              " the primary account.\n"))
        << m_messages[0].text.toStdString();
    EXPECT_TRUE(m_messages[0].text.contains("has not been received from the engine"))
        << m_messages[0].text.toStdString();
    EXPECT_TRUE(m_messages[0].text.endsWith("The window keeps the change; Apply sends it again."))
        << m_messages[0].text.toStdString();
    EXPECT_EQ(m_window->paramBox->title(), address + " (Primary Account)");
    EXPECT_TRUE(m_window->buttonApply->isEnabled());
    m_control.reset();  // before the manager it was handed
}

TEST_F(MainControlAdvancedTest, SlidersDefaultsAndCheckBoxes)
{
    initFromManager();
    MainDialogAdvanced* w = m_window.get();
    // Already at the engine's defaults: "Default" changes nothing.
    w->buttonCacheDefault->click();
    EXPECT_EQ(w->cacheTimeoutLabel->text(), "48 hours");
    w->buttonNetTimeoutDefault->click();
    EXPECT_EQ(w->networkTimeoutLabel->text(), "30 seconds");
    EXPECT_FALSE(w->buttonApply->isEnabled());

    // Report defaults on a window whose report boxes were off.
    m_configuration config = ConfigFileManager::instance()->copyConfiguration();
    config.m_header_report_incoming_states = 0;
    config.m_header_report_outgoing_states = 0;
    config.m_decryption_report_append = true;
    m_control->init(config);
    w->buttonDefault_report->click();
    EXPECT_TRUE(w->incoming_report_state->isEnabled());
    EXPECT_TRUE(w->outgoing_report_state->isEnabled());
    m_configuration out = config;
    m_control->gatherSettings(out);
    EXPECT_EQ(out.m_header_report_incoming_states, 4);
    EXPECT_EQ(out.m_header_report_outgoing_states, 2);
    EXPECT_FALSE(out.m_decryption_report_append);

    // Each check box enables its combo.
    const std::pair<QCheckBox*, QComboBox*> pairs[] = {
        {w->incoming_report_Checkbox, w->incoming_report_state},
        {w->outgoing_report_Checkbox, w->outgoing_report_state},
        {w->incoming_report_Capability_checkbox, w->incoming_report_Capability_Combo},
        {w->sup_Checkbox, w->sup_Combo},
        {w->chaincheck_Checkbox, w->chaindepth_Combo}};
    for (const auto& p : pairs) {
        for (int i = 0; i < 2; ++i) {
            p.first->click();
            EXPECT_EQ(p.second->isEnabled(), p.first->isChecked()) << p.first->objectName().toStdString();
        }
    }
}

TEST_F(MainControlAdvancedTest, ShowRevokedToggleReachesAccountControlAndSettings)
{
    initFromManager();
    EXPECT_EQ(m_control->showRevoked(), 0);
    m_window->viewDisplay_revoked_AddressesAction->trigger();
    EXPECT_EQ(m_control->showRevoked(), 1);
    EXPECT_EQ(GuiConfig::instance()->m_showRevoked, 1);

    // A later init restores the stored state into the action.
    m_window->viewDisplay_revoked_AddressesAction->setChecked(false);
    initFromManager();
    EXPECT_TRUE(m_window->viewDisplay_revoked_AddressesAction->isChecked());
}

TEST_F(MainControlAdvancedTest, ManualUpdateSendsOrSaysTheEngineIsGone)
{
    initFromManager();
    const std::size_t before = m_engine->requests().size();
    m_window->manualUpdate->click();
    // No reply is read for this command: wait until the engine has it.
    ASSERT_TRUE(m_engine->waitForRequests(before + 1, 5s));
    ASSERT_TRUE(m_engine->waitForIdle(2s));
    EXPECT_EQ(requestsOf(CMD_SOFTWARE_UPDATE), 1);
    EXPECT_TRUE(m_lossWatch.losses().empty());

    m_engine.reset();  // nothing listens any more
    ::testing::internal::CaptureStderr();
    m_window->manualUpdate->click();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Sending SUP command failed\n");
    // Not the end of the program: the window goes on and hears of the loss.
    EXPECT_EQ(m_lossWatch.losses(), std::vector<int>{static_cast<int>(gui::EngineLoss::NotRunning)});
}

TEST_F(MainControlAdvancedTest, OpenProfileShowsImportOrError)
{
    initFromManager();
    QTemporaryDir dir;
    const QString good = dir.filePath("good.prfl");
    const QString bad = dir.filePath("bad.prfl");
    {
        QFile f(good);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("TR_NETWORK_TIMEOUT=64\n");
        QFile g(bad);
        ASSERT_TRUE(g.open(QIODevice::WriteOnly));
        g.write("TR_STRIP_SIGNATURES=maybe\n");
    }
    m_chosenFile = good;
    m_control->openProfileSlot();
    EXPECT_TRUE(m_messages.empty());
    EXPECT_EQ(m_window->networkTimeoutSlider->value(), 8);

    for (const QString& file : {bad, dir.filePath("missing.prfl")}) {
        m_messages.clear();
        m_chosenFile = file;
        ::testing::internal::CaptureStderr();
        m_control->openProfileSlot();
        ::testing::internal::GetCapturedStderr();
        ASSERT_EQ(m_messages.size(), 1u) << file.toStdString();
        EXPECT_EQ(m_messages[0].kind, Prompts::Icon::Critical);
        EXPECT_EQ(m_messages[0].caption, "Error");
        EXPECT_EQ(m_messages[0].text, "There were errors reading this profile!");
    }
}

TEST_F(MainControlAdvancedTest, SkinFolderChoiceRefillsTheList)
{
    auto* skins = m_window->findChild<SkinDialog*>();
    QTemporaryDir dir;
    for (const char* name : {"b.so", "A.so", "notes.txt"}) {
        QFile f(dir.filePath(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    m_chosenFile = dir.path();
    skins->buttonChange->click();
    EXPECT_EQ(skins->directory->text(), dir.path());
    ASSERT_EQ(skins->skinContainer->count(), 2);
    EXPECT_EQ(skins->skinContainer->item(0)->text(), "A.so");

    QString critical;
    auto previous = guiutil::setCriticalHandler(
        [&](const QString&, const QString& text) { critical = text; });
    m_chosenFile = dir.filePath("nowhere");
    skins->buttonChange->click();
    guiutil::setCriticalHandler(previous);
    EXPECT_TRUE(critical.startsWith("Directory ")) << critical.toStdString();
    EXPECT_EQ(skins->directory->text(), dir.path());
    EXPECT_EQ(skins->skinContainer->count(), 2);
}

} // namespace
