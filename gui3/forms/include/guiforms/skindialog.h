// Dialog for choosing a skin folder and a skin from the folder's list.
// A plain layout: the expert window controller fills the list and reacts.
#ifndef GUIFORMS_SKINDIALOG_H
#define GUIFORMS_SKINDIALOG_H

#include <guiforms/formdialog.h>
#include <QPixmap>

class QHBoxLayout;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QVBoxLayout;

class SkinDialog : public FormDialog
{
    Q_OBJECT

public:
    // With a null name the dialog is named "SkinDialog". The window icon is
    // decoded from an image stored in the program.
    explicit SkinDialog(QWidget *parent = nullptr, const char *name = nullptr,
                        bool modal = false, Qt::WindowFlags fl = Qt::WindowFlags());
    ~SkinDialog() override;

    QLabel *textLabel2;
    QLineEdit *directory;
    QPushButton *buttonChange;
    QLabel *textLabel1;
    QListWidget *skinContainer;
    QPushButton *buttonSetAsSkin;
    QPushButton *buttonHelp;
    QPushButton *buttonOk;
    QPushButton *buttonCancel;

    QVBoxLayout *SkinDialogLayout;
    QHBoxLayout *layout82;
    QHBoxLayout *layout110;
    QHBoxLayout *Layout1;

protected:
    // Retitles the design items of skinContainer; items a controller put
    // in their place stay as they are.
    void languageChange() override;

private:
    QPixmap skinIconPixmap;
};

#endif
