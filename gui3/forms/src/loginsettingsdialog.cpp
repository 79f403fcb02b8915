// Layout of the login passphrase dialog.
#include <guiforms/loginsettingsdialog.h>

#include "dialog_form_support.h"

#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

// Puts three labels and three masked fields side by side in two columns, adds an OK/Cancel row,
// then fills the texts and sets the size.
LoginSettingsDialog::LoginSettingsDialog(QWidget *parent, const char *name, bool modal,
                                         Qt::WindowFlags fl)
    : FormDialog(parent, name, "LoginSettingsDialog", modal, fl)
{
    LoginSettingsDialogLayout = new QVBoxLayout(this);
    LoginSettingsDialogLayout->setObjectName("LoginSettingsDialogLayout");
    dialogform::setMarginAndSpacing(LoginSettingsDialogLayout, 11, 6);

    // The labels in a column left of the passphrase fields' column.
    layout172 = dialogform::nestedNamed<QHBoxLayout>("layout172");
    // Left column: the three labels, top to bottom in the order they are added.
    layout171 = dialogform::nestedNamed<QVBoxLayout>("layout171");
    textLabel6 = dialogform::addWidget<QLabel>(this, layout171, "textLabel6");
    textLabel7 = dialogform::addWidget<QLabel>(this, layout171, "textLabel7");
    textLabel8 = dialogform::addWidget<QLabel>(this, layout171, "textLabel8");
    layout172->addLayout(layout171);
    layout170 = dialogform::nestedNamed<QVBoxLayout>("layout170");
    // Adds a masked field to the right column. The fields line up with the labels only by their
    // order in the two columns, so a new field and its label must go in at the same position.
    const auto passphraseField = [this](const char *name) {
        auto *field = dialogform::addWidget<QLineEdit>(this, layout170, name);
        field->setEchoMode(QLineEdit::Password);
        return field;
    };
    // Old, new, repeat: the same order as textLabel6, 7 and 8 on the left.
    oldPass = passphraseField("oldPass");
    newPass = passphraseField("newPass");
    newPassRepeat = passphraseField("newPassRepeat");
    layout172->addLayout(layout170);
    LoginSettingsDialogLayout->addLayout(layout172);

    Layout1 = dialogform::addOkCancelRow(this, LoginSettingsDialogLayout, "Layout1", 20, buttonOk, buttonCancel);

    // Each field is named by the label in front of it.
    textLabel6->setBuddy(oldPass);
    textLabel7->setBuddy(newPass);
    textLabel8->setBuddy(newPassRepeat);

    languageChange();
    // The design size is 473 x 163.
    dialogform::finishSize(this, QSize(473, 163));
}

LoginSettingsDialog::~LoginSettingsDialog() = default;

// Runs once from the constructor and again on each LanguageChange through FormDialog::changeEvent,
// so every visible text is set here rather than in the constructor.
void LoginSettingsDialog::languageChange()
{
    setWindowTitle(tr("Login Passphrase"));
    textLabel6->setText(tr("Old Passphrase:"));
    textLabel7->setText(tr("New Passphrase:"));
    textLabel8->setText(tr("Repeat new Passphrase:"));
    dialogform::setOkCancelTexts(staticMetaObject, buttonOk, buttonCancel);
}

#include "guiforms/moc_loginsettingsdialog.cpp"
