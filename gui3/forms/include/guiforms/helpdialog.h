// Help window: a text browser over a row of Print, Find, a "Go to:" list of
// the page's sections and Close. A plain layout: the help browser loads the
// page, fills the list and connects every button.
#ifndef GUIFORMS_HELPDIALOG_H
#define GUIFORMS_HELPDIALOG_H

#include <guiforms/formdialog.h>
#include <QPixmap>

class QComboBox;
class QHBoxLayout;
class QLabel;
class QPushButton;
class QSpacerItem;
class QTextBrowser;
class QVBoxLayout;

class HelpDialog : public FormDialog
{
    Q_OBJECT

public:
    // With a null name the dialog is named "HelpDialog". The window icon is
    // decoded from a PNG image stored in the program.
    explicit HelpDialog(QWidget *parent = nullptr, const char *name = nullptr,
                        bool modal = false, Qt::WindowFlags fl = Qt::WindowFlags());
    ~HelpDialog() override;

    QTextBrowser *textBrowser;
    QPushButton *buttonPrint;
    QPushButton *buttonFind;
    QLabel *textLabel1;
    QComboBox *menuCombo;
    QPushButton *buttonClose;

    QVBoxLayout *HelpDialogLayout;
    QHBoxLayout *buttonRowLayout;
    QSpacerItem *buttonRowSpacer;

protected:
    void languageChange() override;

private:
    QPixmap helpIconPixmap;
};

#endif
