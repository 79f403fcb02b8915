// The simple-mode main window of the configuration program: the account
// list with its per-account security strategy, the passphrase and recipient
// strategy buttons, the appearance options and the Help/OK/Cancel/Apply row.
//
// A plain view: the constructor builds the widgets and languageChange() sets
// their texts. The account widgets are its AccountPanel's, the button row,
// menus and appearance boxes its MainWindowFrame's. The controllers fill and
// read the widgets through the public members (each named like its object
// name) and make every connection.
#ifndef GUIFORMS_MAINDIALOGSIMPLE_H
#define GUIFORMS_MAINDIALOGSIMPLE_H

#include <guiforms/accountpanel.h>
#include <guiforms/mainwindowframe.h>

#include <QMainWindow>

class QAction;
class QEvent;
class QGroupBox;
class QHBoxLayout;
class QSpacerItem;
class QVBoxLayout;

class MainDialogSimple : public QMainWindow, public AccountPanel, public MainWindowFrame
{
    Q_OBJECT

public:
    // Builds the frame around the three groups and sets the texts; with a
    // null name the window is "MainDialogSimple".
    explicit MainDialogSimple(QWidget *parent = nullptr, const char *name = nullptr,
                              Qt::WindowFlags fl = Qt::Window);
    ~MainDialogSimple() override;

    // Accounts group: the panel's list and its paramBox, whose strategy
    // combos are in their own box.
    QGroupBox *groupBox11;
    QGroupBox *groupBox6_3_2;

    // The box of the panel's passphrase and recipient strategy buttons.
    QGroupBox *groupBox14;

    // Appearance: the frame's check boxes.
    QGroupBox *groupBox17;

    // The expert-mode entry of the "&Mode" menu, and the update action,
    // which is in no menu.
    QAction *switchToExpertModeAction;
    QAction *manualUpdate;

    // Layouts and spacers; nothing outside the form uses them.
    QVBoxLayout *MainDialogSimpleLayout;
    QHBoxLayout *groupBox11Layout;
    QVBoxLayout *accountListLayout;
    QVBoxLayout *paramBoxLayout;
    QVBoxLayout *groupBox6_3_2Layout;
    QHBoxLayout *groupBox14Layout;
    QVBoxLayout *groupBox17Layout;
    QSpacerItem *bottomStretch;

protected:
    void changeEvent(QEvent *event) override;

protected slots:
    virtual void languageChange();
private:
    // The groups in the scroll area, top to bottom, and the actions.
    void buildAccountsGroup();
    void buildStrategyButtonsGroup();
    void buildAppearanceGroup();
    void buildActions();
};

#endif
