// The simple-mode main window of the configuration program: the account
// list with its per-account security strategy, the passphrase and recipient
// strategy buttons, the appearance options and the Help/OK/Cancel/Apply row.
//
// A plain view: the constructor builds the widgets and languageChange() sets
// their texts. The controllers fill and read the widgets through the public
// members (each named like its object name) and make every connection.
#ifndef GUIFORMS_MAINDIALOGSIMPLE_H
#define GUIFORMS_MAINDIALOGSIMPLE_H

#include <QMainWindow>
#include <QPixmap>

class QAction;
class QCheckBox;
class QComboBox;
class QEvent;
class QGroupBox;
class PageScrollArea;
class QHBoxLayout;
class QLabel;
class QListWidget;
class QMenu;
class QMenuBar;
class QPushButton;
class QSpacerItem;
class QVBoxLayout;

class MainDialogSimple : public QMainWindow
{
    Q_OBJECT

public:
    // With a null name the window names itself "MainDialogSimple". All
    // widgets, layouts, actions and menus are children of the window.
    explicit MainDialogSimple(QWidget *parent = nullptr, const char *name = nullptr,
                              Qt::WindowFlags fl = Qt::Window);
    ~MainDialogSimple() override;

    // Accounts group.
    QGroupBox *groupBox11;
    QListWidget *addresses;
    QPushButton *buttonAddAddress;
    QPushButton *buttonImport;
    QPushButton *buttonRemoveAddress;
    QPushButton *buttonExport;
    QGroupBox *paramBox;
    QGroupBox *groupBox6_3_2;
    QComboBox *encryptionStrategy;
    QComboBox *signingStrategy;
    QLabel *accountLabel;
    QLabel *primaryLabel;
    QPushButton *buttonDefaults;

    // Passphrase and recipient strategies.
    QGroupBox *groupBox14;
    QPushButton *buttonLoginSettings;
    QPushButton *buttonRecipientStrategy;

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
    QHBoxLayout *accountButtonsLayout;
    QVBoxLayout *accountButtonsLeftLayout;
    QVBoxLayout *accountButtonsRightLayout;
    QVBoxLayout *paramBoxLayout;
    QVBoxLayout *groupBox6_3_2Layout;
    QHBoxLayout *defaultsRowLayout;
    QSpacerItem *defaultsSpacer;
    QHBoxLayout *groupBox14Layout;
    QSpacerItem *strategyButtonsSpacer;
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
};

#endif
