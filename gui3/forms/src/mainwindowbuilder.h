// What the simple and the expert main window have in common, built once:
// the frame (status bar, icon, central widget with its layout, the pages'
// scroll area above the button row),
// the account list with its buttons, the strategy combos, the account
// labels with the Default button, the Help/OK/Cancel/Apply row, the menus
// and the texts of all of these.
//
// The two window classes keep their own public members with the same
// names, so each step is a template over the window class: it fills the
// members of the window it is given and translates in that class's context.
// What differs between the windows (extra buttons, size policies, the
// Disable button's tool tip) the window's own constructor adds afterwards.
#ifndef GUIFORMS_MAINWINDOWBUILDER_H
#define GUIFORMS_MAINWINDOWBUILDER_H

#include "mainwindowparts.h"

#include <guiforms/pagescrollarea.h>

#include <QAction>
#include <QBoxLayout>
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

#include <cstddef>

namespace mainwindow {

using formparts::makeAction;
using formparts::makeWidget;
using formparts::nestedLayout;

// A widget made with its object name and placed at the end of `layout`.
template <class Widget>
Widget *addWidget(QWidget *parent, QBoxLayout *layout, const char *name)
{
    auto *widget = makeWidget<Widget>(parent, name);
    layout->addWidget(widget);
    return widget;
}

// The window's frame up to its empty central widget; returns the central
// widget's top layout (margin 11, spacing 6). The window's minimum size is
// what its menu bar, central widget and status bar need, so no widget is
// ever cut at its edge whatever the font; it can be made larger.
template <class Window>
QVBoxLayout *buildFrame(Window &w, const char *name, const char *className,
                        const unsigned char *png, std::size_t pngSize)
{
    w.statusBar();
    w.logoPixmap.loadFromData(png, static_cast<unsigned>(pngSize), "PNG");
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

// The account list box over two columns of buttons (Add above Import,
// Disable above Export), added to `column`. A window with more account
// buttons appends them to the two column layouts.
template <class Window>
void buildAccountList(Window &w, QWidget *box, QBoxLayout *column)
{
    w.addresses = addWidget<QListWidget>(box, column, "addresses");
    w.accountButtonsLayout = nestedLayout<QHBoxLayout>();
    w.accountButtonsLeftLayout = nestedLayout<QVBoxLayout>();
    w.buttonAddAddress = addWidget<QPushButton>(box, w.accountButtonsLeftLayout, "buttonAddAddress");
    w.buttonImport = addWidget<QPushButton>(box, w.accountButtonsLeftLayout, "buttonImport");
    w.accountButtonsLayout->addLayout(w.accountButtonsLeftLayout);
    w.accountButtonsRightLayout = nestedLayout<QVBoxLayout>();
    w.buttonRemoveAddress = addWidget<QPushButton>(box, w.accountButtonsRightLayout, "buttonRemoveAddress");
    w.buttonExport = addWidget<QPushButton>(box, w.accountButtonsRightLayout, "buttonExport");
    w.buttonExport->setEnabled(false);
    w.accountButtonsLayout->addLayout(w.accountButtonsRightLayout);
    column->addLayout(w.accountButtonsLayout);
}

// The encryption combo above the signing combo, both read-only.
template <class Window>
void buildStrategyCombos(Window &w, QWidget *box, QBoxLayout *column, int minimumWidth)
{
    w.encryptionStrategy = addWidget<QComboBox>(box, column, "encryptionStrategy");
    w.encryptionStrategy->setEditable(false);
    w.encryptionStrategy->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Fixed);
    w.encryptionStrategy->setMinimumWidth(minimumWidth);
    w.signingStrategy = addWidget<QComboBox>(box, column, "signingStrategy");
    w.signingStrategy->setEditable(false);
}

// The selected account's state and primary labels and, under them, the
// Default button pushed to the right by `defaultsSpacer`. The labels keep
// the designed room as their minimum and grow with the controller's texts
// rather than cutting them.
template <class Window>
void buildAccountLabels(Window &w, QWidget *box, QBoxLayout *column, QSizePolicy::Policy stateHorizontal,
                        QSpacerItem *defaultsSpacer)
{
    w.accountLabel = addWidget<QLabel>(box, column, "accountLabel");
    w.accountLabel->setSizePolicy(stateHorizontal, QSizePolicy::Minimum);
    w.accountLabel->setMinimumSize(180, 35);
    w.primaryLabel = addWidget<QLabel>(box, column, "primaryLabel");
    w.primaryLabel->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Minimum);
    w.primaryLabel->setMinimumSize(180, 15);
    w.defaultsRowLayout = nestedLayout<QHBoxLayout>();
    w.defaultsSpacer = defaultsSpacer;
    w.defaultsRowLayout->addItem(defaultsSpacer);
    w.buttonDefaults = addWidget<QPushButton>(box, w.defaultsRowLayout, "buttonDefaults");
    column->addLayout(w.defaultsRowLayout);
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

inline void setComboItems(QComboBox *combo, const QStringList &items)
{
    combo->clear();
    combo->addItems(items);
}

// iconText carries the action's short text, text what its menu shows.
inline void setActionTexts(QAction *action, const QString &text, const QString &toolTip)
{
    action->setIconText(text);
    action->setText(text);
    action->setToolTip(toolTip);
}

// The texts of everything built above, in the window class's translation
// context. The Disable button's tool tip differs between the windows and is
// left to them.
template <class Window>
void translateCommon(Window &w)
{
    using formparts::setButtonText;
    setButtonText(w.buttonAddAddress, Window::tr("A&dd"), Window::tr("Alt+D"));
    w.buttonAddAddress->setToolTip(Window::tr("Add a new account"));
    setButtonText(w.buttonImport, Window::tr("&Import"), Window::tr("Alt+I"));
    w.buttonImport->setToolTip(Window::tr("Import account data from a file"));
    setButtonText(w.buttonRemoveAddress, Window::tr("Di&sable"), Window::tr("Alt+S"));
    setButtonText(w.buttonExport, Window::tr("&Export"), Window::tr("Alt+E"));
    w.buttonExport->setToolTip(Window::tr("Export this account data to a file"));
    w.paramBox->setTitle(QString());

    setComboItems(w.encryptionStrategy, {Window::tr("Refuse unencrypted"), Window::tr("Warn if unencrypted"),
                                         Window::tr("Try to encrypt"), Window::tr("Never encrypt")});
    w.encryptionStrategy->setToolTip(Window::tr("Encryption strategy for the selected account"));
    w.encryptionStrategy->setAccessibleName(Window::tr("Encryption strategy"));
    setComboItems(w.signingStrategy, {Window::tr("Always sign"), Window::tr("Never sign")});
    w.signingStrategy->setToolTip(Window::tr("Signing strategy for the selected account"));
    w.signingStrategy->setAccessibleName(Window::tr("Signing strategy"));
    w.accountLabel->setText(QString());
    w.primaryLabel->setText(QString());
    w.buttonDefaults->setText(Window::tr("Default"));
    w.buttonDefaults->setToolTip(Window::tr("Restore default security strategies for this account"));
    w.buttonLoginSettings->setText(Window::tr("Change Passphrase"));
    w.buttonLoginSettings->setToolTip(Window::tr("Change your login passphrase"));
    w.buttonRecipientStrategy->setText(Window::tr("Individual Recipient Strategies"));
    w.buttonRecipientStrategy->setToolTip(Window::tr("Security strategies for individual recipients"));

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
