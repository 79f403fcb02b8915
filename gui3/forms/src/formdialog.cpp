// The dialogs' common frame (see formdialog.h).
#include <guiforms/formdialog.h>

#include "dialog_form_support.h"
#include "screenfit.h"

#include <QEvent>

FormDialog::FormDialog(QWidget *parent, const char *name, const char *className, bool modal,
                       Qt::WindowFlags fl)
    : QDialog(parent, fl)
{
    setModal(modal);
    dialogform::nameForm(this, name, className);
    setSizeGripEnabled(true);
}

FormDialog::~FormDialog() = default;

void FormDialog::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    // A dialog laid out for a large screen (the help window, at a large
    // scale) would reach below a small one, its buttons out of reach: it
    // takes no more than the screen leaves, its text areas scrolling.
    screenfit::fitOnScreen(this);
}

void FormDialog::changeEvent(QEvent *event)
{
    QDialog::changeEvent(event);
    if (event->type() == QEvent::LanguageChange)
        languageChange();
}

// The headers live under include/, outside the sources that AUTOMOC scans.
#include "guiforms/moc_formdialog.cpp"
