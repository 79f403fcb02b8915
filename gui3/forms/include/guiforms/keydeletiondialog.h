// Dialog that asks whether to disable an account, go on to the advanced
// deactivation options, or stop. A plain layout of fixed size: the account
// controls wire buttonDelete and run the dialog.
#ifndef GUIFORMS_KEYDELETIONDIALOG_H
#define GUIFORMS_KEYDELETIONDIALOG_H

#include <guiforms/formdialog.h>

#include <QString>

class QHBoxLayout;
class QLabel;
class QPushButton;
class QVBoxLayout;

class KeyDeletionDialog : public FormDialog
{
    Q_OBJECT

public:
    // With a null name the dialog is named "KeyDeletionDialog".
    explicit KeyDeletionDialog(QWidget *parent = nullptr, const char *name = nullptr,
                               bool modal = false, Qt::WindowFlags fl = Qt::WindowFlags());
    ~KeyDeletionDialog() override;

    QLabel *textLabel1;
    QPushButton *buttonRevoke;
    QPushButton *buttonDelete;
    QPushButton *buttonCancel;

    QVBoxLayout *KeyDeletionDialogLayout;
    QHBoxLayout *layout47;

    // The account the dialog is about, named in its title (none: the title
    // alone), through every language change.
    void setAccount(const QString &address);

protected:
    void languageChange() override;

private:
    void setTitle();

    QString m_account;
};

#endif
