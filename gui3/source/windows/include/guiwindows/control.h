// gui::Control: the configuration program's application controller.
//
// It owns the main windows (and through them their dialogs), the window
// controllers and the poller thread. It fetches the engine configuration,
// builds, shows and initialises the window of the saved mode (the other one
// is built at the first switch to it), wires the buttons and actions that
// open dialogs or switch modes, and on deletion saves the settings file and
// stops the poller before anything the poller uses goes away.
//
// It is also where a lost engine is met: when an exchange failed for good
// (EngineLink::lost) it saves the settings file, tells the user what
// happened in the window, and offers to wait for the engine (reconnecting
// with the same key, reading the configuration again and keeping the unsaved
// edits where they still apply) or to quit with status 1. Lives on the GUI
// thread; every exchange with the engine runs in EngineWait.
#ifndef GUIWINDOWS_CONTROL_H
#define GUIWINDOWS_CONTROL_H

#include <guishell/enginewait.h>
#include <guishell/prompts.h>
#include <guishell/startup.h>

#include <configfilemanager/configuration.h>

#include <QObject>
#include <QString>

#include <map>
#include <optional>
#include <stdexcept>

class HelpDialog;
class MainDialogAdvanced;
class MainDialogSimple;
class RecipientSpecificDialog;
class QWidget;

// Keys of the application controller's map of window controllers.
enum ControlId {
    CONTROL_SIMPLE = 0,
    CONTROL_ADVANCED = 1,
    CONTROL_SIMPLE_RECIPIENT = 2,
    CONTROL_ADVANCED_RECIPIENT = 3,
    CONTROL_SIMPLE_HELP = 4,
    CONTROL_ADVANCED_HELP = 5,
    CONTROL_SIMPLE_RSS_HELP = 6,
    CONTROL_ADVANCED_RSS_HELP = 7
};

namespace gui {

class AccountControl;
class IControl;
class MainControlAdvanced;
class MainControlSimple;
class Poller;

class Control : public QObject, public MainController {
    Q_OBJECT

public:
    // Loads the settings file again, builds the window of the saved mode
    // with its dialogs and controllers, fetches the engine configuration
    // and the account list (one wait), shows and initialises the window and
    // starts the poller. Needs the command channel and the configuration
    // manager. Throws StartupError, with everything built deleted again,
    // when the engine configuration cannot be fetched.
    Control();
    // Stores the show-revoked flag, saves the settings file, stops and
    // awaits the poller, then deletes controllers and windows.
    ~Control() override;

    Control(const Control&) = delete;
    Control& operator=(const Control&) = delete;

    // Shows the main window of the current mode (none for a mode other than
    // 0 or 1).
    void show() override;
    // 1 once the user quit after the engine stopped answering (also by
    // quitting a window whose changes could not be saved), else 0.
    int exitStatus() const override {
        return m_end.exitStatus != 0 || EngineLink::instance()->isLost() ? 1 : 0;
    }
    // Fetches the engine configuration and initialises every controller.
    void reloadControls();

    // The controller under key, and the windows; null for a mode not built
    // yet. Owned by this object.
    IControl* control(ControlId key) const;
    MainDialogSimple* simpleDialog() const { return m_simpleDialog; }
    MainDialogAdvanced* advancedDialog() const { return m_advancedDialog; }
    RecipientSpecificDialog* simpleRecipientDialog() const { return m_simpleRecipientDialog; }
    RecipientSpecificDialog* advancedRecipientDialog() const { return m_advancedRecipientDialog; }
    HelpDialog* simpleHelpDialog() const { return m_simpleHelpDialog; }
    HelpDialog* advancedHelpDialog() const { return m_advancedHelpDialog; }
    Poller* poller() const { return m_poller; }

    // How the controller asks its own questions and ends the event loop
    // (tests answer without a screen).
    void setPrompts(const Prompts& prompts) { m_prompts = prompts; }

public slots:
    void switchToExpertMode();
    void switchToSimpleMode();
    // Tells the poller to stop, without waiting for it.
    void OKSlot();
    // The engine stopped answering (why: an EngineLoss).
    void engineLost(int why);

private:
    // Builds the main window of a mode with its dialogs and controllers
    // (once), connects them and hands the account control to the poller.
    void buildMode(bool simple);
    void connectDialogs(bool simple);
    // Reads the engine configuration and the account list of the mode's
    // account control in one wait. nullopt when the engine did not answer
    // (the loss is being told) or the user stopped waiting;
    // m_fetchReport.failure then says why, for the user. A text the model
    // refused is kept for showRefusal, and the record held is used.
    std::optional<m_configuration> fetchForMode(bool simple, bool rereadAccounts);
    // Says, over the window now active, that the engine's text was refused
    // (once; nothing when none was).
    void showRefusal();
    void initMode(bool simple, const m_configuration& config);
    bool switchMode(bool toSimple);
    void deleteControlsAndWindows();
    void saveSettings();
    AccountControl* accountControl(bool simple) const;
    QWidget* activeWindow() const;
    bool activeHasChanges();
    // Waits for the engine to answer again, reading the configuration and
    // the account list once it does; false when the user quit.
    bool waitForEngine(bool unsaved);
    void quitAfterLoss();

    std::map<ControlId, IControl*> m_controls;
    MainDialogSimple* m_simpleDialog;
    MainDialogAdvanced* m_advancedDialog;
    RecipientSpecificDialog* m_simpleRecipientDialog;
    RecipientSpecificDialog* m_advancedRecipientDialog;
    HelpDialog* m_simpleHelpDialog;
    HelpDialog* m_advancedHelpDialog;
    HelpDialog* m_simpleRssHelpDialog;
    HelpDialog* m_advancedRssHelpDialog;
    Poller* m_poller;
    Prompts m_prompts;
    // How the program is ending, or about to.
    struct Ending {
        // 1 once the user quit after the engine stopped answering.
        int exitStatus = 0;
        // A lost engine is being told or waited for.
        bool meetingLoss = false;
        // The event loop has ended: nothing more is asked.
        bool loopEnded = false;
    };
    Ending m_end;
    // What the last fetch left to tell the user.
    struct FetchReport {
        // Why no configuration came (empty: one came).
        QString failure;
        // The text the model refused, said once over the window.
        QString pendingRefusal;
    };
    FetchReport m_fetchReport;
};

}  // namespace gui

#endif  // GUIWINDOWS_CONTROL_H
