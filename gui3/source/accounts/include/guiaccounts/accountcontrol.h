// gui::AccountControl: the account area of the simple main window.
//
// It lists the user's mail accounts with their certificate states, shows and
// edits the two strategies of the selected account, keeps an editable copy
// of each listed account's record (the account cache) and writes it back
// through ConfigFileManager on apply. The account commands (add, disable,
// delete, import, export, defaults) are one fire-and-forget message each to
// the engine; their effect shows with the next poll.
//
// Threads: everything runs on the GUI thread except updateStates, which the
// poller also calls from its own thread. There it only reads the records of
// newly listed accounts from the engine and then hands the list, moved into
// the call, to the GUI thread (runOnGuiThread), so widgets are touched on the
// GUI thread alone. The GUI thread's exchanges with the engine run in
// EngineWait. Lock order: m_mutex, then the configuration manager's lock,
// then the channel's connection lock; never the other way round; no engine
// exchange runs under m_mutex. Widget signals are blocked while m_mutex is
// held, so no slot can try to take it a second time.
//
// Failures: a failed exchange with the engine writes its line on standard
// error and is handed to EngineLink; whatever keeps a command of the user
// from being done is told in a window that names it (tellNotDone). A
// missing channel, manager, form or settings record is a programming error
// reported as a failed assertion.
#ifndef GUIACCOUNTS_ACCOUNTCONTROL_H
#define GUIACCOUNTS_ACCOUNTCONTROL_H

#include <guiaccounts/accountlist.h>
#include <guishell/icontrol.h>
#include <guishell/prompts.h>

#include <configfilemanager/account_config.h>
#include <configfilemanager/configuration.h>

#include <QMutex>
#include <QString>
#include <QStringList>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

class AccountPanel;
class ConfigFileManager;
class KeyDeletionDialog;
class MainDialogSimple;
class QDialog;
class QLabel;
class QListWidget;
class QListWidgetItem;
class QWidget;

namespace gui {

class AccountControl : public IControl {
    Q_OBJECT

public:
    // What the engine said of the accounts, read away from the GUI thread
    // and shown by it.
    struct AccountSnapshot {
        bool isList = false;  // the reply was an account list (not an error)
        AccountList list;     // its entries, with the last list's after a format error
        std::set<std::string> unread;  // listed accounts whose record did not arrive
        std::vector<std::string> refusals;  // texts the model refused, said once
    };

    // An account's unsaved edit: the record as the window holds it, and the
    // record as last read from the engine that the edit started from.
    struct AccountEdit {
        m_account_config_t edited;
        m_account_config_t base;
    };
    using AccountEdits = std::map<QString, AccountEdit>;

    // How far a write of the account settings went, each list in the
    // window's order (the rows are sorted as the cache is): the accounts
    // written, the one whose write failed and ended it (empty: none), and
    // the changed accounts after it that the write did not reach.
    struct AccountWrite {
        QStringList written;
        QString stoppedAt;
        QStringList notReached;
    };

    // Empty cache and list, state texts filled, show-revoked 0; the
    // accounts' records and the engine configuration are manager's, which
    // outlives the control.
    explicit AccountControl(ConfigFileManager& manager);
    ~AccountControl() override;

    // IControl: init fills the list from the engine (needs setup first);
    // apply stores the combo values of the selected account and writes
    // every cached account; setup takes a MainDialogSimple and connects it.
    // apply throws std::runtime_error when the selected account has no
    // cache entry. Each waits for the engine in EngineWait.
    void init(m_configuration config) override;
    void apply() override;
    void setup(QWidget* form) override;

    // Reads the combo boxes into the two strategy fields of record.
    virtual void readStrategySettings(m_account_config_t& record);
    // Shows the record's strategies and the selected account's labels.
    virtual void showAccountSettings(const m_account_config_t& record);
    // 1 when the combo boxes differ from the manager's record of address;
    // a record the manager lacks is no change, or with m_missingAsDefault
    // compared as a default record.
    int strategyChanged(const QString& address);
    // Takes a new account list. On the GUI thread the rows are redrawn at
    // once (or after a wait for the engine under way); on another thread the
    // records of new accounts are read there and the list is handed to the
    // GUI thread.
    virtual void updateStates(AccountList& list);
    // As updateStates, for the entries read before a format error of the
    // reply: accounts of the last list that it lacks keep their state.
    void updatePartialStates(AccountList& partial);
    // Makes address the account shown; throws std::runtime_error
    // ("Account <a> missing in account cache." or "State not found.").
    virtual void selectAddress(const QString& address);

    // Shows or hides revoked accounts and redraws the list.
    void setShowRevoked(int show);
    int showRevoked();
    // 1 when the user changed some account's values since they were last
    // read from the engine, or a new primary account is not written yet,
    // else 0. The combo values of the selected account are taken into its
    // entry first.
    int hasChanges();
    // The combo values of the selected account into its cache entry (GUI
    // thread); std::runtime_error when it has no entry.
    void storeSelectedSettings();
    // Writes, one account after the other, the cached records that the user
    // changed since they were last read from the engine, each as one change
    // of the manager (ConfigFileManager::changeAccount); an account the
    // user did not touch is not written. Engine work: touches no widget.
    // The first failure ends the write: that account's record in the
    // manager is as before, its edit stays in the cache, the accounts after
    // it are not written, and the exception (ConfigExchangeFailed for a
    // lost engine) passes on. report (when given) says which accounts were
    // written, which one stopped the write and which it did not reach.
    void writeAccountSettings(AccountWrite* report = nullptr);
    // Reloads every cached record from the manager (drops unsaved edits,
    // an unwritten primary account included).
    void loadAccountSettings();
    // A primary account chosen here (for an account disabled or deleted)
    // whose write failed stays the window's until it is written: the
    // window's Apply writes unwrittenPrimary with its changes, and calls
    // primaryWritten once written, as does the user's own choice of a
    // primary account, which comes after it.
    std::optional<std::string> unwrittenPrimary() const;
    void primaryWritten();
    // The user's own choice of address as the primary account: written at
    // once and drawn bold; what kept it from being written is told as for
    // every account command, and a choice not written stays the window's
    // (shown, and sent by Apply). True when the window now shows address as
    // the primary account.
    bool choosePrimary(const QString& address);
    // The accounts whose values the user changed since they were last read
    // (the selected account's combo values taken first), by address.
    AccountEdits unsavedEdits();
    // After a new read: puts back into the cache entries of the accounts
    // still listed the strategies the user had changed (the other values
    // are the new read's), and shows the selected account's.
    void restoreEdits(const AccountEdits& edits);
    // The accounts with unsaved edits, for the save question.
    QStringList editedAccounts();

    // Asks the engine for the account list (unless a snapshot was handed
    // over with usePrefetched) and rebuilds the rows.
    void refreshAccountList(QListWidget* list, const m_configuration& config);
    // Asks the engine for the account list and reads the records of the
    // listed accounts (not revoked), all of them or only those the manager
    // holds no text of. Engine work: touches no widget; throws EngineLost.
    AccountSnapshot fetchAccounts(bool rereadKnown);
    // The next refreshAccountList shows snapshot instead of asking.
    void usePrefetched(AccountSnapshot snapshot) { m_unshown.prefetched = std::move(snapshot); }
    // Redraws the rows for list; returns the selected account's code.
    std::string stateDisplayOf(const AccountList& list, QListWidget* box, QLabel* label);
    // The row of a listed account, made (and the rows sorted) when it has
    // none; a revoked account never read is cached with its stored record.
    // Null for an account whose record could not be read yet.
    QListWidgetItem* rowFor(QListWidget* box, const std::string& address, bool revoked);
    // Draws row bold, selects it and writes its account as the primary one.
    void makePrimary(QListWidgetItem* row);
    // Drops rows of accounts that are gone or hidden; returns the row count.
    int removeHiddenRows(const AccountList& list, QListWidget* box);
    // The code of address in the last list; std::runtime_error "Could not
    // find state for address <a>." when it is not there.
    std::string stateOf(const QString& address);
    // 1 for "CK".
    static int isActiveState(const std::string& code);

    // Shared command bodies. deleteAccount returns 1 when the deletion was
    // sent; once the user confirmed it, it emits cancelKeyDeletion before
    // anything is sent. revokeAccount disables the account; when it was the primary one,
    // the first other active account of the last list becomes primary (none:
    // no primary account), and the account never becomes primary again by
    // the single-account rule.
    int deleteAccount(const QString& address, QWidget* warningParent, QWidget* noSelectionParent);
    void revokeAccount(const QString& address);

    // The state texts, code to translated text.
    const std::map<std::string, QString>& stateMessages() const { return m_stateMessageMap; }
    // A copy of the account cache and of the last list.
    std::map<QString, m_account_config_t> accountCache();
    AccountList accountList();

    // Replaces how the control asks the user (tests answer without a screen).
    void setDialogs(Prompts dialogs);

public slots:
    virtual void addAddress();
    virtual void deleteAddress();
    virtual void deleteKey();
    virtual void revokeKey();
    virtual void importKey();
    virtual void exportKey();
    virtual void addressChangedSlot();
    void setDefaultValues();

signals:
    void cancelKeyDeletion();
    // A change of the engine configuration made here was not written: the
    // window has something to apply.
    void unwrittenChange();

protected:
    // The row of address in box, or null. The account the user sees
    // selected: the current row when it is selected, else "" (the list
    // keeps a current row without a selection, e.g. once it has the focus,
    // and no account command or edit may go to a row the user did not
    // choose).
    static QListWidgetItem* findRow(QListWidget* box, const QString& address);
    static QString currentText(QListWidget* box);
    // The account panel of the window this control drives (set by setup).
    AccountPanel& panel();
    // The account the user sees selected in the panel's list.
    QString selectedAddress();
    // Takes the panel of window and connects what both windows' panels do
    // alike: the selection, Add, Import, Export and the key deletion
    // dialog's Delete, which it creates over window.
    void connectPanel(QWidget* window, AccountPanel& accounts);
    // The panel with no account shown: no strategy, state, primary text or
    // title.
    void clearPanel();
    // Keeps list as the last one and redraws the panel's rows and the
    // selected account's state; returns that account's code.
    std::string redrawRows(const AccountList& list);
    // The primary label and the paramBox title for the selected account.
    void showAccountLabels();
    // 1 when the combo boxes differ from record's strategies.
    int comboDiffersFrom(const m_account_config_t& record);
    // Steps shared by both selections: keeps the previous account's combo
    // values, shows address's record and its state text in the panel's
    // state label. Returns false when address is empty; found tells whether
    // the last list has it, code its state code.
    bool selectCommon(const QString& address, bool& found, std::string& code);
    // The widget part of a state update (GUI thread).
    virtual void redrawStates(const AccountList& list);
    // No account selected: the account controls show nothing and take no
    // input until a row is selected.
    virtual void showNoAccount();
    // Puts record into the cache as read from the engine (the base of later
    // edits), or drops address from it; with m_mutex held.
    void cacheAsRead(const QString& address, const m_account_config_t& record);
    void uncache(const QString& address);
    // The manager's record of a revoked account, or a default record when
    // it has none (the account was never read).
    m_account_config_t storedOrDefaultRecord(const std::string& address);
    // partial followed by the entries of the last list whose addresses it
    // lacks.
    AccountList withEarlierEntries(const AccountList& partial);
    // The listed accounts (not revoked) that have no cache entry yet.
    std::vector<std::string> newAccounts(const AccountList& list);
    // Reads their records into the cache; engine work, without m_mutex
    // held over it.
    void fetchNewAccounts(const std::vector<std::string>& fresh);
    // Rebuilds the rows of box from a snapshot (GUI thread).
    void showAccounts(QListWidget* box, const m_configuration& config,
                      const AccountSnapshot& snapshot);
    // Tells the user, once per account, why a text was refused.
    void sayRefusals(const std::vector<std::string>& refusals);
    // Sends one named command from a wait; false when it was not sent,
    // which is told naming what (the wait's text).
    bool sendCommand(const QString& what, int command, const std::string& name,
                     const char* failure = nullptr);
    // Makes primary (empty: none) the primary account of the engine
    // configuration, from a wait. Until it is written the window shows it
    // as the primary account and Apply sends it; a failure is told, naming
    // it (a refusal of the model also on standard output). True when written.
    bool writePrimary(const std::string& primary);
    // The primary account as the window shows it: one not written yet, or
    // the engine configuration's.
    std::string shownPrimary();
    // The window the panel lies in, over which boxes are shown.
    QWidget* panelWindow();
    // An internal error keeps the window from showing what the user did:
    // told once in a critical box "Internal Error", naming what.
    void tellInternalError(const QString& what, const std::exception& e);
    // Calls addressChangedSlot when the current row's text is no longer
    // before (signals were blocked while the rows changed).
    void reportSelectionChange(QListWidget* box, const QString& before);
    void fillStateMessages();
    // The state an account is shown and treated in: R2 for one disabled
    // here while the engine still lists it as CK, else code.
    std::string effectiveCode(const std::string& address, const std::string& code) const;
    // False for an account disabled here or in state R2 or RK: the
    // single-account rule passes it over.
    bool mayBecomePrimary(const std::string& address, const AccountList& list) const;
    QString stateText(const std::string& code);
    int message(Prompts::Icon icon, QWidget* parent, const QString& caption,
                const QString& text, const QStringList& buttons, int defaultButton,
                int escapeButton);
    // Shared bodies of the simple and expert commands.
    void deleteKeyOn(QListWidget* box, QWidget* mainForm);
    void importKeyWith(QWidget* parent, const QString& filter);
    void exportKeyWith(QWidget* parent, QListWidget* box, const QString& filter,
                       bool appendOnlyForTxtFilter);
    // Tells that path cannot be passed on as the bytes of a file name.
    void refuseFileName(QWidget* parent, const QString& caption, const QString& path);

    ConfigFileManager& m_manager;
    AccountPanel* m_panel = nullptr;
    bool m_missingAsDefault = false;
    MainDialogSimple* m_dialog = nullptr;
    QString m_currentAddress;
    KeyDeletionDialog* m_keyDeletionDialog = nullptr;
    int m_showRevoked = 0;
    int m_keysPending = 0;
    std::map<std::string, QString> m_stateMessageMap;
    AccountList m_accountList;
    QMutex m_mutex;
    std::map<QString, m_account_config_t> m_accountCache;
    // Per cache entry: the record as last read from the engine (or as last
    // written), against which the user's edits are told.
    std::map<QString, m_account_config_t> m_accountBase;
    // How the control speaks to the user (GUI thread only).
    struct Telling {
        // How it asks.
        Prompts prompts;
        // What the user is told once only: the refused texts of accounts,
        // and internal errors (a selection change reaches the expert control
        // through two signals).
        std::set<std::string> toldOnce;
        // False when text was told before.
        bool firstTime(const std::string& text) { return toldOnce.insert(text).second; }
    };
    Telling m_telling;
    // What the rows do not show yet (GUI thread only).
    struct Unshown {
        // What this control changed of the accounts that the engine does
        // not show yet: accounts disabled here that it still lists as
        // active, and a primary account chosen here whose write failed.
        std::set<std::string> disabled;
        std::optional<std::string> primary;
        // What the engine said, read ahead: the next refresh shows it
        // instead of asking.
        std::optional<AccountSnapshot> prefetched;
    };
    Unshown m_unshown;
};

// Host name of the product's web site, named in the deletion warning.
extern const char* const PRODUCT_WEB_HOST;

}  // namespace gui

#endif  // GUIACCOUNTS_ACCOUNTCONTROL_H
