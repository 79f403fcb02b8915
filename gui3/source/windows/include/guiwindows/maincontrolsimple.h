// gui::MainControlSimple: drives the simple main window. Its account control
// handles the account list and the per-account strategies; this controller
// handles the appearance check boxes, Apply/OK/Cancel, the passphrase
// change, the About box and the manual update request.
//
// Lives on the GUI thread; its exchanges with the engine run in EngineWait.
// A failed one is handed to EngineLink; the edits stay in the window.
#ifndef GUIWINDOWS_MAINCONTROLSIMPLE_H
#define GUIWINDOWS_MAINCONTROLSIMPLE_H

#include <guiaccounts/accountcontrol.h>
#include <guishell/enginewait.h>
#include <guishell/icontrol.h>
#include <guishell/prompts.h>
#include <guiwindows/profilefiles.h>
#include <guiwindows/writefailures.h>

#include <QString>
#include <QStringList>

#include <functional>

class ConfigFileManager;
class LoginSettingsDialog;
class MainDialogSimple;
class QDialog;

namespace gui {

class MainControlSimple : public IControl {
    Q_OBJECT

public:
    // The window's configuration is manager's, which outlives the control.
    explicit MainControlSimple(ConfigFileManager& manager);
    // Deletes the account control; the window belongs to gui::Control.
    ~MainControlSimple() override;

    void init(m_configuration config) override;
    // Writes the account settings and the appearance options; a refused
    // value sends nothing at all and is shown in a message box, and "&Apply"
    // is disabled only after a successful write.
    void apply() override;
    // As apply(); false when nothing or not everything was written.
    bool applyChanges();
    // Shows config again after the engine came back: controls the user
    // changed keep their values (the account strategies through the account
    // control), the others show config.
    void reloadKeepingEdits(const m_configuration& config);
    // Takes a MainDialogSimple; creates the passphrase dialog and the
    // account control and connects the window.
    void setup(QWidget* form) override;
    // Closes the window and ends the event loop, after asking when there are
    // unsaved changes (staying when the user cancels the question).
    void cancel() override;
    void show() override;
    void hide() override;
    void ok() override;

    // Before the window is left: asks whether to save unsaved changes. False
    // when the user stays ("&Cancel", Escape) or "&Save" was chosen and the
    // write failed. When quitting, a failed write is said with its reason
    // and the user may quit all the same (true) or stay (false).
    bool askSaveChanges(bool quitting = false);
    // Whether the window shows changes not written: account strategies or
    // the appearance check boxes.
    bool hasChanges();
    // The two appearance members from the check boxes.
    void gatherSettings(m_configuration& config);

    AccountControl* accountControl() const { return m_accountControl; }
    LoginSettingsDialog* loginDialog() const { return m_loginDialog; }
    void setPrompts(const Prompts& prompts) { m_prompts = prompts; }

public slots:
    void cancelSlot();
    void okSlot();
    void applySlot();
    void saveProfileSlot();
    void saveProfileAsSlot();
    void openProfileSlot();
    void changePassphraseSlot();
    void changePassphrase();
    void displayAboutBox();
    void triggerManualUpdate();
    void changedSlot(int);
    void changedSlot();

protected:
    // Asks before the window's close box closes the window with unsaved
    // changes.
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // Shows why a write failed, with the accounts it wrote and the one
    // whose settings stopped it.
    void reportWriteFailure(const QString& reason, const AccountControl::AccountWrite& accounts);

    ConfigFileManager& m_manager;
    MainDialogSimple* m_dialog;
    LoginSettingsDialog* m_loginDialog;
    AccountControl* m_accountControl;
    bool m_firstInit;
    bool m_closing = false;
    WriteFailures m_writeFailures;
    // The configuration the check boxes were last filled from or written as.
    m_configuration m_shownConfig;
    Prompts m_prompts;
    ProfileFiles m_profiles;
};

}  // namespace gui

#endif  // GUIWINDOWS_MAINCONTROLSIMPLE_H
