// The account list of the account controls: the accounts fetched from the
// engine and the configuration, their rows drawn with their states, the
// states kept current by the poller, the primary account and the rows of
// accounts that are gone.
#include <guiaccounts/accountcontrol.h>
#include <guiaccounts/ueberitem.h>

#include <guishell/enginewait.h>
#include <guishell/handover.h>

#include "accountcontrol_support.h"

#include <configfilemanager/config_file_manager.h>
#include <guichannel/transformer_interface.h>
#include <guiforms/maindialogsimple.h>

#include <QColor>
#include <QFont>
#include <QGroupBox>
#include <QLabel>
#include <QListWidget>
#include <QMutexLocker>
#include <QPointer>
#include <QPushButton>
#include <QSignalBlocker>
#include <QThread>

#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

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

void AccountControl::refreshAccountList(QListWidget* box, const m_configuration& config)
{
    std::optional<AccountSnapshot> snapshot = std::exchange(m_unshown.prefetched, std::nullopt);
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
        if (!m_telling.firstTime(text))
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
    // A primary account chosen here and not written yet is the window's.
    const std::string primary =
        m_unshown.primary ? *m_unshown.primary : config.m_primary_mail_addr;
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
            if (address == primary) {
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
    const QString before = currentText(box);
    std::string result;
    bool bold = false;
    const QString primary = fromLatin1(shownPrimary());
    {
        const QSignalBlocker blocker(box);
        QMutexLocker lock(&m_mutex);
        removeHiddenRows(list, box);
        const QString selected = currentText(box);
        bool pending = false;
        for (const auto& [address, listedCode] : list) {
            if (listedCode != AccountState::ACTIVE)
                m_unshown.disabled.erase(address);  // the engine's state tells from now on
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
        makePrimary(box->item(0));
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

void AccountControl::makePrimary(QListWidgetItem* row)
{
    drawRow(row, true, true);
    {
        const QSignalBlocker blocker(row->listWidget());
        row->listWidget()->setCurrentItem(row);
    }
    writePrimary(latin1(row->text()));
}

std::string AccountControl::effectiveCode(const std::string& address, const std::string& code) const
{
    // Disabled here but still active in the engine's last list: shown and
    // treated as waiting for its revocation, so that it can be neither edited
    // nor made primary again.
    if (code == AccountState::ACTIVE && m_unshown.disabled.count(address))
        return AccountState::REVOCATION_WAITING;
    return code;
}

bool AccountControl::mayBecomePrimary(const std::string& address, const AccountList& list) const
{
    // An account being disabled, or disabled already, can sign and encrypt
    // no more; until the engine reports its new state the list still shows
    // the old one, hence the set of accounts disabled here.
    if (m_unshown.disabled.count(address))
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
