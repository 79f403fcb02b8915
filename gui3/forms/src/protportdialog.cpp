// Layout of the dialog for one protocol entry (port, protocol, activation).
#include <guiforms/protportdialog.h>

#include "dialog_form_support.h"

#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QPushButton>
#include <QSpacerItem>
#include <QSpinBox>
#include <QVBoxLayout>

ProtPortDialog::ProtPortDialog(QWidget *parent, const char *name, bool modal, Qt::WindowFlags fl)
    : QDialog(parent, fl)
{
    setModal(modal);
    dialogform::nameForm(this, name, "ProtPortDialog");
    setSizeGripEnabled(true);

    ProtPortDialogLayout = new QVBoxLayout(this);
    ProtPortDialogLayout->setObjectName("ProtPortDialogLayout");
    dialogform::setMarginAndSpacing(ProtPortDialogLayout, 11, 6);

    layout164 = new QHBoxLayout();
    dialogform::makeNested(layout164, "layout164");

    layout162 = new QHBoxLayout();
    dialogform::makeNested(layout162, "layout162");
    textLabel1 = new QLabel(this);
    textLabel1->setObjectName("textLabel1");
    layout162->addWidget(textLabel1);
    port = new QSpinBox(this);
    port->setObjectName("port");
    // The design allows 65536, one above the highest port number.
    port->setMaximum(65536);
    layout162->addWidget(port);
    layout164->addLayout(layout162);

    layout163 = new QHBoxLayout();
    dialogform::makeNested(layout163, "layout163");
    textLabel2 = new QLabel(this);
    textLabel2->setObjectName("textLabel2");
    layout163->addWidget(textLabel2);
    prot = new QComboBox(this);
    prot->setObjectName("prot");
    prot->setEditable(false);
    layout163->addWidget(prot);
    layout164->addLayout(layout163);

    active = new QCheckBox(this);
    active->setObjectName("active");
    active->setChecked(false);
    layout164->addWidget(active);
    ProtPortDialogLayout->addLayout(layout164);

    Layout1 = new QHBoxLayout();
    dialogform::makeNested(Layout1, "Layout1");
    Layout1->addItem(new QSpacerItem(20, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    const dialogform::OkCancel okCancel = dialogform::addOkCancel(this, Layout1);
    buttonOk = okCancel.ok;
    buttonCancel = okCancel.cancel;
    ProtPortDialogLayout->addLayout(Layout1);

    textLabel1->setBuddy(port);
    textLabel2->setBuddy(prot);

    languageChange();
    dialogform::finishSize(this, QSize(505, 108));

}

ProtPortDialog::~ProtPortDialog() = default;

void ProtPortDialog::changeEvent(QEvent *event)
{
    QDialog::changeEvent(event);
    dialogform::onLanguageChange(event, [this] { languageChange(); });
}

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
