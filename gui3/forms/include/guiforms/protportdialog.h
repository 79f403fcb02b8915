// Dialog that asks for the port, protocol and activation of one protocol entry.
// A plain layout: the expert window controller fills and reads the widgets.
#ifndef GUIFORMS_PROTPORTDIALOG_H
#define GUIFORMS_PROTPORTDIALOG_H

#include <guiforms/formdialog.h>

class QCheckBox;
class QComboBox;
class QHBoxLayout;
class QLabel;
class QPushButton;
class QLineEdit;
class QVBoxLayout;

class ProtPortDialog : public FormDialog
{
    Q_OBJECT

public:
    // With a null name the dialog is named "ProtPortDialog".
    explicit ProtPortDialog(QWidget *parent = nullptr, const char *name = nullptr,
                            bool modal = false, Qt::WindowFlags fl = Qt::WindowFlags());
    ~ProtPortDialog() override;

    QLabel *textLabel1;
    // The port as the user typed it; empty when the dialog is made.
    QLineEdit *port;
    QLabel *textLabel2;
    QComboBox *prot;
    QCheckBox *active;
    QPushButton *buttonOk;
    QPushButton *buttonCancel;

    QVBoxLayout *ProtPortDialogLayout;
    QHBoxLayout *layout164;
    QHBoxLayout *layout162;
    QHBoxLayout *layout163;
    QHBoxLayout *Layout1;

protected:
    // Retitles prot's items, keeping the chosen one.
    void languageChange() override;
};

#endif
