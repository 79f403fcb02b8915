// Layout of the dialog for one protocol entry (port, protocol, activation).
#include <guiforms/protportdialog.h>

#include "dialog_form_support.h"

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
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
    port = dialogform::addWidget<QSpinBox>(this, layout162, "port");
    // Six digits: a field that takes no number above 65535 drops the key
    // that would pass it, and "70000" typed would read 7000, a port the
    // user never chose. What is typed stays as typed, and a number that is
    // no port is refused with a word at OK; a seventh digit is dropped, and
    // the six that stay are no port either.
    port->setMaximum(999999);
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
    prot->clear();
    prot->addItem(tr("SMTP"));
    prot->addItem(tr("POP3"));
    prot->addItem(tr("ssmtp"));
    prot->addItem(tr("SPOP3"));
    prot->addItem(tr("IMAP"));
    prot->addItem(tr("IMAPS"));
    prot->setToolTip(tr("Protocol"));
    active->setText(tr("Activate"));
    active->setToolTip(tr("Activate Quorlix processing of this protocol"));
    dialogform::setOkCancelTexts(staticMetaObject, buttonOk, buttonCancel);
}

#include "guiforms/moc_protportdialog.cpp"
