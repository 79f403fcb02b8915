// The account commands of the account controls: add, disable, delete,
// import, export and the default strategies. Each sends one message to the
// engine and reads no reply; the new states arrive with the next poll.
#include <guiaccounts/accountcontrol.h>
#include <guishell/guiconfig.h>

#include <guishell/enginewait.h>
#include <guishell/notdone.h>

#include "accountcontrol_support.h"
#include <guishell/filenames.h>

#include <configfilemanager/config_file_manager.h>
#include <guichannel/transformer_interface.h>
#include <guiforms/accountpanel.h>
#include <guiforms/keydeletiondialog.h>
#include <guiforms/maindialogsimple.h>

#include <QListWidget>
#include <QMutexLocker>
#include <QSignalBlocker>

#include <iostream>
#include <stdexcept>

namespace gui {

// Host name appended to the warning shown before an active account is deleted; nothing else here
// uses it.
const char* const PRODUCT_WEB_HOST = "www.quorlix.example";

// Runs the one command inside EngineWait::run under the label what; a negative return from
// sendCommandWithName goes to exchangeFailed with failure, or a default text when failure is null.
// Returns true only when the wait ends Done. Any other outcome is told to the user through
// tellNotDone and returns false. No reply is read: the engine's new state arrives with a later
// poll.
bool AccountControl::sendCommand(const QString& what, int command, const std::string& name,
                                 const char* failure)
{
    TransformerInterface* ifce = TransformerInterface::instance();
    ORVTELI_ASSERT(ifce);
    const EngineWait::Outcome outcome = EngineWait::run(what, [&] {
        if (ifce->sendCommandWithName(command, name, nullptr, 0) < 0)
            exchangeFailed(failure ? failure : "Sending command to quorlix-mail failed\n");
    });
    if (outcome == EngineWait::Done)
        return true;
    // The note carries only the action and the outcome: no refusal text and nothing about kept
    // changes.
    tellNotDone(m_telling.prompts, panelWindow(), NotDone{what, outcome, QString(), QString()});
    return false;
}

// The window takes primary as its own value before the write, so the panel shows it while the wait
// runs and Apply can send it again. An empty primary removes the primary account, and the label
// then names the one shown before. On success the window's value is dropped, because the model now
// holds it. Returns false on any other outcome or on a refusal.
bool AccountControl::writePrimary(const std::string& primary)
{
    const std::string before = shownPrimary();
    const QString what = primary.empty()
                             ? tr("Removing %1 as the primary account").arg(fromLatin1(before))
                             : tr("Making %1 the primary account").arg(fromLatin1(primary));
    // The window's from now on: shown as the primary account, and sent by
    // Apply should this write fail.
    m_unshown.primary = primary;
    ConfigFileManager* cfm = &m_manager;
    QString refusal;
    bool valueRefused = false;
    // ConfigExchangeFailed leaves the lambda unhandled here. Any other runtime_error counts as a
    // refusal by the model: its text is kept and the wait still counts as finished.
    const EngineWait::Outcome outcome = EngineWait::run(what, [&] {
        try {
            cfm->change([&primary](m_configuration& record) { record.m_primary_mail_addr = primary; });
        } catch (const ConfigExchangeFailed&) {
            throw;
        } catch (const std::runtime_error& e) {
            // Refused by the model: on standard output, and in the box below.
            std::cout << e.what() << std::endl;
            refusal = QString::fromStdString(e.what());
            // Only a ConfigValueRefused means the value itself is refused, and only then is the
            // window's value dropped below. Other refusals leave it in the window for Apply.
            valueRefused = dynamic_cast<const ConfigValueRefused*>(&e) != nullptr;
        }
    });
    // Success needs both a Done outcome and no refusal text; a Done wait with a refusal still
    // fails.
    if (outcome == EngineWait::Done && refusal.isEmpty()) {
        m_unshown.primary.reset();
        return true;
    }
    // A value the model refuses, it refuses again: Apply would send nothing
    // else either.
    if (valueRefused)
        m_unshown.primary.reset();
    // The note about kept changes is added only while the window still holds the value, that is
    // after a failed exchange or a refusal that is not ConfigValueRefused.
    const QString kept = m_unshown.primary
                             ? tr("The window keeps the change; Apply sends it again.")
                             : QString();
    tellNotDone(m_telling.prompts, panelWindow(), NotDone{what, outcome, refusal, kept});
    if (m_unshown.primary)
        emit unwrittenChange();
    return false;
}

// Returns whether the shown primary is now address. That is true after a successful write, and
// also after a failed one whose value the window keeps. After a ConfigValueRefused it is false,
// unless the model already held that address.
bool AccountControl::choosePrimary(const QString& address)
{
    const std::string primary = latin1(address);
    writePrimary(primary);
    // Redrawn at once: the bold row moves with the primary address, and the
    // selected account's labels say whether it is the primary one.
    AccountList list = accountList();
    updateStates(list);
    showAccountLabels();
    return shownPrimary() == primary;
}

// The window's unwritten value takes precedence over the model's. An unwritten empty value counts
// too, so a removal still pending shows as no primary.
std::string AccountControl::shownPrimary()
{
    if (m_unshown.primary)
        return *m_unshown.primary;
    return m_manager.copyConfiguration().m_primary_mail_addr;
}

std::optional<std::string> AccountControl::unwrittenPrimary() const
{
    return m_unshown.primary;
}

void AccountControl::primaryWritten()
{
    m_unshown.primary.reset();
}

// The same text is shown only once, as decided by m_telling.firstTime, so a failure repeated on
// every selection change opens a single box. The caption is not translated.
void AccountControl::tellInternalError(const QString& what, const std::exception& e)
{
    const QString text = notDoneText(
        NotDone{what, EngineWait::Done, QString::fromLocal8Bit(e.what()), QString()});
    if (!m_telling.firstTime(text.toStdString()))
        return;
    message(Prompts::Icon::Critical, panelWindow(), QStringLiteral("Internal Error"), text,
            QStringList{tr("OK")}, 0, 0);
}

// The name argument is the fixed text "dummy"; no account name goes with this command.
void AccountControl::addAddress()
{
    // The engine answers with a new account in a later list.
    sendCommand(tr("Adding an account"), CMD_ADD_ADDRESS, "dummy");
}

// Returns 1 only when the command was sent and the account's record was removed from the model. It
// returns 0 for an empty address, a declined warning, an address the list lacks, or a failed send.
// Which warning appears depends on the listed state: an active account gets the caution to disable
// it first, and any other state gets the caution to wait before deleting old data.
int AccountControl::deleteAccount(const QString& address, QWidget* warningParent,
                                  QWidget* noSelectionParent)
{
    if (address.isEmpty()) {
        message(Prompts::Icon::Information, noSelectionParent, tr("Deletion Error"),
                tr("Please select an account to delete"), QStringList{tr("OK")}, 0, 0);
        return 0;
    }
    const std::string name = latin1(address);
    // The warnings name the account they are about.
    const QString about = tr("Account: %1").arg(address) + QStringLiteral("\n\n");
    bool listed = false;
    // The loop does not stop at the first match, so an address listed twice asks twice, and
    // declining either question keeps the account.
    for (const auto& [entryAddress, code] : accountList()) {
        if (entryAddress != name)
            continue;
        listed = true;
        int answer;
        if (isActiveState(code)) {
            const QString text = about +
                tr("CAUTION!!!\n\nIf you delete your key without having disabled it first you will "
                   "receive\nencrypted email which we cannot decrypt. Thus first disable it and "
                   "then\ndelete it. Deleting keys is normally never necessary.\n\nIf you "
                   "accidentally delete your key and cannot read your emails, do an\nemergency "
                   "deactivation of that account at ") +
                QString::fromLatin1(PRODUCT_WEB_HOST) + QStringLiteral(".\n");
            // Return and Escape keep the account.
            answer = message(Prompts::Icon::Warning, warningParent, tr("Attention"), text,
                             QStringList{QStringLiteral("&Delete"), QStringLiteral("&Cancel")}, 1,
                             1);
        } else {
            answer = message(Prompts::Icon::Warning, warningParent, tr("Attention"),
                             about + tr("CAUTION! You should wait a minimum of 3 days after you\nlast "
                                "renewed or disabled a Quorlix account to delete your\nold account "
                                "data. Otherwise, you may receive emails that\nyou will not be able "
                                "to decrypt during this period.\n\nCAUTION! If you are using IMAP "
                                "and are asym encrypting the\nuploaded mails, then never delete "
                                "your old account data or\nyou won't be able to read your old "
                                "mails on the IMAP server\nanymore! The same goes for POP3 if you "
                                "'leave mail on server'\nfor very long.\n\nAre you sure you want "
                                "to delete your old account data now?"),
                             QStringList{tr("&Yes"), tr("&No")}, 1, 1);
        }
        // Button 0 is Delete or Yes in both dialogs; any other answer, Escape included, ends here.
        if (answer != 0)
            return 0;
    }
    // The user has chosen: the dialog that asked for the deletion (the
    // expert window's deactivation dialog) has done its part and closes
    // now, so that what comes of the deletion, a failure included, is told
    // at once and not only once the user closed it.
    emit cancelKeyDeletion();
    const QString what = tr("Deleting the account %1").arg(address);
    // An address missing from the list is refused after the dialog has closed. The message goes to
    // standard error and to the user, and nothing is sent.
    if (!listed) {
        std::cerr << "Key not found, impossible\n";
        tellNotDone(m_telling.prompts, noSelectionParent,
                    NotDone{what, EngineWait::Done, tr("Quorlix Mail does not list the account."),
                            QString()});
        return 0;
    }
    if (!sendCommand(what, CMD_DELETE_ACCOUNT, name,
                     "Sending command to Quorlix-Mail failed\n"))
        return 0;
    // The model's record is removed only after the send succeeded. The account leaves the engine's
    // list with a later poll.
    ConfigFileManager* cfm = &m_manager;
    cfm->removeAccountConfig(name);
    return 1;
}

// After a successful deletion, the row is taken out and the address is dropped from both caches.
// If the deleted account was the shown primary, the next row becomes primary, or the previous one
// when it was the last row, or none when it was the only row. Example: rows a, b, c with c
// primary; deleting c (index 2) makes b primary, and deleting b instead would make c primary.
void AccountControl::deleteKeyOn(QListWidget* box, QWidget* mainForm)
{
    const QString address = currentText(box);
    if (!deleteAccount(address, m_keyDeletionDialog, mainForm))
        return;
    // The current row is looked up again after deleteAccount has shown its dialogs; with no
    // current row there is nothing to take out.
    QListWidgetItem* row = box->currentItem();
    if (!row)
        return;
    const int index = box->row(row);
    QString neighbour;
    bool haveNeighbour = false;
    if (index + 1 < box->count()) {
        neighbour = box->item(index + 1)->text();
        haveNeighbour = true;
    } else if (index > 0) {
        neighbour = box->item(index - 1)->text();
        haveNeighbour = true;
    }
    {
        // Signals are blocked while the row is removed, so the selection change does not run
        // addressChangedSlot part way through the removal. A new row is selected explicitly below,
        // and only when the primary moves.
        const QSignalBlocker blocker(box);
        delete box->takeItem(index);
    }
    {
        QMutexLocker lock(&m_mutex);
        uncache(address);
    }

    if (latin1(address) == shownPrimary()) {
        // Written first: the neighbour's labels then say that it is the
        // primary account, written or still the window's.
        writePrimary(haveNeighbour ? latin1(neighbour) : std::string());
        if (haveNeighbour) {
            // selectAddress throws runtime_error for an address missing from the cache. The error
            // is caught and told here because this runs inside a slot.
            try {
                selectAddress(neighbour);
            } catch (const std::runtime_error& e) {
                std::cout << e.what() << std::endl;
                tellInternalError(tr("Showing the account %1").arg(neighbour), e);
            }
        }
    }
    emit cancelKeyDeletion();
}

void AccountControl::deleteKey()
{
    ORVTELI_ASSERT(m_dialog);
    deleteKeyOn(panel().addresses, m_dialog);
}

// Sends the revoke command. On success the address goes into m_unshown.disabled, and the choice of
// a new primary below reads each entry through effectiveCode. The message for an empty address has
// no parent window.
void AccountControl::revokeAccount(const QString& address)
{
    if (address.isEmpty()) {
        message(Prompts::Icon::Information, nullptr, tr("Revocation Error"),
                tr("Please select an account to revoke."), QStringList{tr("OK")}, 0, 0);
        return;
    }
    if (!sendCommand(tr("Disabling the account %1").arg(address), CMD_REVOKE_ACCOUNT,
                     latin1(address)))
        return;
    m_unshown.disabled.insert(latin1(address));

    const std::string disabled = latin1(address);
    if (disabled == shownPrimary()) {
        // A disabled account can sign and encrypt no more, so it cannot stay
        // the primary one. The list is the last one from the engine, where
        // the accounts disabled here still show their old state: pass them
        // over and take the first other active account, or none.
        std::string primary;
        // The first entry whose effective code is active wins; an empty string means no account is
        // left to be primary.
        for (const auto& [entryAddress, code] : accountList()) {
            if (isActiveState(effectiveCode(entryAddress, code))) {
                primary = entryAddress;
                break;
            }
        }
        writePrimary(primary);
        if (!primary.empty()) {
            QListWidget* box = panel().addresses;
            // Making the row current sends no signals. selectAddress is then called directly, so
            // the panel shows the new primary once. It runs even when no row matches.
            if (QListWidgetItem* row = findRow(box, fromLatin1(primary))) {
                const QSignalBlocker blocker(box);
                box->setCurrentItem(row);
            }
            selectAddress(fromLatin1(primary));
        }
        // Redraw at once: the bold row moves with the primary address.
        AccountList list = accountList();
        updateStates(list);
    }
    emit cancelKeyDeletion();
}

// Asks only when a row is visibly selected. Cancel is button 0, and also the default and the
// escape button, so only Disable (button 1) goes on.
void AccountControl::revokeKey()
{
    ORVTELI_ASSERT(m_dialog);
    // Only an account the user sees selected, and the question names it.
    const QString address = selectedAddress();
    if (address.isEmpty()) {
        message(Prompts::Icon::Information, m_dialog, tr("Revocation Error"),
                tr("Please select an account to revoke."), QStringList{tr("OK")}, 0, 0);
        return;
    }
    const int answer = message(
        Prompts::Icon::Warning, m_dialog, tr("Disable Account - Quorlix"),
        tr("CAUTION! Here you can disable the security for the email account %1.\nIn the "
           "future you won't be able to sign or encrypt any emails from this account.\n")
            .arg(address),
        QStringList{tr("&Cancel"), tr("&Disable")}, 0, 0);
    if (answer != 1)
        return;
    try {
        revokeAccount(address);
    } catch (const std::runtime_error& e) {
        // An exception must not cross the toolkit's slot call.
        std::cout << e.what() << std::endl;
        tellInternalError(tr("Showing the accounts after disabling %1").arg(address), e);
    }
}

// Used when fileNameBytes gives no bytes for the chosen path, so nothing is sent and no path is
// remembered.
void AccountControl::refuseFileName(QWidget* parent, const QString& caption,
                                    const QString& path)
{
    message(Prompts::Icon::Warning, parent, caption,
            tr("The file name \"%1\" cannot be passed on unchanged; nothing was done. "
               "Please choose a file with another name.")
                .arg(path),
            QStringList{tr("OK")}, 0, 0);
}

// An empty path means the file dialog was cancelled. The last import path is remembered only after
// the send succeeded, and it is stored as the bytes that were sent.
void AccountControl::importKeyWith(QWidget* parent, const QString& filter)
{
    GuiConfig* cfg = GuiConfig::instance();
    ORVTELI_ASSERT(cfg);
    const QString path = m_telling.prompts.openFile(parent, tr("Quorlix Mail key import"),
                                            tr("Choose a file"),
                                            fileNameText(cfg->m_lastImportPath), filter);
    if (path.isEmpty())
        return;
    const std::optional<std::string> bytes = fileNameBytes(path);
    if (!bytes) {
        refuseFileName(parent, tr("Quorlix Mail key import"), path);
        return;
    }
    if (!sendCommand(tr("Importing the key from %1").arg(path), CMD_IMPORT_ACCOUNT, *bytes))
        return;
    cfg->m_lastImportPath = *bytes;
}

// A missing ".txt" is appended in every case unless appendOnlyForTxtFilter is set; then it is
// appended only when the chosen filter contains "(*.txt)". Example: "keys" becomes "keys.txt", and
// "keys.txt" stays as it is. The command's argument is the address, one space, then the path
// bytes. The path is remembered only after a successful send.
void AccountControl::exportKeyWith(QWidget* parent, QListWidget* box, const QString& filter,
                                   bool appendOnlyForTxtFilter)
{
    GuiConfig* cfg = GuiConfig::instance();
    ORVTELI_ASSERT(cfg);
    const QString address = currentText(box);
    if (address.isEmpty()) {
        message(Prompts::Icon::Information, parent, tr("Quorlix Mail Error"),
                tr("Please select an account to export the key from."), QStringList{tr("OK")}, 0,
                0);
        return;
    }
    QString chosenFilter;
    QString path = m_telling.prompts.saveFile(parent, tr("Quorlix Mail Key Export"),
                                      tr("Enter name of file to export %1 to").arg(address),
                                      fileNameText(cfg->m_lastExportPath), filter, &chosenFilter);
    if (path.isEmpty())
        return;
    const bool txtFilter = chosenFilter.contains(QStringLiteral("(*.txt)"));
    if ((!appendOnlyForTxtFilter || txtFilter) && !path.endsWith(QStringLiteral(".txt")))
        path += QStringLiteral(".txt");
    const std::optional<std::string> bytes = fileNameBytes(path);
    if (!bytes) {
        refuseFileName(parent, tr("Quorlix Mail Key Export"), path);
        return;
    }
    if (!sendCommand(tr("Exporting the key of %1 to %2").arg(address, path), CMD_EXPORT_ACCOUNT,
                     latin1(address) + " " + *bytes))
        return;
    cfg->m_lastExportPath = *bytes;
}

void AccountControl::importKey()
{
    importKeyWith(m_dialog, QStringLiteral("Key Files (*.txt)"));
}

void AccountControl::exportKey()
{
    ORVTELI_ASSERT(m_dialog);
    exportKeyWith(m_dialog, panel().addresses, QStringLiteral("Key Files (*.txt)"), false);
}

// Only the combo boxes change here. The cache takes their values when the selection moves, on
// Apply, or when unsavedEdits reads them.
void AccountControl::setDefaultValues()
{
    showAccountSettings(m_account_config_t());
}

// The dialog's Delete button is wired to deleteKey in connectPanel; this only shows the dialog.
void AccountControl::deleteAddress()
{
    m_telling.prompts.exec(m_keyDeletionDialog);
}

}  // namespace gui
