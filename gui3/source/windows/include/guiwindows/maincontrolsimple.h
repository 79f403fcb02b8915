// gui::MainControlSimple: drives the simple main window. Its account control
// handles the account list and the per-account strategies; this controller
// handles the appearance check boxes, Apply/OK/Cancel, the passphrase
// change, the About box and the manual update request.
//
// Lives on the GUI thread. A failed send or reply read of an engine command
// ends the program with status 1 (through Prompts::exitProgram).
#ifndef GUIWINDOWS_MAINCONTROLSIMPLE_H
#define GUIWINDOWS_MAINCONTROLSIMPLE_H

#include <guishell/icontrol.h>
#include <guishell/prompts.h>
#include <guiwindows/profilefiles.h>

#include <QString>
#include <QStringList>

#include <functional>

class LoginSettingsDialog;
class MainDialogSimple;
class QDialog;

namespace gui {

class AccountControl;

class MainControlSimple : public IControl {
    Q_OBJECT

public:
    MainControlSimple();
    // Deletes the account control; the window belongs to gui::Control.
    ~MainControlSimple() override;

    void init(m_configuration config) override;
    // Writes the account settings and the appearance options; a failure is
    // shown in a message box, and "&Apply" is disabled only after a
    // successful write.
    void apply() override;
    // As apply(); false when the write failed (the box was shown).
    bool applyChanges();
    // Takes a MainDialogSimple; creates the passphrase dialog and the
    // account control and connects the window.
    void setup(QWidget* form) override;
    void cancel() override;
    void show() override;
    void hide() override;
    void ok() override;

    // Before a mode switch: asks whether to save changed account settings.
    // False when "&Save" was chosen and the write failed.
    bool askSaveChanges();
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

private:
    void reportWriteFailure(const QString& reason);
    int message(Prompts::Icon icon, const QString& caption, const QString& text,
                const QStringList& buttons = QStringList(), int defaultButton = 0,
                int escapeButton = -1);

    MainDialogSimple* m_dialog;
    LoginSettingsDialog* m_loginDialog;
    AccountControl* m_accountControl;
    bool m_firstInit;
    Prompts m_prompts;
    ProfileFiles m_profiles;
};

}  // namespace gui

#endif  // GUIWINDOWS_MAINCONTROLSIMPLE_H
