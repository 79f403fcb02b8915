// The expert window's account control: its button states by account state,
// removing revoked accounts, renewal, deleting all revoked accounts, and the
// combo and export differences from the simple control.
#include <gui_test_support/account_test_support.h>

#include <guiaccounts/accountcontroladvanced.h>
#include <guishell/guiconfig.h>

#include <guiforms/keydeletiondialog.h>
#include <guiforms/maindialogadvanced.h>

#include <QComboBox>
#include <QListWidget>
#include <QPushButton>
#include <QTabWidget>

#include <gtest/gtest.h>

namespace {

using gui::AccountControlAdvanced;

class AccountControlAdvancedTest : public account_test::ControlFixture<MainDialogAdvanced, AccountControlAdvanced> {
protected:
    void start(const std::vector<std::pair<std::string, std::string>>& accounts,
               const std::string& primary = "a.x")
    {
        loadEngineConfig(primary);
        listAccounts(accounts);
        control->setShowRevoked(1);
        control->init(ConfigFileManager::instance()->copyConfiguration());
    }

    void select(const QString& address)
    {
        for (int i = 0; i < form->addresses->count(); ++i)
            if (form->addresses->item(i)->text() == address)
                form->addresses->setCurrentRow(i);
    }
};

TEST_F(AccountControlAdvancedTest, RevokedSelectionRemovesDataWithoutTheDeletionDialog)
{
    start({{"CK", "a.x"}, {"RK", "old.x"}});
    select("old.x");
    EXPECT_TRUE(form->buttonRemoveAddress->isEnabled());
    EXPECT_TRUE(form->buttonExport->isEnabled());
    EXPECT_FALSE(form->buttonRenew->isEnabled());
    EXPECT_FALSE(form->buttonSetAsPrimary->isEnabled());
    EXPECT_FALSE(form->accountTab->isEnabled());
    EXPECT_EQ(control->selectedRevoked(), 1);

    dialogs.answers = {0};
    form->buttonRemoveAddress->click();
    EXPECT_EQ(dialogs.modalRuns, 0);
    EXPECT_TRUE(dialogs.shown.back().text.startsWith("Account: old.x\n\nCAUTION! You should wait"));
    ASSERT_EQ(sent(CMD_DELETE_ACCOUNT).size(), 1u);
    EXPECT_EQ(sent(CMD_DELETE_ACCOUNT)[0].name, "old.x");

    // An active account opens the key-deletion dialog; its Disable button
    // disables without a further question.
    select("a.x");
    EXPECT_EQ(control->selectedRevoked(), 0);
    EXPECT_TRUE(form->buttonRenew->isEnabled());
    form->buttonRemoveAddress->click();
    EXPECT_EQ(dialogs.modalRuns, 1);
    // The dialog names the account it acts on.
    EXPECT_EQ(form->findChild<KeyDeletionDialog*>()->windowTitle(),
              "Quorlix Account Deactivation: a.x");
    const auto shownBefore = dialogs.shown.size();
    form->findChild<KeyDeletionDialog*>()->buttonRevoke->click();
    EXPECT_EQ(dialogs.shown.size(), shownBefore);
    ASSERT_EQ(sent(CMD_REVOKE_ACCOUNT).size(), 1u);
    EXPECT_EQ(sent(CMD_REVOKE_ACCOUNT)[0].name, "a.x");
}

// No primary account: no row is selected, and the account part shows
// nothing and takes no input; a row that is only current is no choice for
// Renew either.
TEST_F(AccountControlAdvancedTest, NoSelectedRowShowsNoAccount)
{
    start({{"CK", "a.x"}, {"CK", "b.x"}}, "");
    EXPECT_TRUE(form->addresses->selectedItems().isEmpty());
    EXPECT_FALSE(form->accountTab->isEnabled());
    EXPECT_FALSE(form->buttonRenew->isEnabled());
    EXPECT_FALSE(form->buttonSetAsPrimary->isEnabled());
    EXPECT_FALSE(form->buttonRemoveAddress->isEnabled());
    EXPECT_EQ(form->encryptionStrategy->currentIndex(), -1);

    form->addresses->setCurrentRow(0, QItemSelectionModel::NoUpdate);
    EXPECT_FALSE(form->accountTab->isEnabled());
    control->renewKey();
    ASSERT_FALSE(dialogs.shown.empty());
    EXPECT_EQ(dialogs.shown.back().text, "Please select an account to renew.");
    EXPECT_TRUE(sent(CMD_RENEW_ACCOUNT).empty());

    select("b.x");
    EXPECT_TRUE(form->accountTab->isEnabled());
    EXPECT_EQ(form->encryptionStrategy->currentIndex(), 2);
}

TEST_F(AccountControlAdvancedTest, PendingKeysDisableTheCommandsExceptOnRevoked)
{
    start({{"CK", "a.x"}, {"RK", "old.x"}});
    select("a.x");
    AccountList list{{"a.x", "CK"}, {"old.x", "RK"}, {"n.x", "C0"}};
    control->updateStates(list);
    for (QPushButton* b : {form->buttonAddAddress, form->buttonImport, form->buttonLoginSettings,
                           form->buttonRenew, form->buttonSetAsPrimary, form->buttonRemoveAddress,
                           form->buttonExport})
        EXPECT_FALSE(b->isEnabled()) << b->objectName().toStdString();

    select("old.x");
    control->updateStates(list);
    EXPECT_TRUE(form->buttonRemoveAddress->isEnabled());
    EXPECT_TRUE(form->buttonExport->isEnabled());

    // The selection touches only the add button of the three.
    form->buttonImport->setEnabled(true);
    form->buttonLoginSettings->setEnabled(true);
    select("a.x");
    EXPECT_FALSE(form->buttonAddAddress->isEnabled());
    EXPECT_TRUE(form->buttonImport->isEnabled());
    EXPECT_TRUE(form->buttonLoginSettings->isEnabled());
}

TEST_F(AccountControlAdvancedTest, RenewNeedsASelection)
{
    start({{"CK", "a.x"}, {"CK", "b.x"}});
    form->addresses->setCurrentItem(nullptr);
    control->renewKey();
    EXPECT_EQ(dialogs.shown.back().text, "Please select an account to renew.");
    EXPECT_TRUE(sent(CMD_RENEW_ACCOUNT).empty());
    select("b.x");
    form->buttonRenew->click();
    ASSERT_EQ(sent(CMD_RENEW_ACCOUNT).size(), 1u);
    EXPECT_EQ(sent(CMD_RENEW_ACCOUNT)[0].name, "b.x");
}

TEST_F(AccountControlAdvancedTest, DeleteAllRevokedSendsOnePerRevokedAccount)
{
    start({{"CK", "a.x"}});
    dialogs.answers = {0};
    control->deleteAllRevokedKeys();
    EXPECT_EQ(dialogs.shown.back().caption, "Remove old keys - Quorlix");
    EXPECT_EQ(dialogs.shown.back().defaultButton, 1);  // "&No" on Return and Escape
    EXPECT_EQ(dialogs.shown.back().escapeButton, 1);
    EXPECT_TRUE(sent(CMD_DELETE_REVOKED).empty());

    AccountList list{{"a.x", "CK"}, {"r1.x", "RK"}, {"r2.x", "RK"}};
    control->updateStates(list);
    dialogs.answers = {1};
    control->deleteAllRevokedKeys();
    EXPECT_TRUE(sent(CMD_DELETE_REVOKED).empty());
    dialogs.answers = {0};
    control->deleteAllRevokedKeys();
    const auto deleted = sent(CMD_DELETE_REVOKED);
    ASSERT_EQ(deleted.size(), 2u);
    EXPECT_EQ(deleted[0].name, "r1.x");
    EXPECT_EQ(deleted[1].name, "r2.x");
}

TEST_F(AccountControlAdvancedTest, CombosKeepTheirItemForValuesOutsideAndDefaultsPageOne)
{
    start({{"CK", "a.x"}});
    form->encryptionStrategy->setCurrentIndex(3);
    form->signingStrategy->setCurrentIndex(1);
    m_account_config_t record;
    record.m_key_global_strategy = 7;
    record.m_global_signing = 5;
    control->showAccountSettings(record);
    EXPECT_EQ(form->encryptionStrategy->currentIndex(), 3);
    EXPECT_EQ(form->signingStrategy->currentIndex(), 1);

    form->buttonDefaults->click();
    EXPECT_EQ(form->encryptionStrategy->currentIndex(), 2);
    EXPECT_EQ(form->signingStrategy->currentIndex(), 0);
}

TEST_F(AccountControlAdvancedTest, ExportAppendsTxtOnlyUnderTheKeyFilter)
{
    start({{"CK", "a.x"}});
    select("a.x");
    dialogs.savePath = "/out/key";
    dialogs.saveFilter = "All files (*)";
    form->buttonExport->click();
    dialogs.saveFilter = "Key Files (*.txt)";
    form->buttonExport->click();
    const auto exports = sent(CMD_EXPORT_ACCOUNT);
    ASSERT_EQ(exports.size(), 2u);
    EXPECT_EQ(exports[0].name, "a.x /out/key");
    EXPECT_EQ(exports[1].name, "a.x /out/key.txt");
    GuiConfig::destroyInstance();
}

}  // namespace
