// The account area of the simple main window: the panel set up, the
// strategies of the selected account, the selection, and the edits applied,
// saved, reloaded and kept in the account cache. The account list and its
// rows are in accountrows.cpp.
#include <guiaccounts/accountcontrol.h>

#include <guishell/controllericon.h>
#include <guishell/enginewait.h>

#include "accountcontrol_support.h"

#include <configfilemanager/config_file_manager.h>
#include <guiforms/accountpanel.h>
#include <guiforms/keydeletiondialog.h>
#include <guiforms/maindialogsimple.h>

#include <QComboBox>
#include <QIcon>
#include <QCoreApplication>
#include <QGroupBox>
#include <QLabel>
#include <QListWidget>
#include <QMutexLocker>
#include <QPushButton>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <stdexcept>
#include <utility>

namespace gui {

// The prompts start as Prompts::standard(), and setDialogs can replace them later.
AccountControl::AccountControl(ConfigFileManager& manager)
    : m_manager(manager), m_telling{Prompts::standard(), {}}
{
    fillStateMessages();
}

AccountControl::~AccountControl() = default;

// The map is keyed by the state codes of AccountState. The texts are translated under the same
// context that tr uses in this class.
void AccountControl::fillStateMessages()
{
    static const char* const kContext = "gui::AccountControl";
    const auto text = [](const char* source) {
        return QCoreApplication::translate(kContext, source);
    };
    m_stateMessageMap["C0"] = text("Certificate creation\n(creating keys)");
    m_stateMessageMap["C1"] = text("Certificate creation\n(request sent)");
    m_stateMessageMap["C2"] = text("Certificate creation\n(waiting for confirmation)");
    m_stateMessageMap["CK"] = text("Active Certificate");
    m_stateMessageMap["T0"] = text("Certificate renewal\n(creating keys)");
    m_stateMessageMap["T1"] = text("Certificate renewal\n(request sent)");
    m_stateMessageMap["T2"] = text("Certificate renewal\n(waiting for confirmation)");
    m_stateMessageMap["R2"] = text("Certificate revocation\n(waiting for confirmation)");
    m_stateMessageMap["RK"] = text("Revoked Certificate");
    m_stateMessageMap["Un"] = text("Unknown state.\nDatabase old or corrupted");
}

// A code outside the ten in the map throws runtime_error. Callers in slots catch it and tell it as
// an internal error.
QString AccountControl::stateText(const std::string& code)
{
    const auto it = m_stateMessageMap.find(code);
    if (it == m_stateMessageMap.end())
        throw std::runtime_error("State not found.");
    return it->second;
}

void AccountControl::setDialogs(Prompts dialogs)
{
    m_telling.prompts = std::move(dialogs);
}

int AccountControl::message(Prompts::Icon icon, QWidget* parent, const QString& caption,
                            const QString& text, const QStringList& buttons, int defaultButton,
                            int escapeButton)
{
    return m_telling.prompts.message(icon, parent, caption, text, buttons, defaultButton,
                                     escapeButton);
}

// Returns the first row whose text is exactly address, or null when no row matches.
QListWidgetItem* AccountControl::findRow(QListWidget* box, const QString& address)
{
    for (int i = 0; i < box->count(); ++i)
        if (box->item(i)->text() == address)
            return box->item(i);
    return nullptr;
}

// A current row that is not selected counts as no row, and then the result is empty.
QString AccountControl::currentText(QListWidget* box)
{
    QListWidgetItem* item = box->currentItem();
    return item && item->isSelected() ? item->text() : QString();
}

// Both maps get the same record. m_accountCache takes the window's edits, while m_accountBase
// holds the last value read from or written to the model. An account counts as edited when the two
// differ.
void AccountControl::cacheAsRead(const QString& address, const m_account_config_t& record)
{
    m_accountCache[address] = record;
    m_accountBase[address] = record;
}

void AccountControl::uncache(const QString& address)
{
    m_accountCache.erase(address);
    m_accountBase.erase(address);
}

AccountPanel& AccountControl::panel()
{
    ORVTELI_ASSERT(m_panel);
    return *m_panel;
}

QString AccountControl::selectedAddress()
{
    return currentText(panel().addresses);
}

// Uses the window passed to setup when there is one; otherwise it uses the window that holds the
// address list.
QWidget* AccountControl::panelWindow()
{
    return m_dialog ? static_cast<QWidget*>(m_dialog) : panel().addresses->window();
}

// Returns a copy made under m_mutex, so the caller reads it without holding the lock while the
// list and cache change from other threads.
std::map<QString, m_account_config_t> AccountControl::accountCache()
{
    QMutexLocker lock(&m_mutex);
    return m_accountCache;
}

AccountList AccountControl::accountList()
{
    QMutexLocker lock(&m_mutex);
    return m_accountList;
}

// --- setting up -------------------------------------------------------------

void AccountControl::setup(QWidget* form)
{
    // The form must be a MainDialogSimple, or the assertion fails. connectPanel runs before the
    // two buttons of the simple window are wired.
    m_dialog = qobject_cast<MainDialogSimple*>(form);
    ORVTELI_ASSERT(m_dialog);
    connectPanel(m_dialog, *m_dialog);
    connect(m_dialog->buttonRemoveAddress, &QPushButton::clicked, this, &AccountControl::revokeKey);
    connect(m_dialog->buttonDefaults, &QPushButton::clicked, this, &AccountControl::setDefaultValues);
}

void AccountControl::connectPanel(QWidget* window, AccountPanel& accounts)
{
    m_panel = &accounts;
    // The dialog is parented to window, so Qt destroys it together with that window.
    m_keyDeletionDialog = new KeyDeletionDialog(window, nullptr, false, Qt::WindowFlags());
    m_keyDeletionDialog->setWindowIcon(QIcon(controllerIcon()));
    // The slots are virtual: each window's control answers with its own.
    connect(accounts.addresses, &QListWidget::itemSelectionChanged, this,
            &AccountControl::addressChangedSlot);
    connect(accounts.buttonAddAddress, &QPushButton::clicked, this, &AccountControl::addAddress);
    connect(m_keyDeletionDialog->buttonDelete, &QPushButton::clicked, this,
            &AccountControl::deleteKey);
    connect(accounts.buttonImport, &QPushButton::clicked, this, &AccountControl::importKey);
    connect(accounts.buttonExport, &QPushButton::clicked, this, &AccountControl::exportKey);
}

// Needs setup first, because panel() asserts that a panel is set.
void AccountControl::init(m_configuration config)
{
    refreshAccountList(panel().addresses, config);
}

// --- strategies --------------------------------------------------------------

void AccountControl::readStrategySettings(m_account_config_t& record)
{
    // A combo box with no readable item, such as one at index -1 after clearPanel, leaves that
    // field of the record as it was.
    if (const std::optional<int> encryption = kEncryptionStrategies.read(panel().encryptionStrategy))
        record.m_key_global_strategy = *encryption;
    if (const std::optional<int> signing = kSigningStrategies.read(panel().signingStrategy))
        record.m_global_signing = *signing;
}

void AccountControl::showAccountLabels()
{
    QLabel* primaryLabel = panel().primaryLabel;
    QGroupBox* paramBox = panel().paramBox;
    const QString selected = selectedAddress();
    // With nothing selected no account is the primary one, even when the
    // primary address is empty as well.
    if (!selected.isEmpty() && selected == fromLatin1(shownPrimary()))
        primaryLabel->setText(tr("Primary Account"));
    else
        primaryLabel->setText(tr(""));
    // Titles longer than 32 characters are cut to 29 characters plus "...", which makes 32.
    // Example: a 40-character address shows its first 29 characters and then "...".
    if (selected.size() <= 32)
        paramBox->setTitle(selected);
    else
        paramBox->setTitle(selected.left(29) + QStringLiteral("..."));
}

void AccountControl::showAccountSettings(const m_account_config_t& record)
{
    AccountPanel& d = panel();
    // The simple window shows "Warn if unencrypted" for a strategy it has no
    // item for, and "Always sign" for any signing value but 0.
    if (!kEncryptionStrategies.show(d.encryptionStrategy, record.m_key_global_strategy))
        kEncryptionStrategies.show(d.encryptionStrategy, static_cast<int>(EncryptionStrategy::Warn));
    if (!kSigningStrategies.show(d.signingStrategy, record.m_global_signing))
        kSigningStrategies.show(d.signingStrategy, static_cast<int>(SigningStrategy::Always));
    showAccountLabels();
}

// Returns 1 when either combo box differs from the stored record. An empty address gives 0. When
// the model has no record, the result is 0 unless m_missingAsDefault is set; then the error text
// goes to standard output and the combos are compared with a default record.
int AccountControl::strategyChanged(const QString& address)
{
    ConfigFileManager* cfm = &m_manager;
    if (address.isEmpty())
        return 0;
    m_account_config_t record;
    try {
        auto lock = cfm->lock();
        record = cfm->getAccountConfig(latin1(address));
    } catch (const std::runtime_error& e) {
        if (!m_missingAsDefault)
            return 0;
        std::cout << e.what();
        record = m_account_config_t();
    }
    return comboDiffersFrom(record);
}

// A combo box that cannot be read counts as unchanged, so two empty combo boxes give 0.
int AccountControl::comboDiffersFrom(const m_account_config_t& record)
{
    const std::optional<int> encryption = kEncryptionStrategies.read(panel().encryptionStrategy);
    const std::optional<int> signing = kSigningStrategies.read(panel().signingStrategy);
    if (encryption && *encryption != record.m_key_global_strategy)
        return 1;
    if (signing && *signing != record.m_global_signing)
        return 1;
    return 0;
}

// --- selection ----------------------------------------------------------------

bool AccountControl::selectCommon(const QString& address, bool& found, std::string& code)
{
    m_account_config_t entry;
    AccountList list;
    {
        QMutexLocker lock(&m_mutex);
        if (!m_currentAddress.isEmpty()) {
            const auto previous = m_accountCache.find(m_currentAddress);
            if (previous != m_accountCache.end())
                readStrategySettings(previous->second);
        }
        if (address.isEmpty()) {
            m_currentAddress.clear();
            return false;
        }
        const auto it = m_accountCache.find(address);
        if (it == m_accountCache.end())
            throw std::runtime_error("Account " + latin1(address) + " missing in account cache.");
        m_currentAddress = address;
        entry = it->second;
        list = m_accountList;
    }
    showAccountSettings(entry);

    found = false;
    code.clear();
    const std::string name = latin1(address);
    for (const auto& e : list) {
        if (e.first == name) {
            found = true;
            code = effectiveCode(e.first, e.second);
            panel().accountLabel->setText(stateText(code));
            break;
        }
    }
    return true;
}

// paramBox follows the state only when the address is listed. While keys are pending, Add is off
// and Remove and Export are disabled whatever the state is.
void AccountControl::selectAddress(const QString& address)
{
    ORVTELI_ASSERT(m_dialog);
    MainDialogSimple* d = m_dialog;
    bool found = false;
    std::string code;
    if (!selectCommon(address, found, code)) {
        showNoAccount();
        return;
    }
    if (found)
        d->paramBox->setEnabled(isActiveState(code));
    bool active;
    if (m_keysPending) {
        d->buttonAddAddress->setEnabled(false);
        active = false;
    } else {
        d->buttonAddAddress->setEnabled(true);
        active = isActiveState(code);
    }
    d->buttonRemoveAddress->setEnabled(active);
    d->buttonExport->setEnabled(active);
    d->addresses->viewport()->update();
    d->paramBox->repaint();
}

// Index -1 leaves both combo boxes empty, so readStrategySettings takes nothing from them.
void AccountControl::clearPanel()
{
    AccountPanel& d = panel();
    d.encryptionStrategy->setCurrentIndex(-1);
    d.signingStrategy->setCurrentIndex(-1);
    d.accountLabel->clear();
    d.primaryLabel->clear();
    d.paramBox->setTitle(QString());
}

void AccountControl::showNoAccount()
{
    ORVTELI_ASSERT(m_dialog);
    MainDialogSimple* d = m_dialog;
    clearPanel();
    d->paramBox->setEnabled(false);
    d->buttonRemoveAddress->setEnabled(false);
    d->buttonExport->setEnabled(false);
}

// Exceptions stop here because this is a slot; the selected address names the account in the
// message.
void AccountControl::addressChangedSlot()
{
    const QString address = selectedAddress();
    try {
        selectAddress(address);
    } catch (const std::runtime_error& e) {
        tellInternalError(tr("Showing the account %1").arg(address), e);
    }
}

// Calls addressChangedSlot only when the selected text differs from before, for example after the
// list was rebuilt.
void AccountControl::reportSelectionChange(QListWidget* box, const QString& before)
{
    if (currentText(box) != before)
        addressChangedSlot();
}

// --- applying, saving, reloading ---------------------------------------------

void AccountControl::apply()
{
    storeSelectedSettings();
    EngineWait::run(tr("Writing the account settings"), [this] { writeAccountSettings(); });
}

// A selected address that has no cache entry throws.
void AccountControl::storeSelectedSettings()
{
    const QString current = selectedAddress();
    if (current.isEmpty())
        return;
    QMutexLocker lock(&m_mutex);
    const auto it = m_accountCache.find(current);
    if (it == m_accountCache.end())
        throw std::runtime_error("Account " + latin1(current) + " missing in account cache (apply).");
    readStrategySettings(it->second);
}

// The edited records are copied under m_mutex and then written one by one without it. An account
// with no base record counts as edited. An account the model no longer has is skipped. After each
// write the base takes the record, but only if the address is still in the cache.
void AccountControl::writeAccountSettings(AccountWrite* report)
{
    ConfigFileManager* cfm = &m_manager;
    std::map<QString, m_account_config_t> edited;
    {
        QMutexLocker lock(&m_mutex);
        for (const auto& [address, record] : m_accountCache) {
            const auto base = m_accountBase.find(address);
            if (base == m_accountBase.end() || base->second != record)
                edited.emplace(address, record);
        }
    }
    for (auto it = edited.begin(); it != edited.end(); ++it) {
        const QString& address = it->first;
        const m_account_config_t& record = it->second;
        const std::string name = latin1(address);
        try {
            auto lock = cfm->lock();
            // The result is discarded: the call only checks, under the model's lock, that the
            // account still exists.
            cfm->getAccountConfig(name);
        } catch (...) {
            continue;  // gone from the engine's list meanwhile
        }
        try {
            cfm->changeAccount(name, [&record](m_account_config_t& stored) { stored = record; });
        } catch (...) {
            // The model holds what it held before; the window keeps the
            // edit, and the accounts after this one and the rest of the
            // window's changes are not written either: the caller says
            // which account stopped the write and why, and which changed
            // accounts it did not reach.
            if (report) {
                report->stoppedAt = address;
                for (auto next = std::next(it); next != edited.end(); ++next)
                    report->notReached << next->first;
            }
            throw;
        }
        if (report)
            report->written << address;
        // Written: the engine now holds what the window shows.
        QMutexLocker lock(&m_mutex);
        if (m_accountCache.count(address))
            m_accountBase[address] = record;
    }
}

// Throws away the window's edits. Each cached record is read again from the model and becomes its
// base, while records the model cannot give keep their edit and their old base. The unwritten
// primary is dropped as well.
void AccountControl::loadAccountSettings()
{
    ConfigFileManager* cfm = &m_manager;
    m_unshown.primary.reset();
    bool haveCurrent = false;
    m_account_config_t current;
    {
        QMutexLocker lock(&m_mutex);
        for (auto& [address, record] : m_accountCache) {
            try {
                auto cfmLock = cfm->lock();
                record = cfm->getAccountConfig(latin1(address));
            } catch (...) {
                continue;
            }
            m_accountBase[address] = record;
        }
        const auto it = m_accountCache.find(m_currentAddress);
        if (!m_currentAddress.isEmpty() && it != m_accountCache.end()) {
            haveCurrent = true;
            current = it->second;
        }
    }
    // The combo boxes show the reloaded values, not the discarded edits.
    if (haveCurrent)
        showAccountSettings(current);
}

// Returns 1 for any edited account or an unwritten primary, and 0 otherwise.
int AccountControl::hasChanges()
{
    return unsavedEdits().empty() && !m_unshown.primary ? 0 : 1;
}

// Unlike writeAccountSettings, this leaves out accounts that have no base record. Each edit pairs
// the cached record with its base.
AccountControl::AccountEdits AccountControl::unsavedEdits()
{
    // The combo boxes of the account still selected reach its cache entry
    // only when the selection moves: take them now, or an edit there would
    // be dropped without a question.
    {
        QMutexLocker lock(&m_mutex);
        const auto it = m_accountCache.find(m_currentAddress);
        if (!m_currentAddress.isEmpty() && it != m_accountCache.end() &&
            selectedAddress() == m_currentAddress)
            readStrategySettings(it->second);
    }
    AccountEdits edits;
    QMutexLocker lock(&m_mutex);
    for (const auto& [address, record] : m_accountCache) {
        const auto base = m_accountBase.find(address);
        if (base != m_accountBase.end() && base->second != record)
            edits.emplace(address, AccountEdit{record, base->second});
    }
    return edits;
}

QStringList AccountControl::editedAccounts()
{
    QStringList names;
    for (const auto& edit : unsavedEdits())
        names << edit.first;
    return names;
}

// Merges field by field. Example: an edit with encryption 2 over a base of 1 puts 2 on the new
// read, while a signing value equal to its base leaves the new read's signing in place.
void AccountControl::restoreEdits(const AccountEdits& edits)
{
    std::optional<m_account_config_t> selected;
    {
        QMutexLocker lock(&m_mutex);
        for (const auto& [address, edit] : edits) {
            const auto it = m_accountCache.find(address);
            if (it == m_accountCache.end())
                continue;  // no longer listed: nothing to put it on
            // Only what the user changed stays; the rest is the new read's.
            if (edit.edited.m_key_global_strategy != edit.base.m_key_global_strategy)
                it->second.m_key_global_strategy = edit.edited.m_key_global_strategy;
            if (edit.edited.m_global_signing != edit.base.m_global_signing)
                it->second.m_global_signing = edit.edited.m_global_signing;
            if (address == m_currentAddress)
                selected = it->second;
        }
    }
    // The combo boxes are updated only if the list still shows the same account as
    // m_currentAddress.
    if (selected && selectedAddress() == m_currentAddress)
        showAccountSettings(*selected);
}

}  // namespace gui

#include "guiaccounts/moc_accountcontrol.cpp"
