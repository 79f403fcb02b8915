// Layout of the help window's search dialog.
#include <guiforms/finddialog.h>

#include "dialog_form_support.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QKeySequence>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpacerItem>
#include <QVBoxLayout>

FindDialog::FindDialog(QWidget *parent, const char *name, bool modal, Qt::WindowFlags fl)
    : FormDialog(parent, name, "FindDialog", modal, fl)
{
    // A grid with margin 11 and spacing 6: the search row sits at row 0, column 0, the options at
    // row 1, column 0, and the button column spans both rows in column 1.
    FindDialogLayout = new QGridLayout(this);
    FindDialogLayout->setObjectName("FindDialogLayout");
    dialogform::setMarginAndSpacing(FindDialogLayout, 11, 6);

    // The search field with a visible name in front of it.
    searchRowLayout = new QHBoxLayout();
    dialogform::makeNested(searchRowLayout, "searchRowLayout");
    labelSearch_string = new QLabel(this);
    labelSearch_string->setObjectName("labelSearch_string");
    searchRowLayout->addWidget(labelSearch_string);
    lineeditSearch_string = new QLineEdit(this);
    lineeditSearch_string->setObjectName("lineeditSearch_string");
    lineeditSearch_string->setMinimumWidth(200);
    searchRowLayout->addWidget(lineeditSearch_string);
    // Ties the label to the field it names.
    labelSearch_string->setBuddy(lineeditSearch_string);
    FindDialogLayout->addLayout(searchRowLayout, 0, 0);

    buttonColumnLayout = new QVBoxLayout();
    dialogform::makeNested(buttonColumnLayout, "buttonColumnLayout");
    buttonFind = new QPushButton(this);
    buttonFind->setObjectName("buttonFind");
    // Find starts disabled and nothing in this form enables it.
    buttonFind->setEnabled(false);
    buttonColumnLayout->addWidget(buttonFind);
    buttonClose = new QPushButton(this);
    buttonClose->setObjectName("buttonClose");
    buttonColumnLayout->addWidget(buttonClose);
    // The expanding spacer takes any extra height of the two rows, so Find and Close stay together
    // at the top of their column.
    buttonColumnLayout->addItem(
        new QSpacerItem(20, 31, QSizePolicy::Minimum, QSizePolicy::Expanding));
    FindDialogLayout->addLayout(buttonColumnLayout, 0, 1, 2, 1);

    optionColumnLayout = new QVBoxLayout();
    dialogform::makeNested(optionColumnLayout, "optionColumnLayout");
    checkboxCase_sensitive = new QCheckBox(this);
    checkboxCase_sensitive->setObjectName("checkboxCase_sensitive");
    optionColumnLayout->addWidget(checkboxCase_sensitive);
    checkboxWhole_word = new QCheckBox(this);
    checkboxWhole_word->setObjectName("checkboxWhole_word");
    optionColumnLayout->addWidget(checkboxWhole_word);
    checkboxSearch_backwards = new QCheckBox(this);
    checkboxSearch_backwards->setObjectName("checkboxSearch_backwards");
    optionColumnLayout->addWidget(checkboxSearch_backwards);
    labelInfo = new QLabel(this);
    labelInfo->setObjectName("labelInfo");
    // The info label stretches across its column and keeps its own height-for-width flag. With a
    // zero minimum it can shrink to nothing when it has no text.
    QSizePolicy infoPolicy(QSizePolicy::Expanding, QSizePolicy::Minimum);
    infoPolicy.setHeightForWidth(labelInfo->sizePolicy().hasHeightForWidth());
    labelInfo->setSizePolicy(infoPolicy);
    labelInfo->setMinimumSize(QSize(0, 0));
    optionColumnLayout->addWidget(labelInfo);
    FindDialogLayout->addLayout(optionColumnLayout, 1, 0);

    // The texts are set before sizing so that minimumSizeHint counts them, and the dialog then
    // opens at 310 by 137 or larger if its contents need more.
    languageChange();
    dialogform::finishSize(this, QSize(310, 137));
}

FindDialog::~FindDialog() = default;

void FindDialog::languageChange()
{
    setWindowTitle(tr("Find"));
    buttonFind->setText(tr("&Find"));
    // The shortcut matches the "&Find" mnemonic. The staticMetaObject call below uses the same
    // FindDialog context as tr().
    buttonFind->setShortcut(QKeySequence(tr("Alt+F")));
    dialogform::setButtonText(staticMetaObject, buttonClose, "&Close", "Alt+C");
    checkboxCase_sensitive->setText(tr("Case sensitive"));
    checkboxWhole_word->setText(tr("Whole word matches only"));
    checkboxSearch_backwards->setText(tr("Search backwards"));
    labelSearch_string->setText(tr("Search for:"));
    // The label already names the field on screen; this gives the field a name of its own for
    // assistive tools.
    lineeditSearch_string->setAccessibleName(tr("Text to find"));
}

#include "guiforms/moc_finddialog.cpp"
