// The dialogs' common frame (see formdialog.h).
#include <guiforms/formdialog.h>

#include "dialog_form_support.h"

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

void FormDialog::changeEvent(QEvent *event)
{
    QDialog::changeEvent(event);
    if (event->type() == QEvent::LanguageChange)
        languageChange();
}

// The headers live under include/, outside the sources that AUTOMOC scans.
#include "guiforms/moc_formdialog.cpp"
