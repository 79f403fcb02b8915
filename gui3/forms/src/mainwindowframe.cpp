// The main windows' shared frame and menus (see mainwindowframe.h).
#include <guiforms/mainwindowframe.h>

#include <guiforms/pagescrollarea.h>

#include <QAction>
#include <QBoxLayout>
#include <QByteArray>
#include <QCheckBox>
#include <QCoreApplication>
#include <QIcon>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QSpacerItem>
#include <QStatusBar>

#include <initializer_list>

#include "mainwindowparts.h"

using namespace formparts;

namespace {

// Builds one menu owned by the window, so it is deleted with the window. It adds the actions in
// the given order and appends the menu to the bar. The title stays empty until translateMenuBar
// sets it.
QMenu *addMenu(QMenuBar *bar, QWidget *window, const char *name, std::initializer_list<QAction *> actions)
{
    auto *menu = new QMenu(window);
    menu->setObjectName(QString::fromLatin1(name));
    for (QAction *action : actions)
        menu->addAction(action);
    bar->addMenu(menu);
    return menu;
}

} // namespace

// switchToSimpleModeAction must already exist when this runs, because it is read at once for the
// Mode menu; the help actions are created here. When extra is null no extra menu is built, and
// extraName and extraAction are never read.
void MainWindowMenus::buildMenuBar(QMainWindow &w, QAction *otherMode, QMenu **extra,
                                   const char *extraName, QAction *extraAction)
{
    helpHelpAction = makeAction(&w, "helpHelpAction");
    helpAboutAction = makeAction(&w, "helpAboutAction");
    menubar = new QMenuBar(&w);
    menubar->setObjectName(QStringLiteral("menubar"));
    w.setMenuBar(menubar);
    modeMenu = addMenu(menubar, &w, "modeMenu", {switchToSimpleModeAction, otherMode});
    if (extra)
        *extra = addMenu(menubar, &w, extraName, {extraAction});
    // In styles that honour a menu-bar separator, this sets the Help menu apart from the menus
    // before it.
    menubar->addSeparator();
    helpMenu = addMenu(menubar, &w, "helpMenu", {helpHelpAction, helpAboutAction});
}

void MainWindowMenus::setActionTexts(QAction *action, const QString &text, const QString &toolTip)
{
    // Setting iconText explicitly stops Qt from deriving it from text.
    action->setIconText(text);
    action->setText(text);
    action->setToolTip(toolTip);
}

void MainWindowMenus::translateMenuBar(const char *context)
{
    // Each string is looked up under the caller's context, so the same English text can have
    // separate translations in the simple and the expert window.
    const auto tr = [context](const char *text) { return QCoreApplication::translate(context, text); };
    setActionTexts(switchToSimpleModeAction, tr("&Simple Mode"), tr("Switch to simple mode GUI"));
    setActionTexts(helpHelpAction, tr("Help"), tr("Display help browser"));
    setActionTexts(helpAboutAction, tr("&About"), tr("Display info on Quorlix Mail"));
    modeMenu->setTitle(tr("&Mode"));
    helpMenu->setTitle(tr("&Help"));
}

QVBoxLayout *MainWindowFrame::buildFrame(QMainWindow &w, const char *name, const char *className,
                                         const QByteArray &png)
{
    // statusBar() creates the status bar when there is none, so every window built this way has
    // one.
    w.statusBar();
    // If the data is not a readable PNG, the pixmap stays null and the window icon is empty.
    logoPixmap.loadFromData(png, "PNG");
    // A null name falls back to the class name.
    w.setObjectName(QString::fromLatin1(name ? name : className));
    w.setWindowIcon(QIcon(logoPixmap));

    auto *central = new QWidget(&w);
    central->setObjectName(QStringLiteral("qt_central_widget"));
    w.setCentralWidget(central);
    auto *layout = new QVBoxLayout(central);
    layout->setObjectName(QString::fromLatin1(className) + QLatin1String("Layout"));
    layout->setContentsMargins(11, 11, 11, 11);
    layout->setSpacing(6);
    return layout;
}

void MainWindowFrame::buildPageArea(QWidget *central, QBoxLayout *into)
{
    pageScrollArea = makeWidget<PageScrollArea>(central, "pageScrollArea");
    // Made without a parent; setWidget then reparents it into the scroll area, which owns it from
    // then on.
    pageArea = new QWidget;
    pageArea->setObjectName(QStringLiteral("pageArea"));
    // The window's constructor adds its groups to this layout, so buildPageArea must run before
    // any of them.
    pageAreaLayout = new QVBoxLayout(pageArea);
    pageAreaLayout->setObjectName(QStringLiteral("pageAreaLayout"));
    pageAreaLayout->setContentsMargins(0, 0, 0, 0);
    pageAreaLayout->setSpacing(6);
    pageScrollArea->setWidget(pageArea);
    // Stretch 1 gives all spare height to the pages, so the button row added afterwards keeps its
    // natural height below them.
    into->addWidget(pageScrollArea, 1);
}

void MainWindowFrame::buildButtonRow(QWidget *central, QBoxLayout *into, QSpacerItem *spacer)
{
    buttonRowLayout = nestedLayout<QHBoxLayout>();
    buttonHelp = addWidget<QPushButton>(central, buttonRowLayout, "buttonHelp");
    buttonRowSpacer = spacer;
    // The layout takes ownership of the spacer; the pointer is also kept in buttonRowSpacer.
    buttonRowLayout->addItem(spacer);
    buttonOk = addWidget<QPushButton>(central, buttonRowLayout, "buttonOk");
    buttonCancel = addWidget<QPushButton>(central, buttonRowLayout, "buttonCancel");
    buttonApply = addWidget<QPushButton>(central, buttonRowLayout, "buttonApply");
    buttonApply->setEnabled(false);
    into->addLayout(buttonRowLayout);
}

void MainWindowFrame::buildAppearanceBoxes(QWidget *box, QBoxLayout *column)
{
    display_status_popups_checkbox = addWidget<QCheckBox>(box, column, "display_status_popups_checkbox");
    tray_icon_animation_checkbox = addWidget<QCheckBox>(box, column, "tray_icon_animation_checkbox");
}

void MainWindowFrame::translateFrame(const char *context)
{
    const auto tr = [context](const char *text) { return QCoreApplication::translate(context, text); };
    display_status_popups_checkbox->setText(tr("Display Status Pop-ups"));
    tray_icon_animation_checkbox->setText(tr("Animate Tray Icon"));

    buttonHelp->setText(tr("Help"));
    setButtonText(buttonOk, tr("&OK"), tr("Alt+O"));
    setButtonText(buttonCancel, tr("&Cancel"), tr("Alt+C"));
    setButtonText(buttonApply, tr("&Apply"), tr("Alt+A"));

    // The menu bar's texts go last, so buildMenuBar must have run before the first translation.
    translateMenuBar(context);
}

void MainWindowFrame::finishWindow(QMainWindow &w)
{
    // adjustSize fits the window to its size hint. Clearing the polished flag makes the next show
    // polish the finished window again.
    w.adjustSize();
    w.setAttribute(Qt::WA_WState_Polished, false);
}
