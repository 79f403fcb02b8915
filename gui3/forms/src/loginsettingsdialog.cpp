// Layout of the login passphrase dialog.
#include <guiforms/loginsettingsdialog.h>

#include "dialog_form_support.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpacerItem>
#include <QVBoxLayout>

LoginSettingsDialog::LoginSettingsDialog(QWidget *parent, const char *name, bool modal,
                                         Qt::WindowFlags fl)
    : QDialog(parent, fl)
{
    setModal(modal);
    dialogform::nameForm(this, name, "LoginSettingsDialog");
    setSizeGripEnabled(true);

    LoginSettingsDialogLayout = new QVBoxLayout(this);
    LoginSettingsDialogLayout->setObjectName("LoginSettingsDialogLayout");
    dialogform::setMarginAndSpacing(LoginSettingsDialogLayout, 11, 6);

    layout172 = new QHBoxLayout();
    dialogform::makeNested(layout172, "layout172");

    layout171 = new QVBoxLayout();
    dialogform::makeNested(layout171, "layout171");
    textLabel6 = new QLabel(this);
    textLabel6->setObjectName("textLabel6");
    layout171->addWidget(textLabel6);
    textLabel7 = new QLabel(this);
    textLabel7->setObjectName("textLabel7");
    layout171->addWidget(textLabel7);
    textLabel8 = new QLabel(this);
    textLabel8->setObjectName("textLabel8");
    layout171->addWidget(textLabel8);
    layout172->addLayout(layout171);

    layout170 = new QVBoxLayout();
    dialogform::makeNested(layout170, "layout170");
    oldPass = new QLineEdit(this);
    oldPass->setObjectName("oldPass");
    oldPass->setEchoMode(QLineEdit::Password);
    layout170->addWidget(oldPass);
    newPass = new QLineEdit(this);
    newPass->setObjectName("newPass");
    newPass->setFrame(true);
    newPass->setEchoMode(QLineEdit::Password);
    layout170->addWidget(newPass);
    newPassRepeat = new QLineEdit(this);
    newPassRepeat->setObjectName("newPassRepeat");
    newPassRepeat->setEchoMode(QLineEdit::Password);
    layout170->addWidget(newPassRepeat);
    layout172->addLayout(layout170);
    LoginSettingsDialogLayout->addLayout(layout172);

    Layout1 = new QHBoxLayout();
    dialogform::makeNested(Layout1, "Layout1");
    Layout1->addItem(new QSpacerItem(20, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    const dialogform::OkCancel okCancel = dialogform::addOkCancel(this, Layout1);
    buttonOk = okCancel.ok;
    buttonCancel = okCancel.cancel;
    LoginSettingsDialogLayout->addLayout(Layout1);

    // Each field is named by the label in front of it.
    textLabel6->setBuddy(oldPass);
    textLabel7->setBuddy(newPass);
    textLabel8->setBuddy(newPassRepeat);

    languageChange();
    dialogform::finishSize(this, QSize(473, 163));

}

LoginSettingsDialog::~LoginSettingsDialog() = default;

void LoginSettingsDialog::changeEvent(QEvent *event)
{
    QDialog::changeEvent(event);
    dialogform::onLanguageChange(event, [this] { languageChange(); });
}

void LoginSettingsDialog::languageChange()
{
    setWindowTitle(tr("Login Passphrase"));
    textLabel6->setText(tr("Old Passphrase:"));
    textLabel7->setText(tr("New Passphrase:"));
    textLabel8->setText(tr("Repeat new Passphrase:"));
    dialogform::setOkCancelTexts(staticMetaObject, buttonOk, buttonCancel);
}

#include "guiforms/moc_loginsettingsdialog.cpp"
