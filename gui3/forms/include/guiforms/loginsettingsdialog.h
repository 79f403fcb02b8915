// Dialog that asks for the old login passphrase and a new one twice.
// A plain layout: the window controllers read the fields and run the dialog.
#ifndef GUIFORMS_LOGINSETTINGSDIALOG_H
#define GUIFORMS_LOGINSETTINGSDIALOG_H

#include <guiforms/formdialog.h>

class QHBoxLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

class LoginSettingsDialog : public FormDialog
{
    Q_OBJECT

public:
    // With a null name the dialog is named "LoginSettingsDialog".
    explicit LoginSettingsDialog(QWidget *parent = nullptr, const char *name = nullptr,
                                 bool modal = false, Qt::WindowFlags fl = Qt::WindowFlags());
    ~LoginSettingsDialog() override;

    QLabel *textLabel6;
    QLabel *textLabel7;
    QLabel *textLabel8;
    QLineEdit *oldPass;
    QLineEdit *newPass;
    QLineEdit *newPassRepeat;
    QPushButton *buttonOk;
    QPushButton *buttonCancel;

    QVBoxLayout *LoginSettingsDialogLayout;
    QHBoxLayout *layout172;
    QVBoxLayout *layout171;
    QVBoxLayout *layout170;
    QHBoxLayout *Layout1;

protected:
    void languageChange() override;
};

#endif
