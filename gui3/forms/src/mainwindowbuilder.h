// What the simple and the expert main window have in common besides their
// account panel (accountpanel.h), built once: the frame (status bar, icon,
// central widget with its layout, the pages' scroll area above the button
// row), the appearance boxes, the Help/OK/Cancel/Apply row, the menus and
// the texts of all of these.
//
// The two window classes keep their own public members with the same
// names, so each step is a template over the window class: it fills the
// members of the window it is given and translates in that class's context.
// What differs between the windows (size policies, the extra menu) the
// window's own constructor adds afterwards.
#ifndef GUIFORMS_MAINWINDOWBUILDER_H
#define GUIFORMS_MAINWINDOWBUILDER_H

#include "mainwindowparts.h"

#include <guiforms/pagescrollarea.h>

#include <QAction>
#include <QBoxLayout>
#include <QByteArray>
#include <QCheckBox>
#include <QComboBox>
#include <QIcon>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QSpacerItem>
#include <QStatusBar>


namespace mainwindow {

using formparts::addWidget;
using formparts::makeAction;
using formparts::makeWidget;
using formparts::nestedLayout;

// The window's frame up to its empty central widget; returns the central
// widget's top layout (margin 11, spacing 6). The window's minimum size is
// what its menu bar, central widget and status bar need, so no widget is
// ever cut at its edge whatever the font; it can be made larger.
template <class Window>
QVBoxLayout *buildFrame(Window &w, const char *name, const char *className, const QByteArray &png)
{
    w.statusBar();
    w.logoPixmap.loadFromData(png, "PNG");
    w.setObjectName(QString::fromLatin1(name ? name : className));
    w.setWindowIcon(QIcon(w.logoPixmap));

    auto *central = new QWidget(&w);
    central->setObjectName(QStringLiteral("qt_central_widget"));
    w.setCentralWidget(central);
    auto *layout = new QVBoxLayout(central);
    layout->setObjectName(QString::fromLatin1(className) + QLatin1String("Layout"));
    layout->setContentsMargins(11, 11, 11, 11);
    layout->setSpacing(6);
    return layout;
}

// The pages above the button row, in a scroll area added to `into`: where
// the screen is smaller than the window needs, the pages scroll and the
// button row stays in view. Returns the pages' layout (no margins, spacing
// 6); the pages' widgets are children of w.pageArea.
template <class Window>
QVBoxLayout *buildPageArea(Window &w, QWidget *central, QBoxLayout *into)
{
    w.pageScrollArea = makeWidget<PageScrollArea>(central, "pageScrollArea");
    w.pageArea = new QWidget;
    w.pageArea->setObjectName(QStringLiteral("pageArea"));
    auto *layout = new QVBoxLayout(w.pageArea);
    layout->setObjectName(QStringLiteral("pageAreaLayout"));
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    w.pageScrollArea->setWidget(w.pageArea);
    into->addWidget(w.pageScrollArea, 1);
    return layout;
}

// The bottom row: Help, `spacer`, OK, Cancel and the disabled Apply.
template <class Window>
void buildButtonRow(Window &w, QWidget *central, QBoxLayout *into, QSpacerItem *spacer)
{
    w.buttonRowLayout = nestedLayout<QHBoxLayout>();
    w.buttonHelp = addWidget<QPushButton>(central, w.buttonRowLayout, "buttonHelp");
    w.buttonRowSpacer = spacer;
    w.buttonRowLayout->addItem(spacer);
    w.buttonOk = addWidget<QPushButton>(central, w.buttonRowLayout, "buttonOk");
    w.buttonCancel = addWidget<QPushButton>(central, w.buttonRowLayout, "buttonCancel");
    w.buttonApply = addWidget<QPushButton>(central, w.buttonRowLayout, "buttonApply");
    w.buttonApply->setEnabled(false);
    into->addLayout(w.buttonRowLayout);
}

// The two check boxes of the appearance group.
template <class Window>
void buildAppearanceBoxes(Window &w, QWidget *box, QBoxLayout *column)
{
    w.display_status_popups_checkbox = addWidget<QCheckBox>(box, column, "display_status_popups_checkbox");
    w.tray_icon_animation_checkbox = addWidget<QCheckBox>(box, column, "tray_icon_animation_checkbox");
}

inline QMenu *addMenu(QMenuBar *bar, QWidget *window, const char *name, std::initializer_list<QAction *> actions)
{
    auto *menu = new QMenu(window);
    menu->setObjectName(QString::fromLatin1(name));
    for (QAction *action : actions)
        menu->addAction(action);
    bar->addMenu(menu);
    return menu;
}

// The menu bar: "&Mode" with the simple-mode entry above `otherMode`, then
// the window's `extra` menu (may be none), a separator and "&Help" with
// Help above About. Creates the help actions; the mode actions are the
// window's own, since each window shows its own mode as checked.
template <class Window>
void buildMenus(Window &w, QAction *otherMode, QMenu **extra = nullptr, const char *extraName = nullptr,
                QAction *extraAction = nullptr)
{
    w.helpHelpAction = makeAction(&w, "helpHelpAction");
    w.helpAboutAction = makeAction(&w, "helpAboutAction");
    w.menubar = new QMenuBar(&w);
    w.menubar->setObjectName(QStringLiteral("menubar"));
    w.setMenuBar(w.menubar);
    w.modeMenu = addMenu(w.menubar, &w, "modeMenu", {w.switchToSimpleModeAction, otherMode});
    if (extra)
        *extra = addMenu(w.menubar, &w, extraName, {extraAction});
    w.menubar->addSeparator();
    w.helpMenu = addMenu(w.menubar, &w, "helpMenu", {w.helpHelpAction, w.helpAboutAction});
}

// iconText carries the action's short text, text what its menu shows.
inline void setActionTexts(QAction *action, const QString &text, const QString &toolTip)
{
    action->setIconText(text);
    action->setText(text);
    action->setToolTip(toolTip);
}

// The texts of everything built above, in the window class's translation
// context.
template <class Window>
void translateCommon(Window &w)
{
    using formparts::setButtonText;
    w.display_status_popups_checkbox->setText(Window::tr("Display Status Pop-ups"));
    w.tray_icon_animation_checkbox->setText(Window::tr("Animate Tray Icon"));

    w.buttonHelp->setText(Window::tr("Help"));
    setButtonText(w.buttonOk, Window::tr("&OK"), Window::tr("Alt+O"));
    setButtonText(w.buttonCancel, Window::tr("&Cancel"), Window::tr("Alt+C"));
    setButtonText(w.buttonApply, Window::tr("&Apply"), Window::tr("Alt+A"));

    setActionTexts(w.switchToSimpleModeAction, Window::tr("&Simple Mode"), Window::tr("Switch to simple mode GUI"));
    setActionTexts(w.helpHelpAction, Window::tr("Help"), Window::tr("Display help browser"));
    setActionTexts(w.helpAboutAction, Window::tr("&About"), Window::tr("Display info on Quorlix Mail"));
    w.modeMenu->setTitle(Window::tr("&Mode"));
    w.helpMenu->setTitle(Window::tr("&Help"));
}

// Last step of construction, after the window's languageChange(): let the
// first show polish the finished window anew.
template <class Window>
void finishWindow(Window &w)
{
    w.adjustSize();
    w.setAttribute(Qt::WA_WState_Polished, false);
}

} // namespace mainwindow

#endif
