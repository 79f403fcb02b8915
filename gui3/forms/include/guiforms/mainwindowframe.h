// The frame both main windows carry around their pages: the status bar,
// the window icon, the central widget whose pages scroll above the
// Help/OK/Cancel/Apply row, the appearance check boxes, and the menu bar
// with the "&Mode" and "&Help" menus.
//
// Like AccountPanel, a plain part of a window rather than a widget of its
// own: a window derives from it, so every widget, layout, menu and action
// keeps its object name and is a child of the window, and the controllers and tests reach
// them by the same members whichever window it is. What differs between
// the windows (the spacer in the button row, the mode actions, an extra
// menu, the translation context) the window passes to the build steps.
#ifndef GUIFORMS_MAINWINDOWFRAME_H
#define GUIFORMS_MAINWINDOWFRAME_H

#include <QPixmap>

class PageScrollArea;
class QAction;
class QBoxLayout;
class QByteArray;
class QCheckBox;
class QHBoxLayout;
class QMainWindow;
class QMenu;
class QMenuBar;
class QPushButton;
class QSpacerItem;
class QString;
class QVBoxLayout;
class QWidget;

// The menu bar and the actions both windows have.
class MainWindowMenus
{
public:
    QMenuBar *menubar;
    QMenu *modeMenu;
    QMenu *helpMenu;
    // Made by the window, which shows its own mode as checked.
    QAction *switchToSimpleModeAction;
    QAction *helpHelpAction;
    QAction *helpAboutAction;

protected:
    MainWindowMenus() = default;
    ~MainWindowMenus() = default;
    MainWindowMenus(const MainWindowMenus &) = delete;
    MainWindowMenus &operator=(const MainWindowMenus &) = delete;

    // The menu bar of w: "&Mode" with switchToSimpleModeAction above
    // `otherMode`, then the window's `extra` menu named `extraName` with
    // `extraAction` (when extra is given), a separator and "&Help" with
    // Help above About. Creates the help actions.
    void buildMenuBar(QMainWindow &w, QAction *otherMode, QMenu **extra = nullptr,
                      const char *extraName = nullptr, QAction *extraAction = nullptr);
    // The texts of the above in the window's translation context.
    void translateMenuBar(const char *context);
    // iconText carries the action's short text, text what its menu shows.
    static void setActionTexts(QAction *action, const QString &text, const QString &toolTip);
};

class MainWindowFrame : public MainWindowMenus
{
public:
    // The appearance group's check boxes; the window makes the group.
    QCheckBox *display_status_popups_checkbox;
    QCheckBox *tray_icon_animation_checkbox;

    // Bottom button row.
    QPushButton *buttonHelp;
    QPushButton *buttonOk;
    QPushButton *buttonCancel;
    QPushButton *buttonApply;

    // The pages above the button row, scrolled where the screen is small.
    PageScrollArea *pageScrollArea;
    QWidget *pageArea;
    QVBoxLayout *pageAreaLayout;
    QHBoxLayout *buttonRowLayout;
    QSpacerItem *buttonRowSpacer;

    // The product mark, decoded from the PNG stored in the program.
    QPixmap logoPixmap;

protected:
    MainWindowFrame() = default;
    ~MainWindowFrame() = default;

    // The window's frame up to its empty central widget, named `name` or,
    // when that is null, `className`; returns the central widget's top
    // layout (margin 11, spacing 6), named after the class. The window's
    // minimum size is what its menu bar, central widget and status bar
    // need, so no widget is ever cut at its edge whatever the font.
    QVBoxLayout *buildFrame(QMainWindow &w, const char *name, const char *className,
                            const QByteArray &png);
    // The pages' scroll area added to `into` with all the stretch; the
    // pages' widgets are children of pageArea and go into pageAreaLayout
    // (no margins, spacing 6).
    void buildPageArea(QWidget *central, QBoxLayout *into);
    // The bottom row added to `into`: Help, `spacer`, OK, Cancel and the
    // disabled Apply.
    void buildButtonRow(QWidget *central, QBoxLayout *into, QSpacerItem *spacer);
    // The two appearance check boxes, added to `column` of `box`.
    void buildAppearanceBoxes(QWidget *box, QBoxLayout *column);
    // The texts of the frame and the menus in the window's translation
    // context.
    void translateFrame(const char *context);
    // Last step of construction, after the window's languageChange(): lets
    // the first show polish the finished window anew.
    static void finishWindow(QMainWindow &w);
};

#endif
