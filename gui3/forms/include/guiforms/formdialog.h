// The base of the configuration program's dialogs: a QDialog named after its
// class unless it is given a name, modal or not, with a size grip, whose
// texts are set again by languageChange() whenever the language changes,
// and which, when shown, fits the available area of its screen (no larger
// than it, not below its minimum size, and moved onto it).
#ifndef GUIFORMS_FORMDIALOG_H
#define GUIFORMS_FORMDIALOG_H

#include <QDialog>

class QEvent;
class QShowEvent;

class FormDialog : public QDialog
{
    Q_OBJECT

public:
    ~FormDialog() override;

protected:
    // A null name names the dialog className.
    FormDialog(QWidget *parent, const char *name, const char *className, bool modal,
               Qt::WindowFlags fl);

    void changeEvent(QEvent *event) override;
    void showEvent(QShowEvent *event) override;

protected slots:
    // Sets every text of the dialog; its constructor calls it once.
    virtual void languageChange() = 0;
};

#endif
