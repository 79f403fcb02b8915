// Search dialog of the help window: the search text, Find and Close, and the
// three search options with a line for the outcome. A plain layout: the help
// browser connects it, runs it modally and deletes it.
#ifndef GUIFORMS_FINDDIALOG_H
#define GUIFORMS_FINDDIALOG_H

#include <guiforms/formdialog.h>

class QCheckBox;
class QGridLayout;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

class FindDialog : public FormDialog
{
    Q_OBJECT

public:
    // With a null name the dialog is named "FindDialog".
    explicit FindDialog(QWidget *parent = nullptr, const char *name = nullptr,
                        bool modal = false, Qt::WindowFlags fl = Qt::WindowFlags());
    ~FindDialog() override;

    QLabel *labelSearch_string;
    QLineEdit *lineeditSearch_string;
    QPushButton *buttonFind;
    QPushButton *buttonClose;
    QCheckBox *checkboxCase_sensitive;
    QCheckBox *checkboxWhole_word;
    QCheckBox *checkboxSearch_backwards;
    QLabel *labelInfo;

    QGridLayout *FindDialogLayout;
    QHBoxLayout *searchRowLayout;
    QVBoxLayout *buttonColumnLayout;
    QVBoxLayout *optionColumnLayout;

protected:
    // labelInfo, the outcome of the last search, stays as it is.
    void languageChange() override;
};

#endif
