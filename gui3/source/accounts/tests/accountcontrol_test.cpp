// The simple window's account control against the engine double: the rows
// and their states, the single-account primary rule, selection and the
// account cache, apply, and the account commands.
#include <gui_test_support/account_test_support.h>

#include <guiaccounts/accountcontrol.h>
#include <guishell/guiconfig.h>
#include <guiaccounts/ueberitem.h>

#include <guiforms/keydeletiondialog.h>
#include <guiforms/maindialogsimple.h>

#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>

#include <gtest/gtest.h>

namespace {

using account_test::rowOf;
using account_test::rowTexts;
using gui::AccountControl;

class AccountControlTest : public account_test::ControlFixture<MainDialogSimple, AccountControl> {
protected:
    void start(const std::vector<std::pair<std::string, std::string>>& accounts,
               const std::string& primary = std::string())
    {
        loadEngineConfig(primary);
        listAccounts(accounts);
        control->init(ConfigFileManager::instance()->copyConfiguration());
    }

    void update(AccountList list) { control->updateStates(list); }

    void select(const QString& address)
    {
        form->addresses->setCurrentItem(rowOf(form->addresses, address));
    }
};

TEST_F(AccountControlTest, EmptyEngineListGivesNoRowsAndNoWrite)
{
    start({});
    EXPECT_EQ(form->addresses->count(), 0);
    EXPECT_TRUE(sent(CMD_PUT_CONFIG).empty());
    EXPECT_EQ(control->hasChanges(), 0);
    // No selection and no primary address: not "Primary Account".
    control->setDefaultValues();
    EXPECT_EQ(form->primaryLabel->text(), "");
}

TEST_F(AccountControlTest, SingleAccountBecomesPrimaryOnceAndIsDrawnBold)
{
    start({{"T1", "solo.x"}});
    ASSERT_EQ(rowTexts(form->addresses), QStringList{"solo.x"});
    widgetutil::UeberItem* solo = rowOf(form->addresses, "solo.x");
    EXPECT_TRUE(solo->m_font.bold());
    EXPECT_EQ(solo->m_colour, QColor(0, 0, 0));  // primary beats the grey of T1
    EXPECT_EQ(form->addresses->currentItem(), solo);
    ASSERT_EQ(sent(CMD_PUT_CONFIG, "quorlix").size(), 1u);
    EXPECT_NE(engine.config("quorlix")->find("TR_KEY_PRIMARY_ADDRESS=solo.x"), std::string::npos);

    update({{"solo.x", "CK"}});
    EXPECT_EQ(sent(CMD_PUT_CONFIG, "quorlix").size(), 1u);  // found bold: nothing written

    // With revoked accounts shown the rule never applies.
    control->setShowRevoked(1);
    update({{"other.y", "RK"}});
    EXPECT_EQ(rowTexts(form->addresses), QStringList{"other.y"});
    EXPECT_EQ(sent(CMD_PUT_CONFIG, "quorlix").size(), 1u);
}

TEST_F(AccountControlTest, RowsFollowStatesRevokedVisibilityAndVanishing)
{
    start({{"CK", "a.x"}, {"T1", "b.x"}, {"RK", "c.x"}, {"C1", "d.x"}}, "d.x");
    EXPECT_EQ(rowTexts(form->addresses), (QStringList{"a.x", "b.x", "d.x"}));
    EXPECT_TRUE(sent(CMD_GET_CONFIG, "c.x").empty());  // revoked: no engine read

    const auto a = rowOf(form->addresses, "a.x");
    EXPECT_EQ(a->m_colour, QColor(0, 0, 0));
    EXPECT_FALSE(a->m_font.italic());
    const auto b = rowOf(form->addresses, "b.x");
    EXPECT_EQ(b->m_colour, QColor(128, 128, 128));
    EXPECT_TRUE(b->m_font.italic());
    EXPECT_TRUE(rowOf(form->addresses, "d.x")->m_font.bold());  // primary in state C1

    control->setShowRevoked(1);
    ASSERT_NE(rowOf(form->addresses, "c.x"), nullptr);
    EXPECT_TRUE(rowOf(form->addresses, "c.x")->m_font.italic());
    EXPECT_EQ(control->accountCache().count("c.x"), 1u);
    EXPECT_TRUE(sent(CMD_GET_CONFIG, "c.x").empty());

    control->setShowRevoked(0);
    EXPECT_EQ(rowOf(form->addresses, "c.x"), nullptr);
    EXPECT_EQ(control->accountCache().count("c.x"), 0u);

    update({{"b.x", "T1"}, {"d.x", "CK"}});
    EXPECT_EQ(rowTexts(form->addresses), (QStringList{"b.x", "d.x"}));
    EXPECT_EQ(control->accountCache().count("a.x"), 0u);

    // A newly listed account is read from the engine and gets a row.
    engine.setConfig("e.x", "TR_GLOBAL_ENCR_STRATEGY=never\n" + account_test::endMarker());
    update({{"b.x", "T1"}, {"d.x", "CK"}, {"e.x", "CK"}});
    EXPECT_EQ(rowTexts(form->addresses), (QStringList{"b.x", "d.x", "e.x"}));
    EXPECT_EQ(control->accountCache().at("e.x").m_key_global_strategy, 3);
}

TEST_F(AccountControlTest, PendingKeysDisableAddAndLoginUntilTheNextList)
{
    start({{"CK", "a.x"}, {"CK", "b.x"}});
    EXPECT_TRUE(form->buttonAddAddress->isEnabled());
    update({{"a.x", "CK"}, {"b.x", "T0"}});
    EXPECT_FALSE(form->buttonAddAddress->isEnabled());
    EXPECT_FALSE(form->buttonLoginSettings->isEnabled());
    update({{"a.x", "CK"}, {"b.x", "T1"}});
    EXPECT_TRUE(form->buttonAddAddress->isEnabled());
    EXPECT_TRUE(form->buttonLoginSettings->isEnabled());
}

TEST_F(AccountControlTest, SelectionKeepsEditsPerAccountAndApplyWritesChangedOnly)
{
    start({{"CK", "a.x"}, {"CK", "b.x"}}, "a.x");
    select("a.x");
    EXPECT_EQ(form->primaryLabel->text(), "Primary Account");
    EXPECT_EQ(form->accountLabel->text(), "Active Certificate");
    EXPECT_TRUE(form->paramBox->isEnabled());
    form->encryptionStrategy->setCurrentIndex(3);
    form->signingStrategy->setCurrentIndex(1);

    select("b.x");
    EXPECT_EQ(form->primaryLabel->text(), "");
    EXPECT_EQ(form->encryptionStrategy->currentIndex(), 2);  // b's own values
    EXPECT_EQ(control->accountCache().at("a.x").m_key_global_strategy, 3);
    EXPECT_EQ(control->accountCache().at("a.x").m_global_signing, 0);
    EXPECT_EQ(control->hasChanges(), 1);

    control->apply();
    ASSERT_EQ(sent(CMD_PUT_CONFIG, "a.x").size(), 1u);
    EXPECT_NE(engine.config("a.x")->find("TR_GLOBAL_ENCR_STRATEGY=never"), std::string::npos);
    EXPECT_EQ(control->hasChanges(), 0);
    // Only texts that changed go out again.
    const auto putsBefore = sent(CMD_PUT_CONFIG).size();
    form->encryptionStrategy->setCurrentIndex(1);
    control->apply();
    ASSERT_EQ(sent(CMD_PUT_CONFIG).size(), putsBefore + 1);
    EXPECT_EQ(sent(CMD_PUT_CONFIG).back().name, "b.x");

    // Discarding: loadAccountSettings drops unsaved edits.
    form->encryptionStrategy->setCurrentIndex(0);
    select("a.x");
    EXPECT_EQ(control->hasChanges(), 1);
    control->loadAccountSettings();
    EXPECT_EQ(control->hasChanges(), 0);
}

// An account is written only when the user changed one of its values since
// it was last read: not for a text that lacks the end line (the merge would
// add it), not for another account's edit, not for an edit set back.
TEST_F(AccountControlTest, ApplyWritesOnlyAccountsTheUserChanged)
{
    start({{"CK", "a.x"}, {"CK", "b.x"}}, "a.x");
    engine.setConfig("a.x", "TR_GLOBAL_ENCR_STRATEGY=try\n");  // no end line, few keys
    engine.setConfig("b.x", "TR_GLOBAL_ENCR_STRATEGY=never\n");
    control->init(ConfigFileManager::instance()->copyConfiguration());
    const auto putsBefore = sent(CMD_PUT_CONFIG).size();

    control->apply();
    EXPECT_EQ(sent(CMD_PUT_CONFIG).size(), putsBefore);

    select("b.x");
    form->encryptionStrategy->setCurrentIndex(0);
    form->encryptionStrategy->setCurrentIndex(3);  // set back: no edit
    select("a.x");
    form->signingStrategy->setCurrentIndex(1);
    control->apply();
    const auto puts = sent(CMD_PUT_CONFIG);
    ASSERT_EQ(puts.size(), putsBefore + 1);
    EXPECT_EQ(puts.back().name, "a.x");
    EXPECT_NE(puts.back().data.find("TR_GLOBAL_SIGN_STRATEGY=never"), std::string::npos);
    EXPECT_EQ(control->hasChanges(), 0);
    control->apply();
    EXPECT_EQ(sent(CMD_PUT_CONFIG).size(), putsBefore + 1);
}

// A read of the engine's values (after it came back) replaces what the
// window holds unless the user changed that value since the last read:
// an applied edit is not sent again over the engine's newer value, and an
// unsaved one stays, value by value, and is named by the save question.
TEST_F(AccountControlTest, ReReadReplacesWhatTheUserDidNotChange)
{
    start({{"CK", "a.x"}, {"CK", "b.x"}, {"CK", "c.x"}}, "a.x");
    select("a.x");
    form->encryptionStrategy->setCurrentIndex(3);  // a: never, applied
    control->apply();
    ASSERT_EQ(sent(CMD_PUT_CONFIG, "a.x").size(), 1u);
    select("b.x");
    form->encryptionStrategy->setCurrentIndex(0);  // b: refuse, not applied

    // Meanwhile the engine set a back to try, and b and c to never signing.
    engine.setConfig("a.x", "TR_GLOBAL_ENCR_STRATEGY=try\nTR_GLOBAL_SIGN_STRATEGY=always\n" +
                                account_test::endMarker());
    for (const char* name : {"b.x", "c.x"})
        engine.setConfig(name, "TR_GLOBAL_ENCR_STRATEGY=try\nTR_GLOBAL_SIGN_STRATEGY=never\n" +
                                   account_test::endMarker());
    const AccountControl::AccountEdits edits = control->unsavedEdits();
    control->init(ConfigFileManager::instance()->copyConfiguration());
    control->restoreEdits(edits);

    const auto cache = control->accountCache();
    EXPECT_EQ(cache.at("a.x").m_key_global_strategy, 2);  // the engine's
    EXPECT_EQ(cache.at("b.x").m_key_global_strategy, 0);  // the user's
    EXPECT_EQ(cache.at("b.x").m_global_signing, 0);       // the engine's
    EXPECT_EQ(cache.at("c.x").m_global_signing, 0);
    EXPECT_EQ(control->editedAccounts(), QStringList{"b.x"});

    const auto putsBefore = sent(CMD_PUT_CONFIG).size();
    control->apply();
    const auto puts = sent(CMD_PUT_CONFIG);
    ASSERT_EQ(puts.size(), putsBefore + 1);
    EXPECT_EQ(puts.back().name, "b.x");
    EXPECT_NE(puts.back().data.find("TR_GLOBAL_ENCR_STRATEGY=refuse"), std::string::npos);
    EXPECT_NE(puts.back().data.find("TR_GLOBAL_SIGN_STRATEGY=never"), std::string::npos);
}

// Without a selected row the account controls show nothing and take no
// input; a row that is only current (the list got the focus) is no choice.
TEST_F(AccountControlTest, NoSelectedRowShowsNoAccount)
{
    start({{"CK", "a.x"}, {"CK", "b.x"}});
    EXPECT_EQ(form->addresses->selectedItems().size(), 0);
    EXPECT_FALSE(form->paramBox->isEnabled());
    EXPECT_FALSE(form->buttonRemoveAddress->isEnabled());
    EXPECT_FALSE(form->buttonExport->isEnabled());
    EXPECT_EQ(form->encryptionStrategy->currentIndex(), -1);
    EXPECT_EQ(form->signingStrategy->currentIndex(), -1);

    form->addresses->setCurrentRow(0, QItemSelectionModel::NoUpdate);
    form->encryptionStrategy->setCurrentIndex(0);
    control->apply();
    EXPECT_EQ(control->hasChanges(), 0);
    EXPECT_TRUE(sent(CMD_PUT_CONFIG).empty());

    select("a.x");
    EXPECT_TRUE(form->paramBox->isEnabled());
    EXPECT_EQ(form->encryptionStrategy->currentIndex(), 2);  // a's own value
    form->addresses->clearSelection();
    EXPECT_FALSE(form->paramBox->isEnabled());
    EXPECT_EQ(form->encryptionStrategy->currentIndex(), -1);
}

TEST_F(AccountControlTest, LongAddressTitleAndUnknownStateAndDefaults)
{
    const std::string longName = "abcdefghij.abcdefghij.abcdefghijk";  // 33 characters
    start({{"CK", longName}, {"ZZ", "odd.x"}});
    select(QString::fromStdString(longName));
    EXPECT_EQ(form->paramBox->title(), "abcdefghij.abcdefghij.abcdefg...");
    EXPECT_EQ(form->paramBox->title().size(), 32);

    form->encryptionStrategy->setCurrentIndex(0);
    form->signingStrategy->setCurrentIndex(1);
    form->buttonDefaults->click();
    EXPECT_EQ(form->encryptionStrategy->currentIndex(), 2);
    EXPECT_EQ(form->signingStrategy->currentIndex(), 0);

    // A code outside the table: "State not found." in the Internal Error
    // box, which names what was not done.
    select("odd.x");
    ASSERT_FALSE(dialogs.shown.empty());
    EXPECT_EQ(dialogs.shown.back().caption, "Internal Error");
    EXPECT_EQ(dialogs.shown.back().text, "Not done: Showing the account odd.x.\nState not found.");
}

TEST_F(AccountControlTest, SimpleComboShowsWarnForValuesOutsideTheItems)
{
    start({{"CK", "a.x"}});
    m_account_config_t record;
    const int cases[][2] = {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {7, 1}, {-1, 1}};
    for (const auto& c : cases) {
        record.m_key_global_strategy = c[0];
        control->showAccountSettings(record);
        EXPECT_EQ(form->encryptionStrategy->currentIndex(), c[1]) << c[0];
    }
}

// --- commands -------------------------------------------------------------------

TEST_F(AccountControlTest, DisableAsksFirstAndSendsOnlyOnDisable)
{
    start({{"CK", "a.x"}, {"CK", "b.x"}}, "a.x");
    // No row selected, though one is current (as once the list has the
    // focus): nothing to ask about, nothing sent.
    form->addresses->clearSelection();
    form->addresses->setCurrentRow(1, QItemSelectionModel::NoUpdate);
    ASSERT_NE(form->addresses->currentItem(), nullptr);
    EXPECT_FALSE(form->buttonRemoveAddress->isEnabled());
    EXPECT_FALSE(form->paramBox->isEnabled());
    dialogs.answers = {1};
    control->revokeKey();
    ASSERT_EQ(dialogs.shown.size(), 1u);
    EXPECT_EQ(dialogs.shown[0].text, "Please select an account to revoke.");

    // The question names the selected account.
    select("b.x");
    dialogs.answers = {0};  // Cancel or Escape
    form->buttonRemoveAddress->click();
    ASSERT_EQ(dialogs.shown.size(), 2u);
    EXPECT_EQ(dialogs.shown[1].caption, "Disable Account - Quorlix");
    EXPECT_EQ(dialogs.shown[1].text,
              "CAUTION! Here you can disable the security for the email account b.x.\nIn the "
              "future you won't be able to sign or encrypt any emails from this account.\n");
    EXPECT_EQ(dialogs.shown[1].buttons, (QStringList{"&Cancel", "&Disable"}));
    EXPECT_EQ(dialogs.shown[1].escapeButton, 0);
    EXPECT_TRUE(sent(CMD_REVOKE_ACCOUNT).empty());

    dialogs.answers = {1};
    form->buttonRemoveAddress->click();
    ASSERT_EQ(sent(CMD_REVOKE_ACCOUNT).size(), 1u);
    EXPECT_EQ(sent(CMD_REVOKE_ACCOUNT)[0].name, "b.x");
    EXPECT_TRUE(sent(CMD_PUT_CONFIG, "quorlix").empty());  // b was not primary
}

TEST_F(AccountControlTest, DeletingThePrimaryMovesItToANeighbour)
{
    struct Case {
        std::vector<std::pair<std::string, std::string>> accounts;
        const char* primary;
        const char* expected;
    };
    const Case cases[] = {
        {{{"CK", "a.x"}, {"CK", "b.x"}, {"CK", "c.x"}}, "b.x", "c.x"},  // the row below
        {{{"CK", "a.x"}, {"CK", "b.x"}}, "b.x", "a.x"},                 // last row: above
        {{{"CK", "a.x"}}, "a.x", ""},                                   // only row
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.primary);
        start(c.accounts, c.primary);
        select(c.primary);
        const auto before = sent(CMD_DELETE_ACCOUNT).size();
        dialogs.answers = {0};
        control->deleteKey();
        ASSERT_EQ(sent(CMD_DELETE_ACCOUNT).size(), before + 1);
        EXPECT_EQ(dialogs.shown.back().caption, "Attention");
        EXPECT_EQ(dialogs.shown.back().buttons, (QStringList{"&Delete", "&Cancel"}));
        // Return and Escape keep the account.
        EXPECT_EQ(dialogs.shown.back().defaultButton, 1);
        EXPECT_EQ(dialogs.shown.back().escapeButton, 1);
        EXPECT_EQ(rowOf(form->addresses, c.primary), nullptr);
        EXPECT_EQ(ConfigFileManager::instance()->copyConfiguration().m_primary_mail_addr,
                  c.expected);
        EXPECT_EQ(control->accountCache().count(c.primary), 0u);
    }
}

TEST_F(AccountControlTest, DeleteRefusedOrUnlistedSendsNothing)
{
    start({{"T2", "a.x"}, {"CK", "b.x"}}, "b.x");
    select("a.x");
    dialogs.answers = {1};  // "&No" to the second warning
    control->deleteKey();
    EXPECT_TRUE(dialogs.shown.back().text.startsWith(
        "Account: a.x\n\nCAUTION! You should wait a minimum of 3 days"));
    EXPECT_EQ(dialogs.shown.back().defaultButton, 1);  // "&No" on Return and Escape
    EXPECT_EQ(dialogs.shown.back().escapeButton, 1);
    EXPECT_TRUE(sent(CMD_DELETE_ACCOUNT).empty());

    EXPECT_EQ(control->deleteAccount("nobody.x", nullptr, nullptr), 0);
    EXPECT_EQ(control->deleteAccount("", nullptr, nullptr), 0);
    EXPECT_EQ(dialogs.shown.back().text, "Please select an account to delete");
    EXPECT_TRUE(sent(CMD_DELETE_ACCOUNT).empty());
}

TEST_F(AccountControlTest, AddImportAndExportSendTheirPayloads)
{
    start({{"CK", "a.x"}, {"CK", "b.x"}});
    GuiConfig* cfg = GuiConfig::instance();
    cfg->m_lastImportPath = "/start/import";
    cfg->m_lastExportPath = "/start/export";

    form->buttonAddAddress->click();
    ASSERT_EQ(sent(CMD_ADD_ADDRESS).size(), 1u);
    EXPECT_EQ(sent(CMD_ADD_ADDRESS)[0].name, "dummy");

    dialogs.openPath = "";  // cancelled
    form->buttonImport->click();
    EXPECT_TRUE(sent(CMD_IMPORT_ACCOUNT).empty());
    EXPECT_EQ(cfg->m_lastImportPath, "/start/import");
    dialogs.openPath = "/keys/in.txt";
    form->buttonImport->click();
    EXPECT_EQ(dialogs.lastStartPath, "/start/import");
    ASSERT_EQ(sent(CMD_IMPORT_ACCOUNT).size(), 1u);
    EXPECT_EQ(sent(CMD_IMPORT_ACCOUNT)[0].name, "/keys/in.txt");
    EXPECT_EQ(cfg->m_lastImportPath, "/keys/in.txt");

    // Export with nothing selected opens no file dialog.
    form->addresses->setCurrentItem(nullptr);
    const int dialogsBefore = dialogs.fileDialogs;
    control->exportKey();
    EXPECT_EQ(dialogs.fileDialogs, dialogsBefore);
    EXPECT_EQ(dialogs.shown.back().text, "Please select an account to export the key from.");

    select("b.x");
    const char* const names[][2] = {{"/out/k.TXT", "/out/k.TXT.txt"}, {"/out/k.txt", "/out/k.txt"},
                                    {"/out/k", "/out/k.txt"}};
    for (const auto& n : names) {
        dialogs.savePath = n[0];
        control->exportKey();
        EXPECT_EQ(sent(CMD_EXPORT_ACCOUNT).back().name, std::string("b.x ") + n[1]);
        EXPECT_EQ(cfg->m_lastExportPath, n[1]);
    }
    dialogs.savePath = "";
    control->exportKey();
    EXPECT_EQ(sent(CMD_EXPORT_ACCOUNT).size(), 3u);
    EXPECT_EQ(cfg->m_lastExportPath, "/out/k.txt");
    GuiConfig::destroyInstance();
}

}  // namespace
