// gui::MainControlAdvanced: the controller of the expert-mode main window.
//
// It copies the engine configuration record into the six tab pages and back,
// hands the edited record to the configuration manager (which sends only the
// changed keys), and owns the window's account control. It also drives the
// window's four small settings dialogs (login, key server, skin, protocol),
// which it creates as children of the window.
//
// Everything runs on the GUI thread; exchanges with the engine run in
// EngineWait. The configuration manager is shared with the account poller;
// the controller takes the manager's lock whenever it assigns into the
// working record.
#ifndef GUIWINDOWS_MAINCONTROLADVANCED_H
#define GUIWINDOWS_MAINCONTROLADVANCED_H

#include <guiaccounts/accountcontrol.h>
#include <guishell/enginewait.h>
#include <guishell/icontrol.h>
#include <guishell/prompts.h>
#include <guiwindows/profilefiles.h>
#include <guiwindows/writefailures.h>
#include <guishell/skinmanager.h>

#include <configfilemanager/configuration.h>

#include <QString>
#include <QStringList>

#include <cstdint>
#include <exception>
#include <optional>
#include <functional>
#include <string>

class ConfigFileManager;
class KeyServerEditDialog;
class LoginSettingsDialog;
class MainDialogAdvanced;
class ProtPortDialog;
class QDialog;
class QTreeWidgetItem;
class QWidget;
class SkinDialog;

namespace gui {

class AccountControlAdvanced;

class MainControlAdvanced : public IControl {
    Q_OBJECT

public:
    // No window yet; setup() must run before anything else.
    // The window's configuration is manager's, which outlives the control.
    explicit MainControlAdvanced(ConfigFileManager& manager);
    // Deletes the account control; the dialogs go with the window.
    ~MainControlAdvanced() override;

    // Fills the window from config, initialises the account control, notes
    // what the window shows for config, restores the show-revoked state and
    // connects the change slots. Aborts (internal invariant) before setup().
    void init(m_configuration config) override;
    // Sends what the user changed in the window: a control that still shows
    // what init (or the last successful apply) put there gives back the
    // stored value exactly, also where it cannot show that value (a slider
    // position, a combo item, the second HTTP proxy). A refused value or a
    // failed write is shown in a message box naming the field; a refused
    // value sends nothing at all (the accounts' texts neither). "&Apply" is
    // disabled only after a successful write.
    void apply() override;
    // As apply(); false when nothing or not everything was written.
    bool applyChanges();
    // Shows config again after the engine came back: the controls the user
    // changed keep their values (the account strategies through the account
    // control), the others show config.
    void reloadKeepingEdits(const m_configuration& config);
    // Takes over the expert window (a MainDialogAdvanced, not owned), creates
    // the dialogs and the account control and makes the connections.
    void setup(QWidget* form) override;
    void show() override;
    int isActive() override;
    void hide() override;

    // Offers to save pending changes ("&Save" applies, "&Discard" reloads the
    // account control's cached settings and refills the window, "&Cancel"
    // stays). False when the user stays or "&Save" was chosen and the write
    // failed: the caller stays where it is. When quitting, a failed write is
    // said with its reason and the user may quit all the same (true) or
    // stay (false).
    bool askSaveChanges(bool quitting = false);
    // True when the user changed a control since it was filled or applied.
    bool hasChanges();
    // Writes the widget values into out; the protocol list may warn about
    // disabled SMTP ports.
    void gatherSettings(m_configuration& out);
    // The server and protocol lists into out (called by gatherSettings).
    void gatherServerList(m_configuration& out);
    void gatherProtocolList(m_configuration& out);
    // The account control's show-revoked flag, 0 or 1.
    int showRevoked();

    // Label texts of the two timeout sliders.
    // The two time-outs as the labels tell them: exactly, in days (beyond
    // two days) or hours, minutes and seconds ("1 minute 4 seconds").
    static QString formatCacheTimeout(std::uint32_t seconds);
    static QString formatNetworkTimeout(int seconds);

    // The window's account control (null before setup); the poller feeds it.
    AccountControlAdvanced* accountControl() const { return m_accountControl; }

    // Replaces how the controller, and its account control once set up,
    // prompt the user and end the process.
    void setPrompts(const Prompts& prompts);

signals:
    void OK();
    void CANCEL();

public slots:
    void okSlot();
    void cancelSlot();
    void applySlot();
    void changedSlot();
    void changedSlot(int);
    void changedSlot(const QString&);
    void changedSlot(QTreeWidgetItem*);

    // Server and protocol lists.
    void addKeyserverEntry();
    void editKeyserverEntry();
    void deleteKeyserverEntry();
    void addProtocolEntry();
    void editProtocolEntry();
    void deleteProtocolEntry();

    // Actions.
    void changeDBFilePriv();
    void setSkin();
    void setSkinDirectory();
    void setupSkinArea();
    void setShowRevoked();
    void setAsPrimarySlot();
    void changePassphraseSlot();
    void changePassphrase();
    void displayAboutBox();
    void cache_timeoutSlot(int position);
    void cache_defaultSlot();
    void network_timeoutSlot(int position);
    void network_timeout_defaultSlot();
    void incoming_report_stateSlot();
    void outgoing_report_stateSlot();
    void incoming_report_capabilitiesSlot();
    void supSlot();
    void chainSlot();
    void default_reportSlot();
    void triggerManualUpdate();
    void saveProfileSlot();
    void saveProfileAsSlot();
    void openProfileSlot();
    void addIncomingVPT();
    void deleteIncomingVPT();
    void addOutgoingVPT();
    void deleteOutgoingVPT();
    void addGatewayEntry();
    void editGatewayEntry();
    void deleteGatewayEntry();

protected:
    // Asks before the window's close box closes the window with unsaved
    // changes.
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // Fills every control from config (the steps of init without the
    // account control and the change tracking).
    void showConfiguration(const m_configuration& config);
    // The steps of init, one group of controls each, in the order they are
    // filled.
    void showFilesAndServers(const m_configuration& config);
    void showSignaturesAndReports(const m_configuration& config);
    void showUpdatesAndCertificates(const m_configuration& config);
    void showProtocols(const m_configuration& config);
    void showTimeouts(const m_configuration& config);
    void showCacheSeconds(std::uint32_t seconds);
    void showNetworkSeconds(int seconds);
    // The seconds a position of the network time-out slider stands for.
    static int networkSecondsAt(int position);
    void showAppearance(const m_configuration& config);
    // The show-revoked state of the settings record, in the account list
    // and the View menu.
    void restoreShowRevoked();
    void connectChangeSlots();
    // Notes the record the window was filled from and what the controls give
    // for it, the reference for telling touched controls from untouched ones.
    void rememberShown(const m_configuration& shown);
    // base with the fields of the controls the user changed taken from
    // gathered (the window's values, gathered from a copy of the shown record).
    m_configuration fromWindow(const m_configuration& base, const m_configuration& gathered) const;
    // Refuses what the user typed into a field that no write could take
    // (a character beyond Latin-1, a proxy port that is no port); throws
    // ConfigValueRefused.
    void checkTypedFields() const;
    // Connects the window's and its dialogs' buttons, actions and sliders
    // to this control's slots.
    void connectWindow();
    // Shows why a write failed, naming the field of a refused value, the
    // accounts it wrote and the one whose settings stopped it.
    void reportWriteFailure(const std::exception& e,
                            const AccountControl::AccountWrite& accounts = {});
    // The window's name of the field that a configuration key is edited in
    // (the key itself where no field of this window shows it).
    static QString fieldName(const std::string& key);
    void gatherInto(m_configuration& out, QString& smtpWarning);
    void collectProtocolList(m_configuration& out, QString& smtpWarning);
    void showSmtpWarning(const QString& lines);
    // Runs the key server dialog; true when accepted, emptied when rejected.
    bool runKeyServerDialog();
    // Runs it until the entry is valid (each refusal said, naming the field,
    // with what was typed kept); nullopt when the user cancelled.
    std::optional<HostPort> runServerDialogUntilValid();
    // Runs the protocol dialog until it is cancelled or accepted with a port
    // the configuration can store (each refusal said, naming what was typed,
    // which stays); the port when accepted, nullopt when cancelled.
    std::optional<int> runProtocolDialogUntilValid();
    int message(Prompts::Icon icon, const QString& caption, const QString& text,
                const QStringList& buttons = QStringList(), int defaultButton = 0,
                int escapeButton = -1);

    ConfigFileManager& m_manager;
    MainDialogAdvanced* m_dialog;
    LoginSettingsDialog* m_loginDialog;
    KeyServerEditDialog* m_keyServerDialog;
    SkinDialog* m_skinDialog;
    ProtPortDialog* m_protPortDialog;
    AccountControlAdvanced* m_accountControl;
    SkinManager m_skinManager;
    Prompts m_prompts;
    ProfileFiles m_profiles;
    // What the window was last filled from, the reference for telling
    // touched controls from untouched ones.
    struct Shown {
        // The record shown (as filled or last written).
        m_configuration record;
        // What the controls gave back for it, gathered at once.
        m_configuration gathered;
    };
    Shown m_shown;
    struct Timeouts {
        // The seconds the two time-out controls stand for: the value shown
        // or the default set by "Default" (either may lie between two
        // slider positions), or the position the user moved the slider to.
        std::uint32_t cacheSeconds = 0;
        int networkSeconds = 0;
        // Set while a slider is moved by the window itself.
        bool setting = false;
    };
    Timeouts m_timeouts;
    WriteFailures m_writeFailures;
};

} // namespace gui

#endif // GUIWINDOWS_MAINCONTROLADVANCED_H
