// The account tab of the expert main window.
#include <guiaccounts/accountcontroladvanced.h>

#include <guishell/enginewait.h>
#include <guishell/notdone.h>

#include "accountcontrol_support.h"

#include <configfilemanager/config_file_manager.h>
#include <guichannel/transformer_interface.h>
#include <guiforms/keydeletiondialog.h>
#include <guiforms/maindialogadvanced.h>

#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QListWidget>
#include <QMutexLocker>
#include <QPushButton>
#include <QTabWidget>

#include <iostream>
#include <stdexcept>

namespace gui {

// m_missingAsDefault is set before setup runs, so it is already in place for anything the base
// class does with the window.
AccountControlAdvanced::AccountControlAdvanced(ConfigFileManager& manager)
    : AccountControl(manager)
{
    m_missingAsDefault = true;
}

AccountControlAdvanced::~AccountControlAdvanced() = default;

// The form must be a MainDialogAdvanced: qobject_cast gives null for any other widget and the
// assertion stops there. connectPanel runs first, then the connections that only this window has.
void AccountControlAdvanced::setup(QWidget* form)
{
    m_dialog = qobject_cast<MainDialogAdvanced*>(form);
    ORVTELI_ASSERT(m_dialog);
    connectPanel(m_dialog, *m_dialog);

    MainDialogAdvanced* d = m_dialog;
    using Self = AccountControlAdvanced;
    // m_keyDeletionDialog is dereferenced here, so it must exist before setup is called. Its
    // revoke button, not a main-window button, starts revokeKey.
    connect(m_keyDeletionDialog->buttonRevoke, &QPushButton::clicked, this, &Self::revokeKey);
    connect(d->buttonRenew, &QPushButton::clicked, this, &Self::renewKey);
    connect(d->buttonInfo, &QPushButton::clicked, this, &Self::infoKey);
    // Emitting cancelKeyDeletion closes the deletion dialog through reject.
    connect(this, &Self::cancelKeyDeletion, m_keyDeletionDialog, &QDialog::reject);
    connect(d->buttonDefaults, &QPushButton::clicked, this, &Self::setDefaultsPageOne);
    connect(d->buttonRemoveAddress, &QPushButton::clicked, this, &Self::deleteAddress);
    // The previous item is dropped, and the current one goes to the overload that takes an item.
    connect(d->addresses, &QListWidget::currentItemChanged, this,
            [this](QListWidgetItem* current, QListWidgetItem*) { addressChangedSlot(current); });
}

// Shows a record's two strategy values in the combo boxes, then the account labels.
void AccountControlAdvanced::showAccountSettings(const m_account_config_t& record)
{
    kEncryptionStrategies.show(panel().encryptionStrategy, record.m_key_global_strategy);
    kSigningStrategies.show(panel().signingStrategy, record.m_global_signing);
    showAccountLabels();
}

// selectCommon reports through its return value and fills code. When it fails, the panel is
// cleared instead. For example, with code REVOKED and no keys pending, c is false and revoked is
// true: Remove and Export stay enabled, while Renew, Set as Primary and the account tab are
// disabled.
void AccountControlAdvanced::selectAddress(const QString& address)
{
    ORVTELI_ASSERT(m_dialog);
    MainDialogAdvanced* d = m_dialog;
    bool found = false;
    std::string code;
    if (!selectCommon(address, found, code)) {
        showNoAccount();
        return;
    }
    const bool active = isActiveState(code);
    const bool revoked = code == AccountState::REVOKED;
    const bool c = m_keysPending == 0 && active;
    d->buttonAddAddress->setEnabled(m_keysPending == 0);
    d->buttonRenew->setEnabled(c);
    d->buttonSetAsPrimary->setEnabled(c);
    d->buttonRemoveAddress->setEnabled(c || revoked);
    d->buttonExport->setEnabled(c || revoked);
    d->accountTab->setEnabled(active);
    // deleteAddress reads this to decide whether to skip the deletion dialog.
    m_selectedRevoked = revoked ? 1 : 0;
    d->addresses->viewport()->update();
}

void AccountControlAdvanced::showNoAccount()
{
    ORVTELI_ASSERT(m_dialog);
    MainDialogAdvanced* d = m_dialog;
    clearPanel();
    d->accountTab->setEnabled(false);
    d->buttonRenew->setEnabled(false);
    d->buttonSetAsPrimary->setEnabled(false);
    d->buttonRemoveAddress->setEnabled(false);
    d->buttonExport->setEnabled(false);
    m_selectedRevoked = 0;
}

// redrawRows stores the list and returns the selected row's code, which is empty when nothing is
// selected and then counts as inactive. Unlike selectAddress, this also gates Import and Login
// Settings on pending keys.
void AccountControlAdvanced::redrawStates(const AccountList& list)
{
    ORVTELI_ASSERT(m_dialog);
    MainDialogAdvanced* d = m_dialog;
    const std::string code = redrawRows(list);
    const bool active = isActiveState(code);
    const bool revoked = code == AccountState::REVOKED;
    const bool c = m_keysPending == 0 && active;
    d->accountTab->setEnabled(active);
    d->buttonAddAddress->setEnabled(m_keysPending == 0);
    d->buttonImport->setEnabled(m_keysPending == 0);
    d->buttonLoginSettings->setEnabled(m_keysPending == 0);
    d->buttonRenew->setEnabled(c);
    d->buttonSetAsPrimary->setEnabled(c);
    d->buttonExport->setEnabled(c || revoked);
    d->buttonRemoveAddress->setEnabled(c || revoked);
    d->addresses->viewport()->update();
}

// A runtime_error from selectAddress is printed and reported to the user instead of leaving the
// slot.
void AccountControlAdvanced::addressChangedSlot()
{
    const QString address = selectedAddress();
    try {
        selectAddress(address);
    } catch (const std::runtime_error& e) {
        std::cout << e.what() << std::endl;
        tellInternalError(tr("Showing the account %1").arg(address), e);
    }
}

void AccountControlAdvanced::addressChangedSlot(QListWidgetItem*)
{
    // The qualified call runs AccountControl's version of the slot, not the override in this
    // class; the item is ignored.
    AccountControl::addressChangedSlot();
}

void AccountControlAdvanced::revokeKey()
{
    ORVTELI_ASSERT(m_dialog);
    const QString address = selectedAddress();
    try {
        // revokeAccount acts on the currently selected address.
        revokeAccount(address);
    } catch (const std::runtime_error& e) {
        std::cout << e.what() << std::endl;
        tellInternalError(tr("Showing the accounts after disabling %1").arg(address), e);
    }
}

void AccountControlAdvanced::deleteAddress()
{
    ORVTELI_ASSERT(m_dialog);
    const QString address = selectedAddress();
    // A revoked account, or an empty selection, goes straight to deleteAccount. Any other account
    // first gets the deletion dialog, whose revoke button leads to revokeKey.
    if (m_selectedRevoked || address.isEmpty()) {
        deleteAccount(address, m_keyDeletionDialog, m_dialog);
        return;
    }
    // The dialog's title names the account it acts on.
    m_keyDeletionDialog->setAccount(address);
    // The dialog is shown through the prompts object, not by calling exec on it directly.
    m_telling.prompts.exec(m_keyDeletionDialog);
}

void AccountControlAdvanced::deleteKey()
{
    ORVTELI_ASSERT(m_dialog);
    deleteKeyOn(panel().addresses, m_dialog);
}

void AccountControlAdvanced::importKey()
{
    // Import shows .txt key files first, with a fallback to all files.
    importKeyWith(m_dialog, QStringLiteral("Key Files (*.txt);;All files (*)"));
}

void AccountControlAdvanced::exportKey()
{
    ORVTELI_ASSERT(m_dialog);
    exportKeyWith(m_dialog, panel().addresses, QStringLiteral("Key Files (*.txt);;All files (*)"),
                  true);
}

void AccountControlAdvanced::renewKey()
{
    ORVTELI_ASSERT(m_dialog);
    const QString address = selectedAddress();
    // With nothing selected, only an information box appears and no command is sent.
    if (address.isEmpty()) {
        message(Prompts::Icon::Information, m_dialog, tr("Renewal Error"),
                tr("Please select an account to renew."), QStringList{tr("OK")}, 0, 0);
        return;
    }
    // The address travels to the engine as Latin-1 bytes.
    sendCommand(tr("Renewing the certificate of %1").arg(address), CMD_RENEW_ACCOUNT,
                latin1(address));
}

void AccountControlAdvanced::deleteAllRevokedKeys()
{
    // The box runs a nested event loop in which queued state updates are
    // redrawn, and those take m_mutex on this same thread: so the mutex is
    // taken only once the user has answered.
    const int answer = message(
        Prompts::Icon::Warning, m_dialog, tr("Remove old keys - Quorlix"),
        tr("CAUTION! You should wait a minimum of 3 days after you\nlast renewed or disabled a "
           "Quorlix account to delete your\nold account data. Otherwise, you may receive emails "
           "that\nyou will not be able to decrypt during this period.\n\nCAUTION! If you are "
           "using IMAP and are asym encrypting the\nuploaded mails, then never delete your old "
           "account data or\nyou won't be able to read your old mails on the IMAP "
           "server\nanymore! The same goes for POP3 if you 'leave mail on server'\nfor very "
           "long.\n\nAre you sure you want to delete your old account data now?"),
        QStringList{tr("&Yes"), tr("&No")}, 1, 1);  // Return and Escape delete nothing
    // Answer 0 is Yes. No, Return and Escape all give 1, so only an explicit Yes deletes anything.
    if (answer != 0)
        return;
    // The list as it is now; the commands then go out in one wait, without
    // m_mutex held over the engine.
    std::vector<std::string> revoked;
    // Only accounts whose state is REVOKED are collected, and they are copied out before the wait
    // starts.
    for (const auto& [address, code] : accountList()) {
        if (code == AccountState::REVOKED)
            revoked.push_back(address);
    }
    TransformerInterface* ifce = TransformerInterface::instance();
    ORVTELI_ASSERT(ifce);
    ConfigFileManager* cfg = &m_manager;
    const QString what = tr("Deleting the old account data");
    const EngineWait::Outcome outcome = EngineWait::run(what, [&] {
        for (const std::string& address : revoked) {
            // A failed send goes to exchangeFailed. The loop then asks the configuration manager
            // to drop that address's stored record.
            if (ifce->sendCommandWithName(CMD_DELETE_REVOKED, address, nullptr, 0) < 0)
                exchangeFailed("Sending command to quorlix-mail failed\n");
            cfg->removeAccountConfig(address);
        }
    });
    // Any outcome other than Done is reported, with no extra texts.
    if (outcome != EngineWait::Done)
        tellNotDone(m_telling.prompts, m_dialog, NotDone{what, outcome, QString(), QString()});
}

void AccountControlAdvanced::infoKey()
{
    std::cout << "NOT IMPLEMENTED" << std::endl;
}

void AccountControlAdvanced::setDefaultsPageOne()
{
    ORVTELI_ASSERT(m_dialog);
    // A default-constructed record supplies the default values. They are only shown in the combo
    // boxes and nothing is written.
    const m_account_config_t defaults;
    kEncryptionStrategies.show(panel().encryptionStrategy, defaults.m_key_global_strategy);
    kSigningStrategies.show(panel().signingStrategy, defaults.m_global_signing);
}

// Pages two to four have no defaults to restore.
void AccountControlAdvanced::setDefaultsPageTwo() {}

void AccountControlAdvanced::setDefaultsPageThree() {}

void AccountControlAdvanced::setDefaultsPageFour() {}

}  // namespace gui

#include "guiaccounts/moc_accountcontroladvanced.cpp"
