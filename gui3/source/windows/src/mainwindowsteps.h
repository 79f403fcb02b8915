// Steps both main windows share: the wiring of their common buttons, the
// About box, the telling of a failed write, the question before unsaved
// changes are left, the login passphrase change behind the Login Settings
// dialog, and the manual update request.
#ifndef GUIWINDOWS_MAINWINDOWSTEPS_H
#define GUIWINDOWS_MAINWINDOWSTEPS_H

#include <QAction>
#include <QPushButton>
#include <QString>
#include <QStringList>

#include <functional>
#include <utility>

#include <guiaccounts/accountcontrol.h>
#include <guishell/enginewait.h>
#include <guishell/prompts.h>

#include <guiforms/loginsettingsdialog.h>

class QDialog;
struct QMetaObject;

namespace gui {

// The answers to "Do you want to save your changes?".
enum class SaveAnswer { Save, Discard, Stay };

// Asks over parent whether to save the window's changes: "&Save" (the
// default, Return), "&Discard", or "&Cancel" (Escape and the close box),
// which stays where the user was and discards nothing.
SaveAnswer askToSaveChanges(const Prompts& prompts, QWidget* parent, const QMetaObject* texts,
                            const QStringList& editedAccounts = QStringList());

// Why a write of the window's changes that did not end as Done sent
// nothing for sure: the user stopped waiting (outcome Stopped), or the
// engine does not answer (Lost). texts is the window's translation context.
QString notWrittenText(EngineWait::Outcome outcome, const QMetaObject* texts);

// Asked when the user quits, chose "&Save" and the write failed for reason:
// "&Quit" loses the changes and goes on quitting (true), "&Cancel" (the
// default, Return and Escape) stays in the window with them (false).
bool quitWithoutSaving(const Prompts& prompts, QWidget* parent, const QMetaObject* texts,
                       const QString& reason);

// "The configuration was not written: <reason>" in the window's
// translation context texts.
QString notWrittenBecause(const QString& reason, const QMetaObject* texts);

// How far the accounts of a failed write went, in the window's order: a
// line naming the accounts whose settings were written, one naming the
// account whose write was cut (with maybe set: its settings may not have
// been written), and one naming every changed account whose settings were
// not written; empty when the write reached no account.
QString accountLines(const AccountControl::AccountWrite& accounts, bool maybe,
                     const QMetaObject* texts);

// text after the accountLines of accounts.
QString withAccountLines(const QString& text, const AccountControl::AccountWrite& accounts,
                         bool maybe, const QMetaObject* texts);

// Says that a write of the window's changes failed: text is kept in
// failure (what the question before quitting names) and shown in an "Error
// writing configuration" box over parent unless quiet is set.
void tellWriteFailure(const Prompts& prompts, QWidget* parent, const QMetaObject* texts,
                      const QString& text, bool quiet, QString& failure);

// Says that a write of the window's changes (outcome Stopped or Lost) sent
// nothing, or only the settings of the accounts it names: the text of
// notWrittenText, after the accountLines, is kept in failure and shown in an
// "Error writing configuration" box over parent, unless quiet is set, the
// application is ending, or the loss is one whose box is still to come: the
// application controller tells that as it offers to wait for the engine,
// and its box then carries the accountLines (EngineLink::addToLossBox).
void tellNotWritten(const Prompts& prompts, QWidget* parent, const QMetaObject* texts,
                    EngineWait::Outcome outcome, bool quiet, QString& failure,
                    const AccountControl::AccountWrite& accounts);

// The user quits and chose "&Save": writes the changes with apply while
// quiet is set, so that a failed write only records its reason in failure,
// and after a failure asks quitWithoutSaving. True when the window may be
// left (written, or "&Quit" chosen).
bool saveBeforeQuitting(const Prompts& prompts, QWidget* parent, const QMetaObject* texts,
                        bool& quiet, const QString& failure, const std::function<bool()>& apply);

// What a window does with its unsaved changes when the user leaves it.
struct UnsavedChanges {
    QStringList editedAccounts;               // named in the question
    std::function<bool()> apply;              // writes them; true when written
    std::function<void()> discard;            // shows what was last read
};

// The unsaved changes of a window whose account control is accounts:
// write saves them; discarding reloads the accounts, lets showShown refill
// the window's other controls as they were last read, and disables the
// window's Apply button.
template <class Accounts>
UnsavedChanges unsavedChangesOf(Accounts* accounts, QPushButton* apply, std::function<bool()> write,
                                std::function<void()> showShown)
{
    UnsavedChanges changes;
    changes.editedAccounts = accounts->editedAccounts();
    changes.apply = std::move(write);
    changes.discard = [accounts, apply, showShown = std::move(showShown)] {
        accounts->loadAccountSettings();
        showShown();
        apply->setEnabled(false);
    };
    return changes;
}

// Asks askToSaveChanges and acts on the answer: "&Save" writes with apply
// (when quitting, through saveBeforeQuitting, with quiet and failure),
// "&Discard" runs discard. True when the window may be left.
bool settleUnsavedChanges(const Prompts& prompts, QWidget* parent, const QMetaObject* texts,
                          bool quitting, bool& quiet, const QString& failure,
                          const UnsavedChanges& changes);

// Connects what both main windows' buttons do alike to control's slots of
// the same names: Cancel, OK and Apply, Change Passphrase (which opens
// login), login's OK (which runs the change) and "&About" in the Help menu.
template <class Control, class Window>
void connectWindowButtons(Control* control, Window* window, LoginSettingsDialog* login)
{
    QObject::connect(window->buttonCancel, &QPushButton::clicked, control, &Control::cancelSlot);
    QObject::connect(window->buttonOk, &QPushButton::clicked, control, &Control::okSlot);
    QObject::connect(window->buttonApply, &QPushButton::clicked, control, &Control::applySlot);
    QObject::connect(window->buttonLoginSettings, &QPushButton::clicked, control,
                     &Control::changePassphraseSlot);
    QObject::connect(login->buttonOk, &QPushButton::clicked, control, &Control::changePassphrase);
    QObject::connect(window->helpAboutAction, &QAction::triggered, control, &Control::displayAboutBox);
}

// The About box over parent.
void showAboutBox(const Prompts& prompts, QWidget* parent);

// Opens the Login Settings dialog with the focus on the old passphrase.
void openLoginDialog(LoginSettingsDialog* login, const Prompts& prompts);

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
// is accepted. The exchange runs in an EngineWait; a failed one writes its
// text on standard error and is handed to EngineLink, and the three fields
// are emptied. The boxes are information boxes over parent; texts is the
// window's translation context.
void changeLoginPassphrase(LoginSettingsDialog* login, const Prompts& prompts, QWidget* parent,
                           const QMetaObject* texts);

// Asks the engine for a software update (CMD_SOFTWARE_UPDATE, no reply), in
// an EngineWait. A failed send writes "Sending SUP command failed" on
// standard error and is handed to EngineLink.
void requestManualUpdate(const QMetaObject* texts);

}  // namespace gui

#endif
