// The account area of the simple main window: the account rows with their
// states, the strategies of the selected account and the account cache.
#include <guiaccounts/accountcontrol.h>
#include <guiaccounts/ueberitem.h>

#include <guishell/controllericon.h>
#include <guishell/enginewait.h>
#include <guishell/handover.h>

#include "accountcontrol_support.h"

#include <configfilemanager/config_file_manager.h>
#include <guichannel/transformer_interface.h>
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
#include <QPointer>
#include <QPushButton>
#include <QSignalBlocker>
#include <QThread>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <utility>

namespace gui {

namespace {

const QColor kBlack(0, 0, 0);
const QColor kGrey(128, 128, 128);

void drawRow(QListWidgetItem* row, bool primary, bool active)
{
    if (row->type() != widgetutil::UeberItem::Type)
        return;
    auto* item = static_cast<widgetutil::UeberItem*>(row);
    QFont font;
    if (primary) {
        font.setBold(true);
        item->m_colour = kBlack;
    } else if (active) {
        item->m_colour = kBlack;
    } else {
        font.setItalic(true);
        item->m_colour = kGrey;
    }
    item->m_font = font;
}

}  // namespace

AccountControl::AccountControl(ConfigFileManager& manager)
    : m_manager(manager), m_dialogs(Prompts::standard())
{
    fillStateMessages();
}

AccountControl::~AccountControl() = default;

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

QString AccountControl::stateText(const std::string& code)
{
    const auto it = m_stateMessageMap.find(code);
    if (it == m_stateMessageMap.end())
        throw std::runtime_error("State not found.");
    return it->second;
}

void AccountControl::setDialogs(Prompts dialogs)
{
    m_dialogs = std::move(dialogs);
}

int AccountControl::message(Prompts::Icon icon, QWidget* parent, const QString& caption,
                            const QString& text, const QStringList& buttons, int defaultButton,
                            int escapeButton)
{
    return m_dialogs.message(icon, parent, caption, text, buttons, defaultButton, escapeButton);
}

QListWidgetItem* AccountControl::findRow(QListWidget* box, const QString& address)
{
    for (int i = 0; i < box->count(); ++i)
        if (box->item(i)->text() == address)
            return box->item(i);
    return nullptr;
}

QString AccountControl::currentText(QListWidget* box)
{
    QListWidgetItem* item = box->currentItem();
    return item && item->isSelected() ? item->text() : QString();
}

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
    m_dialog = qobject_cast<MainDialogSimple*>(form);
    ORVTELI_ASSERT(m_dialog);
    connectPanel(m_dialog, *m_dialog);
    connect(m_dialog->buttonRemoveAddress, &QPushButton::clicked, this, &AccountControl::revokeKey);
    connect(m_dialog->buttonDefaults, &QPushButton::clicked, this, &AccountControl::setDefaultValues);
}

void AccountControl::connectPanel(QWidget* window, AccountPanel& accounts)
{
    m_panel = &accounts;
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

void AccountControl::init(m_configuration config)
{
    refreshAccountList(panel().addresses, config);
}

// --- strategies --------------------------------------------------------------

void AccountControl::readStrategySettings(m_account_config_t& record)
{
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
    ConfigFileManager* cfm = &m_manager;
    const m_configuration config = cfm->copyConfiguration();
    // With nothing selected no account is the primary one, even when the
    // primary address is empty as well.
    if (!selected.isEmpty() && selected == fromLatin1(config.m_primary_mail_addr))
        primaryLabel->setText(tr("Primary Account"));
    else
        primaryLabel->setText(tr(""));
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

void AccountControl::addressChangedSlot()
{
    try {
        selectAddress(selectedAddress());
    } catch (const std::runtime_error& e) {
        message(Prompts::Icon::Critical, m_dialog, QStringLiteral("Internal Error"),
                QString::fromLocal8Bit(e.what()), QStringList{tr("OK")}, 0, 0);
    }
}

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

void AccountControl::writeAccountSettings()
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
    try {
        for (const auto& [address, record] : edited) {
            const std::string name = latin1(address);
            try {
                auto lock = cfm->lock();
                cfm->getAccountConfig(name);
            } catch (...) {
                continue;
            }
            cfm->setAccountConfig(record, name);
            cfm->writeAccountConfig(name);
            // Written: the engine now holds what the window shows.
            QMutexLocker lock(&m_mutex);
            if (m_accountCache.count(address))
                m_accountBase[address] = record;
        }
    } catch (const ConfigExchangeFailed&) {
        throw;  // the engine is gone: said by the wait
    } catch (const std::runtime_error& e) {
        std::cout << e.what() << std::endl;
    }
}

void AccountControl::loadAccountSettings()
{
    ConfigFileManager* cfm = &m_manager;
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

int AccountControl::hasChanges()
{
    return unsavedEdits().empty() ? 0 : 1;
}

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
    if (selected && selectedAddress() == m_currentAddress)
        showAccountSettings(*selected);
}

// --- the account list -----------------------------------------------------------

void AccountControl::refreshAccountList(QListWidget* box, const m_configuration& config)
{
    std::optional<AccountSnapshot> snapshot = std::exchange(m_prefetched, std::nullopt);
    if (!snapshot) {
        AccountSnapshot fetched;
        if (EngineWait::run(tr("Reading the account list"),
                            [&] { fetched = fetchAccounts(true); }) != EngineWait::Done)
            return;
        snapshot = std::move(fetched);
    }
    sayRefusals(snapshot->refusals);
    if (snapshot->isList)
        showAccounts(box, config, *snapshot);
    // An error reply says nothing about the accounts: the rows and the
    // unsaved edits in the cache stay as they are.
}

AccountControl::AccountSnapshot AccountControl::fetchAccounts(bool rereadKnown)
{
    TransformerInterface* gti = TransformerInterface::instance();
    ORVTELI_ASSERT(gti);
    ConfigFileManager* cfm = &m_manager;

    AccountSnapshot snapshot;
    std::string reply;
    int code = -1;
    if (gti->sendCommandWithName(CMD_ACCOUNT_STATUS, std::string(), nullptr, 0) < 0 ||
        (code = gti->readReply(reply)) < 0)
        exchangeFailed("Sending command to quorlix-mail failed\n");
    snapshot.isList = isAccountListReply(code);
    if (!snapshot.isList)
        return snapshot;
    try {
        parseAccountList(snapshot.list, reply.c_str());
    } catch (const std::runtime_error& e) {
        std::cout << e.what() << std::endl;
        snapshot.list = withEarlierEntries(snapshot.list);
    }
    for (const auto& [address, state] : snapshot.list) {
        if (state == AccountState::REVOKED)
            continue;  // never read: shown with its stored or a default record
        if (!rereadKnown && cfm->accountTextReceived(address))
            continue;
        try {
            if (!cfm->readAccountConfig(address))
                snapshot.unread.insert(address);
        } catch (const ConfigTextRefused& e) {
            snapshot.unread.insert(address);
            snapshot.refusals.push_back(e.what());
        } catch (...) {
            snapshot.unread.insert(address);
        }
    }
    return snapshot;
}

void AccountControl::sayRefusals(const std::vector<std::string>& refusals)
{
    for (const std::string& text : refusals) {
        if (!m_toldRefusals.insert(text).second)
            continue;
        message(Prompts::Icon::Warning, m_dialog ? static_cast<QWidget*>(m_dialog)
                                                  : panel().addresses->window(),
                QStringLiteral("Quorlix Mail"), QString::fromStdString(text),
                QStringList{tr("OK")}, 0, 0);
    }
}

void AccountControl::showAccounts(QListWidget* box, const m_configuration& config,
                                  const AccountSnapshot& snapshot)
{
    ConfigFileManager* cfm = &m_manager;
    const QString before = currentText(box);
    {
        const QSignalBlocker blocker(box);
        QMutexLocker lock(&m_mutex);
        box->clear();
        // The combo boxes still show the account selected before; its entry
        // is about to hold what was just read, which they must not overwrite
        // when the selection moves.
        m_currentAddress.clear();
        for (const auto& [address, code] : snapshot.list) {
            const bool revoked = code == AccountState::REVOKED;
            if (revoked && m_showRevoked != 1)
                continue;
            const QString name = fromLatin1(address);
            if (!revoked) {
                try {
                    if (snapshot.unread.count(address))
                        throw std::runtime_error("unread");
                    auto cfmLock = cfm->lock();
                    cacheAsRead(name, cfm->getAccountConfig(address));
                } catch (...) {
                    // Neither row nor entry: the next state update reads it anew.
                    uncache(name);
                    continue;
                }
            } else {
                cacheAsRead(name, storedOrDefaultRecord(address));
            }
            auto* row = new widgetutil::UeberItem(box, name);
            if (address == config.m_primary_mail_addr) {
                drawRow(row, true, true);
                box->setCurrentItem(row);
            }
        }
        // The row the user had selected stays selected when no primary row
        // took its place: it now shows what was just read.
        if (box->selectedItems().isEmpty() && !before.isEmpty()) {
            if (QListWidgetItem* row = findRow(box, before))
                box->setCurrentItem(row);
        }
    }

    // Everything listed was just read: the widget part of a state update.
    redrawStates(snapshot.list);

    {
        const QSignalBlocker blocker(box);
        box->sortItems(Qt::AscendingOrder);
    }
    box->viewport()->update();
    // The combo boxes show the selected account's values as just read (the
    // same row selected as before included), or nothing.
    if (currentText(box).isEmpty())
        showNoAccount();
    else
        addressChangedSlot();
}

m_account_config_t AccountControl::storedOrDefaultRecord(const std::string& address)
{
    // A revoked account is not read from the engine, but one read before it
    // was revoked keeps its real record: defaults in its place would count
    // as an edit and be written over the real values.
    ConfigFileManager* cfm = &m_manager;
    try {
        auto lock = cfm->lock();
        return cfm->getAccountConfig(address);
    } catch (const std::runtime_error&) {
        return m_account_config_t();
    }
}

std::vector<std::string> AccountControl::newAccounts(const AccountList& list)
{
    std::vector<std::string> fresh;
    QMutexLocker lock(&m_mutex);
    for (const auto& [address, code] : list) {
        // Revoked accounts get a default record, no engine read.
        if (code != AccountState::REVOKED && !m_accountCache.count(fromLatin1(address)))
            fresh.push_back(address);
    }
    return fresh;
}

void AccountControl::fetchNewAccounts(const std::vector<std::string>& fresh)
{
    ConfigFileManager* cfm = &m_manager;
    // Read without m_mutex: the GUI thread takes it for every selection.
    for (const std::string& address : fresh) {
        m_account_config_t record;
        try {
            if (!cfm->readAccountConfig(address))
                continue;  // tried again with the next list
            auto cfmLock = cfm->lock();
            record = cfm->getAccountConfig(address);
        } catch (...) {
            continue;
        }
        QMutexLocker lock(&m_mutex);
        if (!m_accountCache.count(fromLatin1(address)))
            cacheAsRead(fromLatin1(address), record);
    }
}

AccountList AccountControl::withEarlierEntries(const AccountList& partial)
{
    // The accounts after a format error are unknown, not gone: they keep
    // their last state, and with it their rows and unsaved edits.
    AccountList merged = partial;
    for (const auto& earlier : accountList()) {
        bool listed = false;
        for (const auto& entry : partial)
            listed = listed || entry.first == earlier.first;
        if (!listed)
            merged.push_back(earlier);
    }
    return merged;
}

void AccountControl::updatePartialStates(AccountList& partial)
{
    AccountList merged = withEarlierEntries(partial);
    updateStates(merged);
}

void AccountControl::updateStates(AccountList& list)
{
    const std::vector<std::string> fresh = newAccounts(list);
    if (QThread::currentThread() != thread()) {
        fetchNewAccounts(fresh);
        // Widgets belong to the GUI thread: the list goes there, moved into
        // the call. The call is dropped when this control is gone by then,
        // and waits while the GUI thread waits for the engine.
        runOnGuiThread([control = QPointer<AccountControl>(this), states = AccountList(list)] {
            EngineWait::whenIdle([control, states] {
                if (control)
                    control->redrawStates(states);
            });
        });
        return;
    }
    if (!fresh.empty() &&
        EngineWait::run(tr("Reading the new accounts"), [&] { fetchNewAccounts(fresh); }) !=
            EngineWait::Done)
        return;
    redrawStates(list);
}

void AccountControl::redrawStates(const AccountList& list)
{
    ORVTELI_ASSERT(m_dialog);
    MainDialogSimple* d = m_dialog;
    const std::string code = redrawRows(list);
    const bool active = isActiveState(code);
    d->paramBox->setEnabled(active);
    d->buttonRemoveAddress->setEnabled(active);
    d->buttonExport->setEnabled(active);
    d->buttonAddAddress->setEnabled(m_keysPending == 0);
    d->buttonLoginSettings->setEnabled(m_keysPending == 0);
    d->addresses->viewport()->update();
    d->paramBox->repaint();
}

std::string AccountControl::redrawRows(const AccountList& list)
{
    {
        QMutexLocker lock(&m_mutex);
        m_accountList = list;
    }
    return stateDisplayOf(list, panel().addresses, panel().accountLabel);
}

std::string AccountControl::stateDisplayOf(const AccountList& list, QListWidget* box, QLabel* label)
{
    ConfigFileManager* cfm = &m_manager;
    const QString before = currentText(box);
    std::string result;
    m_configuration config;
    bool bold = false;
    {
        const QSignalBlocker blocker(box);
        QMutexLocker lock(&m_mutex);
        removeHiddenRows(list, box);
        config = cfm->copyConfiguration();
        const QString selected = currentText(box);
        const QString primary = fromLatin1(config.m_primary_mail_addr);
        bool pending = false;
        for (const auto& [address, listedCode] : list) {
            if (listedCode != AccountState::ACTIVE)
                m_disabledAccounts.erase(address);  // the engine's state tells from now on
            const std::string code = effectiveCode(address, listedCode);
            if (code == AccountState::CREATION_KEYS || code == AccountState::RENEWAL_KEYS)
                pending = true;
            const bool revoked = code == AccountState::REVOKED;
            if (revoked && m_showRevoked != 1)
                continue;
            const QString name = fromLatin1(address);
            QListWidgetItem* row = rowFor(box, address, revoked);
            if (!row)
                continue;  // its record could not be read yet
            if (name == primary) {
                drawRow(row, true, true);
                bold = true;
            } else {
                drawRow(row, false, isActiveState(code));
            }
            if (name == selected)
                result = code;
            if (!selected.isEmpty() && selected == name) {
                const auto text = m_stateMessageMap.find(code);
                // A code without a text shows none rather than another's.
                label->setText(text != m_stateMessageMap.end() ? text->second : QString());
            }
        }
        m_keysPending = pending ? 1 : 0;
    }

    if (!bold && m_showRevoked == 0 && box->count() == 1 &&
        mayBecomePrimary(latin1(box->item(0)->text()), list))
        makePrimary(box->item(0), config);
    box->viewport()->update();
    reportSelectionChange(box, before);
    return result;
}

QListWidgetItem* AccountControl::rowFor(QListWidget* box, const std::string& address, bool revoked)
{
    const QString name = fromLatin1(address);
    if (QListWidgetItem* row = findRow(box, name))
        return row;
    if (!m_accountCache.count(name)) {
        if (!revoked)
            return nullptr;
        cacheAsRead(name, storedOrDefaultRecord(address));
    }
    QListWidgetItem* row = new widgetutil::UeberItem(box, name);
    box->sortItems(Qt::AscendingOrder);
    return row;
}

void AccountControl::makePrimary(QListWidgetItem* row, m_configuration config)
{
    drawRow(row, true, true);
    {
        const QSignalBlocker blocker(row->listWidget());
        row->listWidget()->setCurrentItem(row);
    }
    config.m_primary_mail_addr = latin1(row->text());
    writeEngineConfig(config);
}

std::string AccountControl::effectiveCode(const std::string& address, const std::string& code) const
{
    // Disabled here but still active in the engine's last list: shown and
    // treated as waiting for its revocation, so that it can be neither edited
    // nor made primary again.
    if (code == AccountState::ACTIVE && m_disabledAccounts.count(address))
        return AccountState::REVOCATION_WAITING;
    return code;
}

bool AccountControl::mayBecomePrimary(const std::string& address, const AccountList& list) const
{
    // An account being disabled, or disabled already, can sign and encrypt
    // no more; until the engine reports its new state the list still shows
    // the old one, hence the set of accounts disabled here.
    if (m_disabledAccounts.count(address))
        return false;
    for (const auto& [entryAddress, code] : list)
        if (entryAddress == address)
            return code != AccountState::REVOCATION_WAITING && code != AccountState::REVOKED;
    return true;
}

int AccountControl::removeHiddenRows(const AccountList& list, QListWidget* box)
{
    int index = 0;
    while (index < box->count()) {
        const QString name = box->item(index)->text();
        const std::string address = latin1(name);
        const AccountList::value_type* entry = nullptr;
        for (const auto& e : list) {
            if (e.first == address) {
                entry = &e;
                break;
            }
        }
        const bool gone = entry == nullptr;
        const bool hidden = entry && entry->second == AccountState::REVOKED && m_showRevoked == 0;
        if (gone || hidden) {
            delete box->takeItem(index);
            uncache(name);
        } else {
            ++index;
        }
    }
    return box->count();
}

void AccountControl::setShowRevoked(int show)
{
    {
        QMutexLocker lock(&m_mutex);
        m_showRevoked = show;
    }
    AccountList list = accountList();
    updateStates(list);
}

int AccountControl::showRevoked()
{
    QMutexLocker lock(&m_mutex);
    return m_showRevoked;
}

std::string AccountControl::stateOf(const QString& address)
{
    QMutexLocker lock(&m_mutex);
    const std::string name = latin1(address);
    for (const auto& e : m_accountList)
        if (e.first == name)
            return e.second;
    throw std::runtime_error("Could not find state for address " + name + ".");
}

int AccountControl::isActiveState(const std::string& code)
{
    return code == AccountState::ACTIVE ? 1 : 0;
}

}  // namespace gui

#include "guiaccounts/moc_accountcontrol.cpp"
