// Steps both main windows share: the About box, the question before
// unsaved changes are left, telling why a write was not done, the login
// passphrase change behind the Login Settings dialog and the manual update
// request. Each asks the user through the window's Prompts and talks to the
// engine only inside EngineWait.
#include "mainwindowsteps.h"

#include <guishell/enginewait.h>

#include <guichannel/transformer_interface.h>
#include <guiforms/loginsettingsdialog.h>

#include <QDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QMetaObject>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

namespace gui {

namespace {

const char kAboutText[] =
    "Welcome to Quorlix Mail!\n\n"
    "Quorlix Mail signs, encrypts, verifies and decrypts the mail of your\n"
    "accounts between your mail programs and your mail servers.\n"
    "This program sets up the Quorlix Mail engine and manages your\n"
    "accounts and certificates.\n\n"
    "Thank you for using Quorlix Mail.";

// The payload's length fields hold two decimal characters.
const int kMaxPassphraseLength = 99;

bool isLatin1(const QString& text)
{
    for (const QChar c : text)
        if (c.unicode() > 0xFF)
            return false;
    return true;
}

std::string latin1Bytes(const QString& text)
{
    const QByteArray bytes = text.toLatin1();
    return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

// What the passphrase change says, in information boxes over the window.
struct PassphraseBoxes {
    const Prompts& prompts;
    QWidget* parent;
    const QMetaObject* texts;

    void inform(const QString& text, const QStringList& buttons = QStringList()) const
    {
        prompts.message(Prompts::Icon::Information, parent, texts->tr("Login Settings", nullptr), text,
                        buttons, 0, -1);
    }
};

// Says why the entry was refused; the dialog stays open for another try.
void refuse(LoginSettingsDialog* login, const PassphraseBoxes& boxes, const QString& text,
            bool focusOld)
{
    boxes.inform(text);
    login->newPass->clear();
    login->newPassRepeat->clear();
    (focusOld ? login->oldPass : login->newPass)->setFocus();
}

}  // namespace

SaveAnswer askToSaveChanges(const Prompts& prompts, QWidget* parent, const QMetaObject* texts,
                            const QStringList& editedAccounts)
{
    // Saving writes the named accounts' settings over what the engine holds
    // now (it may have changed them since): the question says which.
    QString text = texts->tr("Do you want to save your changes?", nullptr);
    if (!editedAccounts.isEmpty())
        text += QStringLiteral("\n\n") +
                texts->tr("Changed account settings: %1", nullptr)
                    .arg(editedAccounts.join(QStringLiteral(", ")));
    const int answer = prompts.message(
        Prompts::Icon::Information, parent, QStringLiteral("Quorlix Mail"), text,
        QStringList{texts->tr("&Save", nullptr), texts->tr("&Discard", nullptr),
                    texts->tr("&Cancel", nullptr)},
        0, 2);
    if (answer == 0)
        return SaveAnswer::Save;
    if (answer == 1)
        return SaveAnswer::Discard;
    return SaveAnswer::Stay;
}

QString notWrittenText(EngineWait::Outcome outcome, const QMetaObject* texts)
{
    if (outcome == EngineWait::Stopped)
        return texts->tr("The configuration may not have been written: you stopped waiting for "
                         "Quorlix Mail, and what it answers later is ignored. Your changes stay "
                         "in the window; Apply sends them again.",
                         nullptr);
    return texts->tr("The configuration was not written: Quorlix Mail is not running, or it no "
                     "longer answers. Your changes stay in the window.",
                     nullptr);
}

bool quitWithoutSaving(const Prompts& prompts, QWidget* parent, const QMetaObject* texts,
                       const QString& reason)
{
    const int answer = prompts.message(
        Prompts::Icon::Critical, parent, QStringLiteral("Quorlix Mail"),
        texts->tr("Your changes were not saved.", nullptr) + QStringLiteral("\n") + reason +
            QStringLiteral("\n\n") +
            texts->tr("Quit anyway? Your changes are then lost.", nullptr),
        QStringList{texts->tr("&Quit", nullptr), texts->tr("&Cancel", nullptr)}, 1, 1);
    return answer == 0;
}

QString notWrittenBecause(const QString& reason, const QMetaObject* texts)
{
    return texts->tr("The configuration was not written: %1", nullptr).arg(reason);
}

void tellWriteFailure(const Prompts& prompts, QWidget* parent, const QMetaObject* texts,
                      const QString& text, bool quiet, QString& failure)
{
    failure = text;
    if (!quiet)
        prompts.message(Prompts::Icon::Critical, parent,
                        texts->tr("Error writing configuration", nullptr), failure, QStringList(),
                        0, -1);
}

QString accountLines(const AccountControl::AccountWrite& accounts, bool maybe,
                     const QMetaObject* texts)
{
    const auto named = [](const QStringList& names, const QString& one, const QString& several) {
        return (names.size() == 1 ? one : several).arg(names.join(QStringLiteral(", ")));
    };
    QStringList lines;
    if (!accounts.written.isEmpty())
        lines << named(accounts.written,
                       texts->tr("The settings of account %1 were written.", nullptr),
                       texts->tr("The settings of accounts %1 were written.", nullptr));
    // The account whose write was cut may have reached the engine; those
    // after it did not. Without a doubt, one line names them all.
    QStringList notWritten = accounts.notReached;
    if (!accounts.stoppedAt.isEmpty()) {
        if (maybe)
            lines << texts->tr("The settings of account %1 may not have been written.", nullptr)
                         .arg(accounts.stoppedAt);
        else
            notWritten.prepend(accounts.stoppedAt);
    }
    if (!notWritten.isEmpty())
        lines << named(notWritten,
                       texts->tr("The settings of account %1 were not written.", nullptr),
                       texts->tr("The settings of accounts %1 were not written.", nullptr));
    return lines.join(QLatin1Char('\n'));
}

QString withAccountLines(const QString& text, const AccountControl::AccountWrite& accounts,
                         bool maybe, const QMetaObject* texts)
{
    const QString lines = accountLines(accounts, maybe, texts);
    return lines.isEmpty() ? text : lines + QStringLiteral("\n") + text;
}

void tellNotWritten(const Prompts& prompts, QWidget* parent, const QMetaObject* texts,
                    EngineWait::Outcome outcome, bool quiet, QString& failure,
                    const AccountControl::AccountWrite& accounts)
{
    const bool maybe = outcome == EngineWait::Stopped;
    // A loss is told by the application controller as it offers to wait
    // for the engine; how far the accounts went only the window can say,
    // and that box says it too. An ending application shows nothing more.
    const bool toLossBox = outcome == EngineWait::Lost &&
                           EngineLink::instance()->addToLossBox(accountLines(accounts, maybe, texts));
    const QString text = withAccountLines(notWrittenText(outcome, texts), accounts, maybe, texts);
    tellWriteFailure(prompts, parent, texts, text, quiet || toLossBox || EngineWait::ending(),
                     failure);
}

bool saveBeforeQuitting(const Prompts& prompts, QWidget* parent, const QMetaObject* texts,
                        bool& quiet, const QString& failure, const std::function<bool()>& apply)
{
    quiet = true;
    const bool written = apply();
    quiet = false;
    return written || quitWithoutSaving(prompts, parent, texts, failure);
}

bool settleUnsavedChanges(const Prompts& prompts, QWidget* parent, const QMetaObject* texts,
                          bool quitting, bool& quiet, const QString& failure,
                          const UnsavedChanges& changes)
{
    switch (askToSaveChanges(prompts, parent, texts, changes.editedAccounts)) {
    case SaveAnswer::Save:
        if (!quitting)
            return changes.apply();
        // Quitting: one question says what was not saved and why, and lets
        // the user quit all the same or stay with the changes.
        return saveBeforeQuitting(prompts, parent, texts, quiet, failure, changes.apply);
    case SaveAnswer::Discard:
        changes.discard();
        return true;
    case SaveAnswer::Stay:
        break;
    }
    return false;
}

void keepLoginDialogOpenOnOk(LoginSettingsDialog* login)
{
    QObject::disconnect(login->buttonOk, &QPushButton::clicked, login, &QDialog::accept);
}

void showAboutBox(const Prompts& prompts, QWidget* parent)
{
    prompts.message(Prompts::Icon::Information, parent, QStringLiteral("About Quorlix Mail"),
                    QString::fromLatin1(kAboutText), QStringList(), 0, -1);
}

void openLoginDialog(LoginSettingsDialog* login, const Prompts& prompts)
{
    login->oldPass->setFocus();
    prompts.exec(login);
    // However the dialog closed, no passphrase stays in its fields.
    login->oldPass->clear();
    login->newPass->clear();
    login->newPassRepeat->clear();
}

namespace {

// Whether the typed passphrases may be sent; false after a box that says
// why not, with the fields to type again cleared.
bool passphrasesAcceptable(LoginSettingsDialog* login, const PassphraseBoxes& boxes,
                           const QMetaObject* texts)
{
    if (login->newPass->text() != login->newPassRepeat->text()) {
        refuse(login, boxes, texts->tr("New passphrase doesn't match its repetition", nullptr),
               false);
        return false;
    }
    if (login->newPass->text().length() < 8) {
        refuse(login, boxes, texts->tr("Passphrase has to be at least eight characters long", nullptr),
               true);
        return false;
    }
    const QString oldPass = login->oldPass->text();
    const QString newPass = login->newPass->text();
    if (oldPass.length() > kMaxPassphraseLength || newPass.length() > kMaxPassphraseLength) {
        // Two decimal characters cannot frame such a length; the engine
        // would read the fields wrongly.
        refuse(login, boxes, texts->tr("Passphrase must not be longer than 99 characters", nullptr),
               true);
        return false;
    }
    if (!isLatin1(oldPass) || !isLatin1(newPass)) {
        // Sent as Latin-1, every other character would arrive as "?": any
        // other passphrase of the same shape would then match.
        refuse(login, boxes,
               texts->tr("Passphrases can only hold Latin-1 characters (Western European "
                         "letters, digits and punctuation); please choose one without other "
                         "characters",
                         nullptr),
               isLatin1(newPass));
        return false;
    }
    return true;
}

// The command's payload: each passphrase after its length in two decimal
// characters.
std::string passphrasePayload(const QString& oldPass, const QString& newPass)
{
    char field[3];
    std::string payload;
    std::snprintf(field, sizeof field, "%2d", static_cast<int>(oldPass.length()));
    payload += field;
    payload += latin1Bytes(oldPass);
    std::snprintf(field, sizeof field, "%2d", static_cast<int>(newPass.length()));
    payload += field;
    payload += latin1Bytes(newPass);
    return payload;
}

}  // namespace

void changeLoginPassphrase(LoginSettingsDialog* login, const Prompts& prompts, QWidget* parent,
                           const QMetaObject* texts)
{
    const PassphraseBoxes boxes{prompts, parent, texts};
    if (!passphrasesAcceptable(login, boxes, texts))
        return;
    std::string payload = passphrasePayload(login->oldPass->text(), login->newPass->text());

    TransformerInterface* channel = TransformerInterface::instance();
    int reply = -1;
    const EngineWait::Outcome outcome =
        EngineWait::run(texts->tr("Changing the passphrase", nullptr), [&] {
            // Send and reply on this one thread: the connection stays open
            // between them.
            const int sent = channel ? channel->sendCommand(CMD_CHANGE_PASSPHRASE, payload.data(),
                                                            payload.size(), 0)
                                     : -1;
            payload.assign(payload.size(), '\0');
            if (sent < 0)
                exchangeFailed("Sending command to quorlix-mail failed\n");
            std::string replyText;
            reply = channel->readReply(replyText);
            if (reply < 0)
                exchangeFailed("Receiving data from quorlix-mail failed\n");
        });
    payload.assign(payload.size(), '\0');
    login->newPass->clear();
    login->newPassRepeat->clear();
    login->oldPass->clear();
    if (outcome == EngineWait::Stopped && !EngineWait::ending()) {
        boxes.inform(texts->tr("You stopped waiting for Quorlix Mail before it answered: it is "
                               "not known whether the passphrase was changed, and what Quorlix "
                               "Mail answers later is ignored. Try the new passphrase as the old "
                               "one when you change it next.",
                               nullptr));
        login->oldPass->setFocus();
        return;
    }
    if (outcome != EngineWait::Done)
        return;
    if (reply == REPLY_WRONG_PASSPHRASE) {
        boxes.inform(texts->tr("Wrong passphrase entered.", nullptr),
                     QStringList{texts->tr("&Ok", nullptr)});
        login->oldPass->setFocus();
        return;
    }
    if (reply == REPLY_NOT_PERMITTED) {
        boxes.inform(texts->tr("Quorlix Mail does not permit changing the passphrase now; the "
                               "passphrase was not changed.",
                               nullptr));
        login->oldPass->setFocus();
        return;
    }
    login->accept();
}

void requestManualUpdate(const QMetaObject* texts)
{
    TransformerInterface* channel = TransformerInterface::instance();
    EngineWait::run(texts->tr("Asking for an update", nullptr), [channel] {
        if (!channel || channel->sendCommand(CMD_SOFTWARE_UPDATE, nullptr, 0, 1) < 0)
            exchangeFailed("Sending SUP command failed\n");
    });
}

}  // namespace gui
