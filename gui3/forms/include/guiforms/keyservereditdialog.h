// Dialog that asks for the host and port of one server entry.
// A plain layout: the expert window controller fills and reads the fields.
#ifndef GUIFORMS_KEYSERVEREDITDIALOG_H
#define GUIFORMS_KEYSERVEREDITDIALOG_H

#include <guiforms/formdialog.h>

class QHBoxLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

class KeyServerEditDialog : public FormDialog
{
    Q_OBJECT

public:
    // With a null name the dialog is named "KeyServerEditDialog".
    explicit KeyServerEditDialog(QWidget *parent = nullptr, const char *name = nullptr,
                                 bool modal = false, Qt::WindowFlags fl = Qt::WindowFlags());
    ~KeyServerEditDialog() override;

    QLabel *textLabel3;
    QLineEdit *specialKSProxy;
    QLabel *textLabel7;
    QLineEdit *specialPort;
    QPushButton *buttonOk;
    QPushButton *buttonCancel;

    QVBoxLayout *KeyServerEditDialogLayout;
    QHBoxLayout *layout168;
    QHBoxLayout *layout3;

protected:
    void languageChange() override;
};

#endif
