// Layout of the account deactivation dialog. Cancel is the default button
// so that Return never disables an account by accident.
#include <guiforms/keydeletiondialog.h>

#include "dialog_form_support.h"

#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QPushButton>
#include <QSpacerItem>
#include <QVBoxLayout>

namespace {

QSpacerItem *rowSpacer(int width)
{
    return new QSpacerItem(width, 20, QSizePolicy::Expanding, QSizePolicy::Minimum);
}

} // namespace

KeyDeletionDialog::KeyDeletionDialog(QWidget *parent, const char *name, bool modal,
                                     Qt::WindowFlags fl)
    : FormDialog(parent, name, "KeyDeletionDialog", modal, fl)
{
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHorizontalStretch(160);
    policy.setVerticalStretch(144);
    policy.setHeightForWidth(sizePolicy().hasHeightForWidth());
    setSizePolicy(policy);

    KeyDeletionDialogLayout = new QVBoxLayout(this);
    KeyDeletionDialogLayout->setObjectName("KeyDeletionDialogLayout");
    dialogform::setMarginAndSpacing(KeyDeletionDialogLayout, 11, 6);
    // The dialog is fixed at its design size of 400 x 270, or at what its
    // layout needs where that is more (a larger font), once the texts are
    // set. The layout's fixed-size constraint is left out: in this toolkit
    // it would shrink the dialog to the layout's size hint instead.

    textLabel1 = new QLabel(this);
    textLabel1->setObjectName("textLabel1");
    textLabel1->setTextFormat(Qt::RichText);
    // Rich-text labels of the original toolkit wrapped their words.
    textLabel1->setWordWrap(true);
    KeyDeletionDialogLayout->addWidget(textLabel1);
    KeyDeletionDialogLayout->addItem(
        new QSpacerItem(20, 20, QSizePolicy::Minimum, QSizePolicy::Expanding));

    layout47 = new QHBoxLayout();
    dialogform::makeNested(layout47, "layout47");
    layout47->addItem(rowSpacer(35));
    buttonRevoke = dialogform::makeButton(this, "buttonRevoke");
    buttonRevoke->setDefault(false);
    layout47->addWidget(buttonRevoke);
    layout47->addItem(rowSpacer(16));
    buttonDelete = new QPushButton(this);
    buttonDelete->setObjectName("buttonDelete");
    buttonDelete->setEnabled(true);
    layout47->addWidget(buttonDelete);
    layout47->addItem(rowSpacer(20));
    buttonCancel = dialogform::makeButton(this, "buttonCancel", true);
    layout47->addWidget(buttonCancel);
    layout47->addItem(rowSpacer(34));
    KeyDeletionDialogLayout->addLayout(layout47);

    languageChange();
    const QSize fixedSize = QSize(400, 270).expandedTo(minimumSizeHint());
    setMinimumSize(fixedSize);
    setMaximumSize(fixedSize);
    dialogform::finishSize(this, fixedSize);

    connect(buttonRevoke, &QPushButton::clicked, this, &QDialog::accept);
    connect(buttonCancel, &QPushButton::clicked, this, &QDialog::reject);
}

KeyDeletionDialog::~KeyDeletionDialog() = default;

void KeyDeletionDialog::setAccount(const QString &address)
{
    m_account = address;
    setTitle();
}

void KeyDeletionDialog::setTitle()
{
    setWindowTitle(m_account.isEmpty() ? tr("Quorlix Account Deactivation")
                                       : tr("Quorlix Account Deactivation: %1").arg(m_account));
}

void KeyDeletionDialog::languageChange()
{
    setTitle();
    textLabel1->setText(
        tr("<blockquote>CAUTION!\n\n\nHere you can disable the security for the selected "
           "email account.\n\nIn the future you will not be able to sign or encrypt any "
           "emails from this account.\n\n<br><br>To disable the security for an email "
           "address, you need to be connected to the Internet!\n\n</blockquote>"));
    dialogform::setButtonText(staticMetaObject, buttonRevoke, "&Disable Account", "Alt+D");
    buttonDelete->setText(tr("&Advanced"));
    buttonDelete->setShortcut(QKeySequence(tr("Alt+A")));
    buttonDelete->setToolTip(tr("Advanced deactivation options"));
    dialogform::setButtonText(staticMetaObject, buttonCancel, "&Cancel");
}

#include "guiforms/moc_keydeletiondialog.cpp"
