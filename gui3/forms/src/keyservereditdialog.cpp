// Layout of the dialog for one server entry (host and port).
#include <guiforms/keyservereditdialog.h>

#include "dialog_form_support.h"

#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

// Builds the host row and the OK/Cancel row, fills their texts, then sets the size. The texts are
// set again on each LanguageChange through FormDialog::changeEvent.
KeyServerEditDialog::KeyServerEditDialog(QWidget *parent, const char *name, bool modal,
                                         Qt::WindowFlags fl)
    : FormDialog(parent, name, "KeyServerEditDialog", modal, fl)
{
    KeyServerEditDialogLayout = new QVBoxLayout(this);
    KeyServerEditDialogLayout->setObjectName("KeyServerEditDialogLayout");
    dialogform::setMarginAndSpacing(KeyServerEditDialogLayout, 11, 6);

    // One row, left to right: host label, host field, port label, port field.
    layout168 = new QHBoxLayout();
    dialogform::makeNested(layout168, "layout168");
    textLabel3 = new QLabel(this);
    textLabel3->setObjectName("textLabel3");
    layout168->addWidget(textLabel3);
    specialKSProxy = new QLineEdit(this);
    specialKSProxy->setObjectName("specialKSProxy");
    // The host field keeps at least 180 pixels, so a long host name stays readable beside the
    // port.
    specialKSProxy->setMinimumWidth(180);
    layout168->addWidget(specialKSProxy);
    textLabel7 = new QLabel(this);
    textLabel7->setObjectName("textLabel7");
    layout168->addWidget(textLabel7);
    specialPort = new QLineEdit(this);
    specialPort->setObjectName("specialPort");
    // The port field may grow from 40 to at most 70 pixels and keeps a fixed height, so any extra
    // row width goes to the host field.
    QSizePolicy portPolicy(QSizePolicy::Minimum, QSizePolicy::Fixed);
    portPolicy.setHeightForWidth(specialPort->sizePolicy().hasHeightForWidth());
    specialPort->setSizePolicy(portPolicy);
    specialPort->setMinimumWidth(40);
    specialPort->setMaximumWidth(70);
    layout168->addWidget(specialPort);
    KeyServerEditDialogLayout->addLayout(layout168);

    layout3 = dialogform::addOkCancelRow(this, KeyServerEditDialogLayout, "layout3", 261, buttonOk, buttonCancel);

    // Each label is tied to the field on its right.
    textLabel3->setBuddy(specialKSProxy);
    textLabel7->setBuddy(specialPort);

    languageChange();
    // The design size is 457 x 103.
    dialogform::finishSize(this, QSize(457, 103));
}

KeyServerEditDialog::~KeyServerEditDialog() = default;

void KeyServerEditDialog::languageChange()
{
    setWindowTitle(tr("Enter Server Host and Port"));
    textLabel3->setText(tr("Host:"));
    textLabel7->setText(tr("Port:"));
    dialogform::setOkCancelTexts(staticMetaObject, buttonOk, buttonCancel);
}

#include "guiforms/moc_keyservereditdialog.cpp"
