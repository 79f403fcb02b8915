// gui::Control: the configuration program's application controller.
//
// It owns both main windows (and through them their dialogs), the eight
// window controllers and the poller thread. It fetches the engine
// configuration, shows and initialises the window of the saved mode, wires
// the buttons and actions that open dialogs or switch modes, and on
// deletion saves the settings file and stops the poller before anything the
// poller uses goes away. Lives on the GUI thread.
#ifndef GUIWINDOWS_CONTROL_H
#define GUIWINDOWS_CONTROL_H

#include <guishell/startup.h>

#include <QObject>

#include <map>
#include <stdexcept>

class HelpDialog;
class MainDialogAdvanced;
class MainDialogSimple;
class RecipientSpecificDialog;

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

class IControl;
class Poller;

class Control : public QObject, public MainController {
    Q_OBJECT

public:
    // Builds controllers and windows, loads the settings file again, fetches
    // the engine configuration, shows and initialises the window of the
    // saved mode and starts the poller. Needs the command channel and the
    // configuration manager. Throws StartupError, with everything built
    // deleted again, when the engine configuration cannot be fetched.
    Control();
    // Stores the show-revoked flag, saves the settings file, stops and
    // awaits the poller, then deletes controllers and windows.
    ~Control() override;

    Control(const Control&) = delete;
    Control& operator=(const Control&) = delete;

    // Shows the main window of the current mode (none for a mode other than
    // 0 or 1).
    void show() override;
    // Fetches the engine configuration and initialises every controller.
    void reloadControls();

    // The controller under key (null for an unknown key), and the windows;
    // owned by this object.
    IControl* control(ControlId key) const;
    MainDialogSimple* simpleDialog() const { return m_simpleDialog; }
    MainDialogAdvanced* advancedDialog() const { return m_advancedDialog; }
    RecipientSpecificDialog* simpleRecipientDialog() const { return m_simpleRecipientDialog; }
    RecipientSpecificDialog* advancedRecipientDialog() const { return m_advancedRecipientDialog; }
    HelpDialog* simpleHelpDialog() const { return m_simpleHelpDialog; }
    HelpDialog* advancedHelpDialog() const { return m_advancedHelpDialog; }
    Poller* poller() const { return m_poller; }

public slots:
    void switchToExpertMode();
    void switchToSimpleMode();
    // Tells the poller to stop, without waiting for it.
    void OKSlot();

private:
    void connectDialogs();
    void initMode(bool simple);
    void deleteControlsAndWindows();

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
};

}  // namespace gui

#endif  // GUIWINDOWS_CONTROL_H
