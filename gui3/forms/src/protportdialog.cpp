// Layout of the dialog for one protocol entry (port, protocol, activation).
#include <guiforms/protportdialog.h>

#include "dialog_form_support.h"

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QPushButton>
#include <QLineEdit>
#include <QVBoxLayout>

ProtPortDialog::ProtPortDialog(QWidget *parent, const char *name, bool modal, Qt::WindowFlags fl)
    : FormDialog(parent, name, "ProtPortDialog", modal, fl)
{
    ProtPortDialogLayout = new QVBoxLayout(this);
    ProtPortDialogLayout->setObjectName("ProtPortDialogLayout");
    dialogform::setMarginAndSpacing(ProtPortDialogLayout, 11, 6);

    // One row: the port with its label, the protocol with its label, and
    // the activation box.
    layout164 = dialogform::nestedNamed<QHBoxLayout>("layout164");
    layout162 = dialogform::nestedNamed<QHBoxLayout>("layout162");
    textLabel1 = dialogform::addWidget<QLabel>(this, layout162, "textLabel1");
    // A text field, not a number field: what the user types stays as typed
    // (a number field drops a key it cannot take, and puts a number of its
    // own back where the user left the field empty), so that OK refuses a
    // port with the very text the user sees ("70000", "abc", nothing).
    port = dialogform::addWidget<QLineEdit>(this, layout162, "port");
    layout164->addLayout(layout162);
    layout163 = dialogform::nestedNamed<QHBoxLayout>("layout163");
    textLabel2 = dialogform::addWidget<QLabel>(this, layout163, "textLabel2");
    prot = dialogform::addWidget<QComboBox>(this, layout163, "prot");
    prot->setEditable(false);
    layout164->addLayout(layout163);
    active = dialogform::addWidget<QCheckBox>(this, layout164, "active");
    active->setChecked(false);
    ProtPortDialogLayout->addLayout(layout164);

    Layout1 = dialogform::addOkCancelRow(this, ProtPortDialogLayout, "Layout1", 20, buttonOk, buttonCancel);

    textLabel1->setBuddy(port);
    textLabel2->setBuddy(prot);

    languageChange();
    dialogform::finishSize(this, QSize(505, 108));
}

ProtPortDialog::~ProtPortDialog() = default;

void ProtPortDialog::languageChange()
{
    setWindowTitle(tr("Protocol"));
    textLabel1->setText(tr("Port:"));
    port->setToolTip(tr("Assigned port"));
    textLabel2->setText(tr("Protocol:"));
    formparts::setComboItems(prot, {tr("SMTP"), tr("POP3"), tr("ssmtp"), tr("SPOP3"), tr("IMAP"),
                                    tr("IMAPS")});
    prot->setToolTip(tr("Protocol"));
    active->setText(tr("Activate"));
    active->setToolTip(tr("Activate Quorlix processing of this protocol"));
    dialogform::setOkCancelTexts(staticMetaObject, buttonOk, buttonCancel);
}

#include "guiforms/moc_protportdialog.cpp"
