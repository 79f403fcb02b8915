// gui::MainControlSimple: drives the simple main window. Its account control
// handles the account list and the per-account strategies; this controller
// handles the appearance check boxes, Apply/OK/Cancel, the passphrase
// change, the About box and the manual update request.
//
// Lives on the GUI thread. A failed send or reply read of an engine command
// ends the program with status 1 (through SimplePrompts::exitProgram).
#ifndef GUIWINDOWS_MAINCONTROLSIMPLE_H
#define GUIWINDOWS_MAINCONTROLSIMPLE_H

#include <guishell/icontrol.h>

#include <QString>
#include <QStringList>

#include <functional>

class LoginSettingsDialog;
class MainDialogSimple;
class QDialog;

namespace gui {

class AccountControl;

// What the controller asks of the user and of the process; the defaults
// show modal Qt boxes and dialogs, end the process at once (no exit
// handlers: the poller may still run) and call QApplication::quit.
// Tests replace them so that nothing blocks.
struct SimplePrompts {
    enum Kind { Information, Critical };
    // Buttons empty: the toolkit's single OK button. Returns the index of
    // the button pressed.
    std::function<int(QWidget* parent, Kind kind, const QString& caption, const QString& text,
                      const QStringList& buttons, int defaultButton, int escapeButton)>
        message;
    std::function<int(QDialog* dialog)> exec;
    std::function<QString(QWidget* parent, const QString& caption, const QString& filter)>
        openFileName;
    std::function<QString(QWidget* parent, const QString& caption, const QString& filter)>
        saveFileName;
    std::function<void(int status)> exitProgram;
    std::function<void()> quit;

    static SimplePrompts standard();
};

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
    void setPrompts(const SimplePrompts& prompts) { m_prompts = prompts; }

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
    // Says that a chosen file name cannot be passed on without loss.
    void refuseFileName(const QString& path);
    int message(SimplePrompts::Kind kind, const QString& caption, const QString& text,
                const QStringList& buttons = QStringList(), int defaultButton = 0,
                int escapeButton = -1);

    MainDialogSimple* m_dialog;
    LoginSettingsDialog* m_loginDialog;
    AccountControl* m_accountControl;
    QString m_profileFile;
    bool m_firstInit;
    SimplePrompts m_prompts;
};

}  // namespace gui

#endif  // GUIWINDOWS_MAINCONTROLSIMPLE_H
