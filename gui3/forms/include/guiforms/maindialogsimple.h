// The simple-mode main window of the configuration program: the account
// list with its per-account security strategy, the passphrase and recipient
// strategy buttons, the appearance options and the Help/OK/Cancel/Apply row.
//
// A plain view: the constructor builds the widgets and languageChange() sets
// their texts. The account widgets are its AccountPanel's. The controllers fill and read the widgets through the public
// members (each named like its object name) and make every connection.
#ifndef GUIFORMS_MAINDIALOGSIMPLE_H
#define GUIFORMS_MAINDIALOGSIMPLE_H

#include <guiforms/accountpanel.h>

#include <QMainWindow>
#include <QPixmap>

class QAction;
class QCheckBox;
class QEvent;
class QGroupBox;
class PageScrollArea;
class QHBoxLayout;
class QMenu;
class QMenuBar;
class QPushButton;
class QSpacerItem;
class QVBoxLayout;

class MainDialogSimple : public QMainWindow, public AccountPanel
{
    Q_OBJECT

public:
    // With a null name the window names itself "MainDialogSimple". All
    // widgets, layouts, actions and menus are children of the window.
    explicit MainDialogSimple(QWidget *parent = nullptr, const char *name = nullptr,
                              Qt::WindowFlags fl = Qt::Window);
    ~MainDialogSimple() override;

    // Accounts group: the panel's list and its paramBox, whose strategy
    // combos are in their own box.
    QGroupBox *groupBox11;
    QGroupBox *groupBox6_3_2;

    // The box of the panel's passphrase and recipient strategy buttons.
    QGroupBox *groupBox14;

    // Appearance.
    QGroupBox *groupBox17;
    QCheckBox *display_status_popups_checkbox;
    QCheckBox *tray_icon_animation_checkbox;

    // Bottom button row.
    QPushButton *buttonHelp;
    QPushButton *buttonOk;
    QPushButton *buttonCancel;
    QPushButton *buttonApply;

    // Menus and actions.
    QMenuBar *menubar;
    QMenu *modeMenu;
    QMenu *helpMenu;
    QAction *switchToSimpleModeAction;
    QAction *switchToExpertModeAction;
    QAction *helpHelpAction;
    QAction *helpAboutAction;
    QAction *manualUpdate;

    // Layouts and spacers; nothing outside the form uses them.
    QVBoxLayout *MainDialogSimpleLayout;
    // The groups above the button row, scrolled where the screen is small.
    PageScrollArea *pageScrollArea;
    QWidget *pageArea;
    QVBoxLayout *pageAreaLayout;
    QHBoxLayout *groupBox11Layout;
    QVBoxLayout *accountListLayout;
    QVBoxLayout *paramBoxLayout;
    QVBoxLayout *groupBox6_3_2Layout;
    QHBoxLayout *groupBox14Layout;
    QVBoxLayout *groupBox17Layout;
    QSpacerItem *bottomStretch;
    QHBoxLayout *buttonRowLayout;
    QSpacerItem *buttonRowSpacer;

    // The product mark, decoded from the PNG stored in the program.
    QPixmap logoPixmap;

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
