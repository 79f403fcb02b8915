// Tests of the simple-mode main window: every widget with its class, place,
// texts and state; layouts; menus; the window size and the icon.
#include <guiforms/maindialogsimple.h>

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QImage>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>

#include <gtest/gtest.h>

#include "mainwindow_testing.h"

using namespace formtesting;

namespace {

// Builds the simple-mode main window in each test and checks it against fixed expectations. A
// table of widget rows drives one loop that looks up each widget by object name and compares the
// member pointer, class, enclosing box, visible text, accelerator, tool tip and enabled state
// through the formtesting helpers. Other tests check the frame, the layouts and sizes, the
// on-screen order once shown, the menus and their actions, and the icon's pixels. SimpleWindow
// only opens languageChange to the test, so the slot can be called directly as well as through a
// LanguageChange event. Each test builds its own window, so no state passes between tests.
struct SimpleWindow : MainDialogSimple {
    using MainDialogSimple::languageChange;
};

// Stringizes the member for the object-name lookup and wraps it in a capture-less lambda, which
// converts to the row's plain function pointer. Each row can then check that the object findChild
// finds under that name is the very object the member holds.
#define ROW(member, cls, box, text, accel, tip, enabled) \
    {#member, [](MainDialogSimple &f) -> QObject * { return f.member; }, cls, box, text, accel, tip, enabled}

// Combo rows list every item in order, joined by "|" as visibleText builds them. Box names are the
// nearest group box or "qt_central_widget", as boxOf finds by walking up the parents. Rows are
// checked independently, so their order here does not matter.
const WidgetRow<MainDialogSimple> kWidgets[] = {
    ROW(groupBox11, "QGroupBox", "qt_central_widget", "Quorlix Accounts", "", "", true),
    ROW(addresses, "QListWidget", "groupBox11", "", "", "", true),
    ROW(buttonAddAddress, "QPushButton", "groupBox11", "A&dd", "Alt+D", "Add a new account", true),
    ROW(buttonImport, "QPushButton", "groupBox11", "&Import", "Alt+I", "Import account data from a file", true),
    ROW(buttonRemoveAddress, "QPushButton", "groupBox11", "Di&sable", "Alt+S", "Disable the selected account", true),
    ROW(buttonExport, "QPushButton", "groupBox11", "&Export", "Alt+E", "Export this account data to a file", false),
    ROW(paramBox, "QGroupBox", "groupBox11", "", "", "", true),
    ROW(groupBox6_3_2, "QGroupBox", "paramBox", "Security Strategy", "", "", true),
    ROW(encryptionStrategy, "QComboBox", "groupBox6_3_2",
        "Refuse unencrypted|Warn if unencrypted|Try to encrypt|Never encrypt", "",
        "Encryption strategy for the selected account", true),
    ROW(signingStrategy, "QComboBox", "groupBox6_3_2", "Always sign|Never sign", "",
        "Signing strategy for the selected account", true),
    ROW(accountLabel, "QLabel", "paramBox", "", "", "", true),
    ROW(primaryLabel, "QLabel", "paramBox", "", "", "", true),
    ROW(buttonDefaults, "QPushButton", "paramBox", "Default", "",
        "Restore default security strategies for this account", true),
    ROW(groupBox14, "QGroupBox", "qt_central_widget", "", "", "", true),
    ROW(buttonLoginSettings, "QPushButton", "groupBox14", "Change Passphrase", "",
        "Change your login passphrase", true),
    ROW(buttonRecipientStrategy, "QPushButton", "groupBox14", "Individual Recipient Strategies", "",
        "Security strategies for individual recipients", true),
    ROW(groupBox17, "QGroupBox", "qt_central_widget", "Appearance", "", "", true),
    ROW(display_status_popups_checkbox, "QCheckBox", "groupBox17", "Display Status Pop-ups", "", "", true),
    ROW(tray_icon_animation_checkbox, "QCheckBox", "groupBox17", "Animate Tray Icon", "", "", true),
    ROW(buttonHelp, "QPushButton", "qt_central_widget", "Help", "", "", true),
    ROW(buttonOk, "QPushButton", "qt_central_widget", "&OK", "Alt+O", "", true),
    ROW(buttonCancel, "QPushButton", "qt_central_widget", "&Cancel", "Alt+C", "", true),
    ROW(buttonApply, "QPushButton", "qt_central_widget", "&Apply", "Alt+A", "", false),
};
#undef ROW

TEST(MainDialogSimpleTest, EveryWidgetHasItsClassPlaceTextsAndState)
{
    MainDialogSimple w;
    for (const auto &row : kWidgets) {
        // Puts the row's name on any failure inside this iteration.
        SCOPED_TRACE(row.name);
        auto *found = w.findChild<QWidget *>(QString::fromLatin1(row.name));
        // ASSERT ends the test on a missing widget, because every check below dereferences it.
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(row.member(w), found);
        // The class name is compared exactly, so a subclass or a different widget type fails.
        EXPECT_STREQ(found->metaObject()->className(), row.className);
        EXPECT_EQ(boxOf(found), row.box);
        // Searches the parent's own layout and the layouts nested in it, so a widget that is only
        // parented to its box but never placed by a layout fails here.
        EXPECT_TRUE(inLayout(found->parentWidget()->layout(), found));
        EXPECT_EQ(visibleText(found), row.text);
        EXPECT_EQ(accelOf(found), row.accel);
        EXPECT_EQ(found->toolTip().toStdString(), row.toolTip);
        EXPECT_EQ(found->isEnabled(), row.enabled);
        // Check boxes must start unchecked and combos read-only on their first item; widgets of
        // other classes skip these checks.
        if (auto *check = qobject_cast<QCheckBox *>(found)) {
            EXPECT_FALSE(check->isChecked());
        }
        if (auto *combo = qobject_cast<QComboBox *>(found)) {
            EXPECT_FALSE(combo->isEditable());
            EXPECT_EQ(combo->currentIndex(), 0);
        }
    }
    // The account list starts with no rows.
    EXPECT_EQ(w.addresses->count(), 0);
    // Add and Apply take the default role when focused, while OK is not the fixed default.
    EXPECT_TRUE(w.buttonAddAddress->autoDefault());
    EXPECT_FALSE(w.buttonOk->isDefault());
    EXPECT_TRUE(w.buttonApply->autoDefault());
}

TEST(MainDialogSimpleTest, WindowFrameNameCaptionAndLayouts)
{
    MainDialogSimple unnamed;
    // Built without a name, the window takes its class name as object name.
    EXPECT_EQ(unnamed.objectName(), "MainDialogSimple");
    EXPECT_EQ(unnamed.windowTitle(), "Quorlix Options (Simple Mode)");
    EXPECT_TRUE(unnamed.toolTip().isEmpty());
    ASSERT_NE(unnamed.centralWidget(), nullptr);
    EXPECT_EQ(unnamed.centralWidget()->objectName(), "qt_central_widget");
    // The central widget's layout must be the form's MainDialogSimpleLayout member, so anything
    // added through that member lands in the visible layout.
    EXPECT_EQ(unnamed.centralWidget()->layout(), unnamed.MainDialogSimpleLayout);
    EXPECT_NE(unnamed.statusBar(), nullptr);

    int checked = 0;
    // An empty list means every layout of a group box or the central widget met layoutFaults'
    // margin and spacing rules. The count of at least 12 guards against a pass that visited few or
    // no layouts.
    EXPECT_EQ(layoutFaults(&unnamed, &checked), QStringList());
    EXPECT_GE(checked, 12);

    // The designed sizes are the least room; longer texts widen the boxes.
    EXPECT_GE(unnamed.paramBox->minimumSizeHint().width(), 210);
    // Fixed minimum sizes of the two account labels: both are 180 wide, and the account label is
    // taller, 35 against 15.
    EXPECT_EQ(unnamed.accountLabel->minimumSize(), QSize(180, 35));
    EXPECT_EQ(unnamed.primaryLabel->minimumSize(), QSize(180, 15));

    // The second constructor argument sets the object name.
    MainDialogSimple named(nullptr, "simpleWindow");
    EXPECT_EQ(named.objectName(), "simpleWindow");
}

TEST(MainDialogSimpleTest, WindowIsResizableFromItsLayoutsMinimum)
{
    MainDialogSimple w;
    // The helper shows the window and checks that it opens on screen, that its minimum equals its
    // minimum size hint, and that resizing keeps to that minimum.
    expectResizableFromItsLayouts(w);
}

TEST(MainDialogSimpleTest, WidgetsAreArrangedAsDesigned)
{
    MainDialogSimple w;
    // Shown and given an event pass so the layouts assign geometry before any positions are read.
    w.show();
    QApplication::processEvents();
    // Positions are mapped into window coordinates, so widgets in different group boxes compare
    // directly.
    auto pos = [&](QWidget *x) { return posIn(x, &w); };
    // Only relative order is checked: y for stacking top to bottom, x for left-to-right rows.
    // Style or font changes that move widgets by pixels therefore do not break the test.
    EXPECT_LT(pos(w.addresses).y(), pos(w.buttonAddAddress).y());
    EXPECT_LT(pos(w.buttonAddAddress).y(), pos(w.buttonImport).y());
    EXPECT_LT(pos(w.buttonAddAddress).x(), pos(w.buttonRemoveAddress).x());
    EXPECT_LT(pos(w.buttonRemoveAddress).y(), pos(w.buttonExport).y());
    EXPECT_LT(pos(w.addresses).x(), pos(w.paramBox).x());
    EXPECT_LT(pos(w.encryptionStrategy).y(), pos(w.signingStrategy).y());
    EXPECT_LT(pos(w.signingStrategy).y(), pos(w.accountLabel).y());
    EXPECT_LT(pos(w.accountLabel).y(), pos(w.primaryLabel).y());
    EXPECT_LT(pos(w.primaryLabel).y(), pos(w.buttonDefaults).y());
    EXPECT_LT(pos(w.groupBox11).y(), pos(w.groupBox14).y());
    EXPECT_LT(pos(w.buttonLoginSettings).x(), pos(w.buttonRecipientStrategy).x());
    EXPECT_LT(pos(w.groupBox14).y(), pos(w.groupBox17).y());
    EXPECT_LT(pos(w.display_status_popups_checkbox).y(), pos(w.tray_icon_animation_checkbox).y());
    EXPECT_LT(pos(w.groupBox17).y(), pos(w.buttonHelp).y());
    EXPECT_LT(pos(w.buttonHelp).x(), pos(w.buttonOk).x());
    EXPECT_LT(pos(w.buttonOk).x(), pos(w.buttonCancel).x());
    EXPECT_LT(pos(w.buttonCancel).x(), pos(w.buttonApply).x());
}

// A language change retitles the strategies and keeps the account's: the
// chosen items, no item where none was chosen, and the labels the account
// control filled.
TEST(MainDialogSimpleTest, LanguageChangeKeepsTheChosenStrategiesAndAccountLabels)
{
    SimpleWindow w;
    w.encryptionStrategy->setCurrentIndex(3);
    // An index of -1 leaves the signing combo with no current item.
    w.signingStrategy->setCurrentIndex(-1);
    // These stand for values an account control would set; languageChange must not overwrite them.
    w.paramBox->setTitle("ann.example.org");
    w.accountLabel->setText("Active Certificate");
    w.primaryLabel->setText("Primary Account");
    // Called directly, which SimpleWindow allows.
    w.languageChange();
    // Counts of 4 and 2 show that retranslation replaced the items rather than appending a second
    // set.
    EXPECT_EQ(w.encryptionStrategy->count(), 4);
    EXPECT_EQ(w.encryptionStrategy->currentIndex(), 3);
    EXPECT_EQ(w.signingStrategy->count(), 2);
    EXPECT_EQ(w.signingStrategy->currentIndex(), -1);

    // The toolkit's language change event runs the same slot.
    w.encryptionStrategy->setCurrentIndex(2);
    QEvent languageChanged(QEvent::LanguageChange);
    // sendEvent delivers synchronously, so the checks below already see the result.
    QApplication::sendEvent(&w, &languageChanged);
    EXPECT_EQ(w.encryptionStrategy->count(), 4);
    // Index 2 is the third encryption item in the table, so the chosen item also survives the
    // event path.
    EXPECT_EQ(w.encryptionStrategy->currentText(), "Try to encrypt");
    EXPECT_EQ(w.paramBox->title(), "ann.example.org");
    EXPECT_EQ(w.accountLabel->text(), "Active Certificate");
    EXPECT_EQ(w.primaryLabel->text(), "Primary Account");
}

TEST(MainDialogSimpleTest, MenusHoldTheirActions)
{
    MainDialogSimple w;
    // The QMainWindow's menu bar is the form's menubar member.
    EXPECT_EQ(w.menuBar(), w.menubar);
    const QList<QAction *> bar = w.menubar->actions();
    // ASSERT ends the test on a wrong count, because the next lines index into the list.
    ASSERT_EQ(bar.size(), 3);
    EXPECT_EQ(bar[0], w.modeMenu->menuAction());
    // A separator action sits between the two menus.
    EXPECT_TRUE(bar[1]->isSeparator());
    EXPECT_EQ(bar[2], w.helpMenu->menuAction());
    EXPECT_EQ(w.modeMenu->title(), "&Mode");
    EXPECT_EQ(w.helpMenu->title(), "&Help");
    EXPECT_EQ(w.modeMenu->actions(),
              (QList<QAction *>{w.switchToSimpleModeAction, w.switchToExpertModeAction}));
    EXPECT_EQ(w.helpMenu->actions(), (QList<QAction *>{w.helpHelpAction, w.helpAboutAction}));

    struct ActionRow {
        QAction *action;
        const char *name, *text, *toolTip;
        bool checkable, checked, enabled;
    };
    // Simple mode is checkable, checked and disabled in this window; expert mode is a plain
    // enabled action; the update action is disabled.
    const ActionRow rows[] = {
        {w.switchToSimpleModeAction, "switchToSimpleModeAction", "&Simple Mode",
         "Switch to simple mode GUI", true, true, false},
        {w.switchToExpertModeAction, "switchToExpertModeAction", "&Expert Mode",
         "Switch to expert mode GUI", false, false, true},
        {w.helpHelpAction, "helpHelpAction", "Help", "Display help browser", false, false, true},
        {w.helpAboutAction, "helpAboutAction", "&About", "Display info on Quorlix Mail", false, false, true},
        {w.manualUpdate, "manualUpdate", "Check for update", "Check for update", false, false, false},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(w.findChild<QAction *>(QString::fromLatin1(row.name)), row.action);
        EXPECT_EQ(row.action->text(), row.text);
        EXPECT_EQ(row.action->iconText(), row.text);
        EXPECT_EQ(row.action->toolTip(), row.toolTip);
        EXPECT_EQ(row.action->isCheckable(), row.checkable);
        EXPECT_EQ(row.action->isChecked(), row.checked);
        EXPECT_EQ(row.action->isEnabled(), row.enabled);
        // No action carries a keyboard shortcut.
        EXPECT_TRUE(row.action->shortcut().isEmpty());
    }
    // manualUpdate exists but is added to no menu or widget.
    EXPECT_TRUE(w.manualUpdate->associatedObjects().isEmpty());
}

TEST(MainDialogSimpleTest, IconIsAnOrangeRingOnATransparentGround)
{
    MainDialogSimple w;
    // Converted to ARGB32 so pixel() returns a real alpha channel whatever format the pixmap
    // stored.
    const QImage logo = w.logoPixmap.toImage().convertToFormat(QImage::Format_ARGB32);
    ASSERT_EQ(logo.size(), QSize(16, 16));
    // A transparent corner and a transparent centre, with the ring's left edge at (1,8) fully
    // opaque.
    EXPECT_EQ(qAlpha(logo.pixel(0, 0)), 0);
    EXPECT_EQ(qAlpha(logo.pixel(8, 8)), 0);
    const QRgb ring = logo.pixel(1, 8);
    EXPECT_EQ(qAlpha(ring), 255);
    // Red above green above blue describes an orange hue without fixing exact colour values.
    EXPECT_GT(qRed(ring), qGreen(ring));
    EXPECT_GT(qGreen(ring), qBlue(ring));
    EXPECT_FALSE(w.windowIcon().isNull());
}

// The window is a plain view: its buttons do nothing until a controller
// connects them.
TEST(MainDialogSimpleTest, ButtonsAreNotConnected)
{
    MainDialogSimple w;
    w.show();
    // Clicking OK, Cancel or Help leaves the window shown; a connected close or hide would make
    // isVisible false.
    w.buttonOk->click();
    w.buttonCancel->click();
    w.buttonHelp->click();
    EXPECT_TRUE(w.isVisible());
}

} // namespace
