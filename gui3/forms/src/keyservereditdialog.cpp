// Layout of the dialog for one server entry (host and port).
#include <guiforms/keyservereditdialog.h>

#include "dialog_form_support.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpacerItem>
#include <QVBoxLayout>

KeyServerEditDialog::KeyServerEditDialog(QWidget *parent, const char *name, bool modal,
                                         Qt::WindowFlags fl)
    : QDialog(parent, fl)
{
    setModal(modal);
    dialogform::nameForm(this, name, "KeyServerEditDialog");
    setSizeGripEnabled(true);

    KeyServerEditDialogLayout = new QVBoxLayout(this);
    KeyServerEditDialogLayout->setObjectName("KeyServerEditDialogLayout");
    dialogform::setMarginAndSpacing(KeyServerEditDialogLayout, 11, 6);

    layout168 = new QHBoxLayout();
    dialogform::makeNested(layout168, "layout168");
    textLabel3 = new QLabel(this);
    textLabel3->setObjectName("textLabel3");
    layout168->addWidget(textLabel3);
    specialKSProxy = new QLineEdit(this);
    specialKSProxy->setObjectName("specialKSProxy");
    specialKSProxy->setMinimumWidth(180);
    layout168->addWidget(specialKSProxy);
    textLabel7 = new QLabel(this);
    textLabel7->setObjectName("textLabel7");
    layout168->addWidget(textLabel7);
    specialPort = new QLineEdit(this);
    specialPort->setObjectName("specialPort");
    QSizePolicy portPolicy(QSizePolicy::Minimum, QSizePolicy::Fixed);
    portPolicy.setHeightForWidth(specialPort->sizePolicy().hasHeightForWidth());
    specialPort->setSizePolicy(portPolicy);
    specialPort->setMinimumWidth(40);
    specialPort->setMaximumWidth(70);
    layout168->addWidget(specialPort);
    KeyServerEditDialogLayout->addLayout(layout168);

    layout3 = new QHBoxLayout();
    dialogform::makeNested(layout3, "layout3");
    layout3->addItem(new QSpacerItem(261, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    const dialogform::OkCancel okCancel = dialogform::addOkCancel(this, layout3);
    buttonOk = okCancel.ok;
    buttonCancel = okCancel.cancel;
    KeyServerEditDialogLayout->addLayout(layout3);

    textLabel3->setBuddy(specialKSProxy);
    textLabel7->setBuddy(specialPort);

    languageChange();
    dialogform::finishSize(this, QSize(457, 103));

}

KeyServerEditDialog::~KeyServerEditDialog() = default;

void KeyServerEditDialog::changeEvent(QEvent *event)
{
    QDialog::changeEvent(event);
    dialogform::onLanguageChange(event, [this] { languageChange(); });
}

void KeyServerEditDialog::languageChange()
{
    setWindowTitle(tr("Enter Server Host and Port"));
    textLabel3->setText(tr("Host:"));
    textLabel7->setText(tr("Port:"));
    dialogform::setOkCancelTexts(staticMetaObject, buttonOk, buttonCancel);
}

#include "guiforms/moc_keyservereditdialog.cpp"
