// Dialog "Individual Recipient Strategies": two pages, each with an address
// field, an Add button, a two-column table (address, strategy) and a Remove
// button. A plain layout: the recipient strategy controller fills the tables,
// makes every connection beyond OK and Cancel and writes the changes.
#ifndef GUIFORMS_RECIPIENTSPECIFICDIALOG_H
#define GUIFORMS_RECIPIENTSPECIFICDIALOG_H

#include <guiforms/formdialog.h>

class QHBoxLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QTabWidget;
class QTableWidget;
class QVBoxLayout;
class QWidget;

class RecipientSpecificDialog : public FormDialog
{
    Q_OBJECT

public:
    // With a null name the dialog is named "RecipientSpecificDialog".
    explicit RecipientSpecificDialog(QWidget *parent = nullptr, const char *name = nullptr,
                                     bool modal = false,
                                     Qt::WindowFlags fl = Qt::WindowFlags());
    ~RecipientSpecificDialog() override;

    QTabWidget *tabs;
    QWidget *Encryption;
    QLabel *TextLabel37;
    QLineEdit *addressToAdd;
    QPushButton *buttonAddMailEncryption;
    QTableWidget *mailTableEncryption;
    QPushButton *buttonRemoveEncryption;
    QWidget *Signing;
    QLabel *TextLabel37_2;
    QLineEdit *addressToAddSigning;
    QPushButton *buttonAddMailSigning;
    QTableWidget *mailTableSigning;
    QPushButton *buttonRemoveSigning;
    QPushButton *buttonHelp;
    QPushButton *buttonOk;
    QPushButton *buttonCancel;
    QPushButton *buttonApply;

    QVBoxLayout *RecipientSpecificDialogLayout;
    QVBoxLayout *EncryptionLayout;
    QHBoxLayout *layout20;
    QHBoxLayout *Layout37;
    QHBoxLayout *layout12_2;
    QVBoxLayout *SigningLayout;
    QHBoxLayout *layout20_2;
    QHBoxLayout *Layout37_2;
    QHBoxLayout *layout12;
    QHBoxLayout *layout121;

protected:
    void languageChange() override;
};

#endif
