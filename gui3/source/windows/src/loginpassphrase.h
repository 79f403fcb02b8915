// Steps both main windows share: the About text and the login passphrase
// change behind the Login Settings dialog.
#ifndef GUIWINDOWS_LOGINPASSPHRASE_H
#define GUIWINDOWS_LOGINPASSPHRASE_H

#include <QString>
#include <QStringList>

#include <functional>

class LoginSettingsDialog;
class QDialog;
struct QMetaObject;

namespace gui {

extern const char* const kAboutText;

// What the passphrase change needs from the window that runs it.
struct PassphraseChangeHooks {
    // Translation context of the window: its texts keep their own context.
    const QMetaObject* texts;
    // An information box on the window.
    std::function<void(const QString& caption, const QString& text, const QStringList& buttons,
                       int defaultButton, int escapeButton)>
        inform;
    // Ends the process at once (a failed exchange with the engine).
    std::function<void(int status)> exitProgram;
};

// Takes the dialog's own accept off its OK button: OK then runs only the
// window's changeLoginPassphrase, which closes the dialog when the change
// went through and keeps it open, for another try, when it was refused.
void keepLoginDialogOpenOnOk(LoginSettingsDialog* login);

// Run by the dialog's OK. Checks the new passphrase (repetition, at least 8
// and at most 99 characters, Latin-1 only in both passphrases: the engine
// takes Latin-1 bytes, and any other character would be lost), sends the
// change and reads the engine's answer. A refused entry, a wrong old
// passphrase (260) and a refused request (262) are said in a box and leave
// the dialog open with the new passphrase fields empty; otherwise the dialog
// is accepted. A failed exchange writes its text on standard error and ends
// the program with status 1 through hooks.exitProgram.
void changeLoginPassphrase(LoginSettingsDialog* login, const PassphraseChangeHooks& hooks);

}  // namespace gui

#endif
