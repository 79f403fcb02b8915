// Tests of the expert-mode main window: every widget of the six pages with
// its class, place, texts and state; layouts; sliders; menus; the focus
// order; the window size and the icon.
#include <guiforms/maindialogadvanced.h>

#include <QAction>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QHeaderView>
#include <QImage>
#include <QKeyEvent>
#include <QTabBar>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QSet>
#include <QSlider>
#include <QTabWidget>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include "mainwindow_testing.h"

using namespace formtesting;

namespace {

struct ExpertWindow : MainDialogAdvanced {
    using MainDialogAdvanced::languageChange;
};

#define ROW(member, cls, box, text, accel, tip, enabled) \
    {#member, [](MainDialogAdvanced &f) -> QObject * { return f.member; }, cls, box, text, accel, tip, enabled}

const char kCentral[] = "qt_central_widget";

const WidgetRow<MainDialogAdvanced> kWidgets[] = {
    ROW(generalTab, "QTabWidget", kCentral, "", "", "", true),
    ROW(buttonHelp, "QPushButton", kCentral, "Help", "", "", true),
    ROW(buttonOk, "QPushButton", kCentral, "&OK", "Alt+O", "", true),
    ROW(buttonCancel, "QPushButton", kCentral, "&Cancel", "Alt+C", "", true),
    ROW(buttonApply, "QPushButton", kCentral, "&Apply", "Alt+A", "", false),
    // Main
    ROW(groupBox66, "QGroupBox", "tab", "Quorlix Accounts", "", "", true),
    ROW(addresses, "QListWidget", "groupBox66", "", "", "All accounts", true),
    ROW(buttonAddAddress, "QPushButton", "groupBox66", "A&dd", "Alt+D", "Add a new account", true),
    ROW(buttonImport, "QPushButton", "groupBox66", "&Import", "Alt+I", "Import account data from a file", true),
    ROW(buttonInfo, "QPushButton", "groupBox66", "In&fo", "Alt+F", "", false),
    ROW(buttonRemoveAddress, "QPushButton", "groupBox66", "Di&sable", "Alt+S",
        "Disable or locally delete the data for the selected account", true),
    ROW(buttonExport, "QPushButton", "groupBox66", "&Export", "Alt+E", "Export this account data to a file", false),
    ROW(buttonRenew, "QPushButton", "groupBox66", "Re&new", "Alt+N", "Renew the data for the selected account", true),
    ROW(paramBox, "QGroupBox", "tab", "", "", "", true),
    ROW(accountTab, "QTabWidget", "paramBox", "", "", "", true),
    ROW(groupBox24, "QGroupBox", "tab_2", "Security Strategy", "", "", true),
    ROW(encryptionStrategy, "QComboBox", "groupBox24",
        "Refuse unencrypted|Warn if unencrypted|Try to encrypt|Never encrypt", "",
        "Encryption strategy for the selected account", true),
    ROW(signingStrategy, "QComboBox", "groupBox24", "Always sign|Never sign", "",
        "Signing strategy for the selected account", true),
    ROW(accountLabel, "QLabel", "tab_2", "", "", "", true),
    ROW(primaryLabel, "QLabel", "tab_2", "", "", "", true),
    ROW(buttonDefaults, "QPushButton", "tab_2", "Default", "",
        "Restore default security strategies for this account", true),
    ROW(buttonSetAsPrimary, "QPushButton", "paramBox", "Set as primary", "",
        "Set the selected account as primary account", true),
    ROW(buttonLoginSettings, "QPushButton", "tab", "Change Passphrase", "", "Change your login passphrase", true),
    ROW(buttonRecipientStrategy, "QPushButton", "tab", "Individual Recipient Strategies", "",
        "Security strategies for individual recipients", true),
    // Mail
    ROW(groupBox36, "QGroupBox", "TabPage", "Signatures", "", "", true),
    ROW(stripSignaturesFromIncoming, "QCheckBox", "groupBox36", "Hide Sender's Signatures", "",
        "Hide Quorlix digital signatures of incoming emails", true),
    ROW(removeOldSignatures, "QCheckBox", "groupBox36", "Remove old Signatures", "",
        "remove old signatures in outgoing email replies and forwards", true),
    ROW(Reports, "QGroupBox", "TabPage", "Security Reports", "", "", true),
    ROW(outgoing_report_Checkbox, "QCheckBox", "Reports", "Mark outgoing Emails:", "",
        "Indicate security level of outgoing emails in their subject line", true),
    ROW(outgoing_report_state, "QComboBox", "Reports", "Subject (long)|Subject (short)", "", "", false),
    ROW(incoming_report_Checkbox, "QCheckBox", "Reports", "Mark incoming Emails:", "",
        "Indicate security level of incoming emails", true),
    ROW(incoming_report_state, "QComboBox", "Reports",
        "Subject (long)|Subject (short)|From (long)|From (short)", "", "", false),
    ROW(detailedReport, "QCheckBox", "Reports", "Add detailed Report to incoming Emails", "",
        "Append detailed security report to incoming emails", true),
    ROW(buttonDefault_report, "QPushButton", "Reports", "Default", "",
        "Restore default security reports settings", true),
    ROW(groupBox11, "QGroupBox", "TabPage", "[q] Capability Reports", "", "", true),
    ROW(incoming_report_Capability_checkbox, "QCheckBox", "groupBox11", "Mark incoming Emails:", "",
        "Mark other Quorlix users with a [q] next to their email address", true),
    ROW(incoming_report_Capability_Combo, "QComboBox", "groupBox11", "Always|Normal", "", "", false),
    ROW(outgoing_report_Capability, "QCheckBox", "groupBox11", "Mark outgoing Emails", "",
        "Signal to outgoing email recipients you are a Quorlix Mail user", true),
    ROW(groupBox38, "QGroupBox", "TabPage", "Logging", "", "", true),
    ROW(logSignatures, "QCheckBox", "groupBox38", "Log Signatures and Security Reports", "",
        "Archive all signatures and security reports in a monthly log file", true),
    ROW(groupBox29, "QGroupBox", "TabPage", "IMAP", "", "", true),
    ROW(textLabel1, "QLabel", "groupBox29", "Upload to Server:", "",
        "Store emails on IMAP server encrypted or plain text", true),
    ROW(imap_upload_Combo, "QComboBox", "groupBox29", "Encrypted|Plain", "", "", true),
    // System
    ROW(groupBox55, "QGroupBox", "TabPage_2", "Databases", "", "", true),
    ROW(textLabel8, "QLabel", "groupBox55", "Private Keys:", "", "The place where your private keys are stored", true),
    ROW(privateKeyringFile, "QLineEdit", "groupBox55", "", "", "", false),
    ROW(buttonChangePriv, "QPushButton", "groupBox55", "Change", "", "", false),
    ROW(deleteRevoked, "QPushButton", "groupBox55", "Delete old Account Data", "",
        "Please see help file before using this option!", true),
    ROW(groupBox12, "QGroupBox", "TabPage_2", "Certificate Renewal", "", "", true),
    ROW(textLabel2_3, "QLabel", "groupBox12", "Certificate Renewal Mode:", "",
        "Set the renewal mode of Quorlix account data", true),
    ROW(renewmode_Combo, "QComboBox", "groupBox12", "Interactive|Automatic", "", "", true),
    ROW(buttonGroup15, "QGroupBox", "TabPage_2", "Certificate Verification", "", "", true),
    ROW(textLabel10, "QLabel", "buttonGroup15", "Fingerprint List Checking:", "",
        "Choose fingerprint list checking level", true),
    ROW(chaincheck_Checkbox, "QCheckBox", "buttonGroup15", "Certificate Chain Check:", "",
        "Check related older certificates", true),
    ROW(FPListChecking, "QComboBox", "buttonGroup15", "Full|On demand|Minimal", "",
        "Set fingerprint list check level", true),
    ROW(chaindepth_Combo, "QComboBox", "buttonGroup15", "Full chain|Predecessor", "", "", false),
    ROW(groupBox31, "QGroupBox", "TabPage_2", "Certificate Cache", "", "", true),
    ROW(textLabel2, "QLabel", "groupBox31", "Cache Timeout:", "",
        "Define how long to remember email contacts' Quorlix information", true),
    ROW(cacheTimeoutSlider, "QSlider", "groupBox31", "", "", "", true),
    ROW(cacheTimeoutLabel, "QLabel", "groupBox31", "", "", "", true),
    ROW(buttonCacheDefault, "QPushButton", "groupBox31", "Default", "", "Restore default cache timeout value", true),
    ROW(groupBox14, "QGroupBox", "TabPage_2", "Software Update", "", "", true),
    ROW(sup_Checkbox, "QCheckBox", "groupBox14", "Check for Update:", "", "Keep Quorlix Mail up to date", true),
    ROW(sup_Combo, "QComboBox", "groupBox14", "Notify|Interactive|Automatic", "", "", true),
    ROW(manualUpdate, "QPushButton", "groupBox14", "Update now", "", "Manually update Quorlix Mail", true),
    // Network
    ROW(groupBox67, "QGroupBox", "TabPage_3", "Quorlix Server", "", "", true),
    ROW(keyServerContainer, "QTreeWidget", "groupBox67", "Host|Port", "", "Quorlix Proxies", true),
    ROW(buttonAddProxy, "QPushButton", "groupBox67", "A&dd", "Alt+D", "Add new server", true),
    ROW(buttonDeleteProxy, "QPushButton", "groupBox67", "De&lete", "Alt+L", "Delete selected server", true),
    ROW(buttonEditProxy, "QPushButton", "groupBox67", "&Edit", "Alt+E", "Edit selected server", true),
    ROW(groupBox13, "QGroupBox", "TabPage_3", "Proxy Server", "", "", true),
    ROW(proxy_pacLabel, "QLabel", "groupBox13", "Automatic Proxy Configuration URL:", "", "", true),
    ROW(http_pac_url_Text, "QLineEdit", "groupBox13", "", "", "", true),
    ROW(proxy_hostLabel, "QLabel", "groupBox13", "HTTP Proxy:", "", "", true),
    ROW(textLabel2_2, "QLabel", "groupBox13", "SOCKS Proxy:", "", "", false),
    ROW(http_proxy_ip, "QLineEdit", "groupBox13", "", "", "", true),
    ROW(lineEdit8, "QLineEdit", "groupBox13", "", "", "", false),
    ROW(proxy_portLabel, "QLabel", "groupBox13", "Port:", "", "", true),
    ROW(textLabel3, "QLabel", "groupBox13", "Port:", "", "", false),
    ROW(http_proxy_port, "QLineEdit", "groupBox13", "", "", "", true),
    ROW(lineEdit9, "QLineEdit", "groupBox13", "", "", "", false),
    ROW(groupBox16, "QGroupBox", "TabPage_3", "Timeout", "", "", true),
    ROW(textLabel1_2, "QLabel", "groupBox16", "Network Timeout:", "", "", true),
    ROW(networkTimeoutSlider, "QSlider", "groupBox16", "", "", "", true),
    ROW(networkTimeoutLabel, "QLabel", "groupBox16", "", "", "", true),
    ROW(buttonNetTimeoutDefault, "QPushButton", "groupBox16", "Default", "",
        "Restore default network timeout value", true),
    // Redirector
    ROW(buttonGroup7, "QGroupBox", "TabPage_4", "Active Protocols", "", "", true),
    ROW(activeProtocols, "QTreeWidget", "buttonGroup7", "Active|Protocol|Port", "",
        "Protocols that are secured by Quorlix", true),
    ROW(buttonAddProtocol, "QPushButton", "buttonGroup7", "A&dd", "Alt+D", "Add new protocol", true),
    ROW(buttonDeleteProtocol, "QPushButton", "buttonGroup7", "De&lete", "Alt+L", "Delete selected protocol", true),
    ROW(buttonEditProtocol, "QPushButton", "buttonGroup7", "&Edit", "Alt+E", "Edit selected protocol", true),
    // Appearance
    ROW(groupBox18, "QGroupBox", "TabPage_5", "Appearance", "", "", true),
    ROW(display_status_popups_checkbox, "QCheckBox", "groupBox18", "Display Status Pop-ups", "", "", true),
    ROW(tray_icon_animation_checkbox, "QCheckBox", "groupBox18", "Animate Tray Icon", "", "", true),
    ROW(groupBox19, "QGroupBox", "TabPage_5", "Behavior", "", "", false),
    ROW(behaviourWindow, "QTreeWidget", "groupBox19", "Options", "", "", false),
};
#undef ROW

TEST(MainDialogAdvancedTest, EveryWidgetHasItsClassPlaceTextsAndState)
{
    MainDialogAdvanced w;
    for (const auto &row : kWidgets) {
        SCOPED_TRACE(row.name);
        auto *found = w.findChild<QWidget *>(QString::fromLatin1(row.name));
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(row.member(w), found);
        EXPECT_STREQ(found->metaObject()->className(), row.className);
        EXPECT_EQ(boxOf(found), row.box);
        EXPECT_TRUE(inLayout(found->parentWidget()->layout(), found));
        EXPECT_EQ(visibleText(found), row.text);
        EXPECT_EQ(accelOf(found), row.accel);
        EXPECT_EQ(found->toolTip().toStdString(), row.toolTip);
        EXPECT_EQ(found->isEnabled(), row.enabled);
        if (auto *check = qobject_cast<QCheckBox *>(found)) {
            EXPECT_FALSE(check->isChecked());
            EXPECT_FALSE(check->isTristate());
        }
        if (auto *combo = qobject_cast<QComboBox *>(found)) {
            EXPECT_FALSE(combo->isEditable());
            EXPECT_EQ(combo->currentIndex(), 0);
        }
        if (auto *edit = qobject_cast<QLineEdit *>(found)) {
            EXPECT_TRUE(edit->text().isEmpty());
        }
        if (auto *view = qobject_cast<QTreeWidget *>(found)) {
            EXPECT_EQ(view->topLevelItemCount(), 0);
            EXPECT_EQ(view->header()->sectionResizeMode(0), QHeaderView::Stretch);
        }
    }
    EXPECT_EQ(w.addresses->count(), 0);
}

TEST(MainDialogAdvancedTest, TabPagesInOrderWithTheirLabels)
{
    MainDialogAdvanced w;
    const QWidget *pages[] = {w.tab, w.TabPage, w.TabPage_2, w.TabPage_3, w.TabPage_4, w.TabPage_5};
    const char *names[] = {"tab", "TabPage", "TabPage_2", "TabPage_3", "TabPage_4", "TabPage_5"};
    const char *labels[] = {"Main", "Mail", "System", "Network", "Redirector", "Appearance"};
    ASSERT_EQ(w.generalTab->count(), 6);
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(w.generalTab->widget(i), pages[i]);
        EXPECT_EQ(pages[i]->objectName(), names[i]);
        EXPECT_EQ(w.generalTab->tabText(i), labels[i]);
    }
    ASSERT_EQ(w.accountTab->count(), 1);
    EXPECT_EQ(w.accountTab->widget(0), w.tab_2);
    EXPECT_EQ(w.tab_2->objectName(), "tab_2");
    EXPECT_EQ(w.accountTab->tabText(0), "Email");
    EXPECT_EQ(w.accountTab->tabPosition(), QTabWidget::North);
    EXPECT_GE(w.generalTab->minimumSizeHint().height(), 460);
    EXPECT_EQ(w.generalTab->maximumHeight(), 500);
}

TEST(MainDialogAdvancedTest, WindowFrameNameCaptionAndLayouts)
{
    MainDialogAdvanced unnamed;
    EXPECT_EQ(unnamed.objectName(), "MainDialogAdvanced");
    EXPECT_EQ(unnamed.windowTitle(), "Quorlix Options (Expert Mode)");
    ASSERT_NE(unnamed.centralWidget(), nullptr);
    EXPECT_EQ(unnamed.centralWidget()->objectName(), "qt_central_widget");

    int checked = 0;
    EXPECT_EQ(layoutFaults(&unnamed, &checked), QStringList());
    EXPECT_GE(checked, 50);

    MainDialogAdvanced named(nullptr, "expertWindow");
    EXPECT_EQ(named.objectName(), "expertWindow");
}

TEST(MainDialogAdvancedTest, WindowIsResizableFromItsLayoutsMinimum)
{
    MainDialogAdvanced w;
    expectResizableFromItsLayouts(w);
}

TEST(MainDialogAdvancedTest, SlidersStartAtTheirDesignedPositions)
{
    MainDialogAdvanced w;
    EXPECT_EQ(w.cacheTimeoutSlider->orientation(), Qt::Horizontal);
    EXPECT_EQ(w.cacheTimeoutSlider->minimum(), 9);
    EXPECT_EQ(w.cacheTimeoutSlider->maximum(), 41);
    EXPECT_EQ(w.cacheTimeoutSlider->value(), 33);
    EXPECT_EQ(w.cacheTimeoutSlider->singleStep(), 1);
    EXPECT_EQ(w.cacheTimeoutSlider->pageStep(), 10);
    EXPECT_EQ(w.cacheTimeoutSlider->tickPosition(), QSlider::NoTicks);
    EXPECT_EQ(w.networkTimeoutSlider->orientation(), Qt::Horizontal);
    EXPECT_EQ(w.networkTimeoutSlider->minimum(), 3);
    EXPECT_EQ(w.networkTimeoutSlider->maximum(), 25);
    EXPECT_EQ(w.networkTimeoutSlider->value(), 3);
    // Positions outside the range are clamped, which the controller relies on.
    w.cacheTimeoutSlider->setValue(100);
    EXPECT_EQ(w.cacheTimeoutSlider->value(), 41);
    w.networkTimeoutSlider->setValue(1);
    EXPECT_EQ(w.networkTimeoutSlider->value(), 3);
}

// The check boxes of a group box are set independently of each other.
TEST(MainDialogAdvancedTest, ButtonGroupsAreNotExclusive)
{
    MainDialogAdvanced w;
    EXPECT_FALSE(w.ReportsButtons->exclusive());
    EXPECT_FALSE(w.buttonGroup15Buttons->exclusive());
    EXPECT_FALSE(w.buttonGroup7Buttons->exclusive());
    w.outgoing_report_Checkbox->setChecked(true);
    w.incoming_report_Checkbox->setChecked(true);
    w.detailedReport->click();
    EXPECT_TRUE(w.outgoing_report_Checkbox->isChecked());
    EXPECT_TRUE(w.incoming_report_Checkbox->isChecked());
    EXPECT_TRUE(w.detailedReport->isChecked());
}

TEST(MainDialogAdvancedTest, WidgetsAreArrangedAsDesigned)
{
    MainDialogAdvanced w;
    w.show();
    auto pos = [&](QWidget *x) { return posIn(x, &w); };
    struct Relation {
        QWidget *page;
        QWidget *first;
        QWidget *second;
        bool leftOf; // otherwise above
    };
    const Relation relations[] = {
        {w.tab, w.groupBox66, w.paramBox, true},
        {w.tab, w.addresses, w.buttonAddAddress, false},
        {w.tab, w.buttonAddAddress, w.buttonImport, false},
        {w.tab, w.buttonImport, w.buttonInfo, false},
        {w.tab, w.buttonAddAddress, w.buttonRemoveAddress, true},
        {w.tab, w.buttonExport, w.buttonRenew, false},
        {w.tab, w.accountTab, w.buttonSetAsPrimary, false},
        {w.tab, w.encryptionStrategy, w.signingStrategy, false},
        {w.tab, w.accountLabel, w.primaryLabel, false},
        {w.tab, w.primaryLabel, w.buttonDefaults, false},
        {w.tab, w.groupBox66, w.buttonLoginSettings, false},
        {w.tab, w.buttonLoginSettings, w.buttonRecipientStrategy, true},
        {w.TabPage, w.groupBox36, w.Reports, false},
        {w.TabPage, w.outgoing_report_Checkbox, w.outgoing_report_state, true},
        {w.TabPage, w.outgoing_report_Checkbox, w.incoming_report_Checkbox, false},
        {w.TabPage, w.incoming_report_Checkbox, w.detailedReport, false},
        {w.TabPage, w.detailedReport, w.buttonDefault_report, true},
        {w.TabPage, w.Reports, w.groupBox11, false},
        {w.TabPage, w.incoming_report_Capability_Combo, w.outgoing_report_Capability, true},
        {w.TabPage, w.groupBox11, w.groupBox38, false},
        {w.TabPage, w.groupBox38, w.groupBox29, false},
        {w.TabPage, w.textLabel1, w.imap_upload_Combo, true},
        {w.TabPage_2, w.textLabel8, w.privateKeyringFile, true},
        {w.TabPage_2, w.privateKeyringFile, w.buttonChangePriv, true},
        {w.TabPage_2, w.buttonChangePriv, w.deleteRevoked, false},
        {w.TabPage_2, w.groupBox55, w.groupBox12, false},
        {w.TabPage_2, w.groupBox12, w.buttonGroup15, false},
        {w.TabPage_2, w.textLabel10, w.chaincheck_Checkbox, false},
        {w.TabPage_2, w.textLabel10, w.FPListChecking, true},
        {w.TabPage_2, w.FPListChecking, w.chaindepth_Combo, false},
        {w.TabPage_2, w.buttonGroup15, w.groupBox31, false},
        {w.TabPage_2, w.cacheTimeoutSlider, w.cacheTimeoutLabel, true},
        {w.TabPage_2, w.cacheTimeoutLabel, w.buttonCacheDefault, true},
        {w.TabPage_2, w.groupBox31, w.groupBox14, false},
        {w.TabPage_2, w.sup_Combo, w.manualUpdate, true},
        {w.TabPage_3, w.keyServerContainer, w.buttonAddProxy, true},
        {w.TabPage_3, w.buttonAddProxy, w.buttonDeleteProxy, false},
        {w.TabPage_3, w.buttonDeleteProxy, w.buttonEditProxy, false},
        {w.TabPage_3, w.proxy_pacLabel, w.http_pac_url_Text, false},
        {w.TabPage_3, w.http_pac_url_Text, w.http_proxy_ip, false},
        {w.TabPage_3, w.proxy_hostLabel, w.http_proxy_ip, true},
        {w.TabPage_3, w.http_proxy_ip, w.lineEdit8, false},
        {w.TabPage_3, w.http_proxy_ip, w.proxy_portLabel, true},
        {w.TabPage_3, w.proxy_portLabel, w.http_proxy_port, true},
        {w.TabPage_3, w.http_proxy_port, w.lineEdit9, false},
        {w.TabPage_3, w.groupBox13, w.groupBox16, false},
        {w.TabPage_3, w.networkTimeoutSlider, w.networkTimeoutLabel, true},
        {w.TabPage_4, w.activeProtocols, w.buttonAddProtocol, true},
        {w.TabPage_4, w.buttonDeleteProtocol, w.buttonEditProtocol, false},
        {w.TabPage_5, w.display_status_popups_checkbox, w.tray_icon_animation_checkbox, false},
        {w.tab, w.generalTab, w.buttonOk, false},
        {w.tab, w.buttonHelp, w.buttonOk, true},
        {w.tab, w.buttonCancel, w.buttonApply, true},
    };
    for (const auto &r : relations) {
        SCOPED_TRACE((r.first->objectName() + (r.leftOf ? " left of " : " above ") +
                      r.second->objectName()).toStdString());
        w.generalTab->setCurrentWidget(r.page);
        QApplication::processEvents();
        if (r.leftOf)
            EXPECT_LT(pos(r.first).x() + r.first->width(), pos(r.second).x() + 1);
        else
            EXPECT_LT(pos(r.first).y() + r.first->height(), pos(r.second).y() + 1);
    }
}

// A language change retitles every combo's items and keeps the item chosen
// in each, the column labels, and the texts the controller shows beside the
// sliders.
TEST(MainDialogAdvancedTest, LanguageChangeKeepsEveryComboChoiceAndColumnLabels)
{
    ExpertWindow w;
    const QList<QComboBox *> combos = w.findChildren<QComboBox *>();
    ASSERT_EQ(combos.size(), 10);
    for (QComboBox *combo : combos)
        combo->setCurrentIndex(combo->count() - 1);
    w.cacheTimeoutLabel->setText("48 hours");
    w.networkTimeoutLabel->setText("60 seconds");
    w.languageChange();
    for (QComboBox *combo : combos) {
        SCOPED_TRACE(combo->objectName().toStdString());
        EXPECT_EQ(combo->currentIndex(), combo->count() - 1);
    }
    EXPECT_EQ(w.incoming_report_state->count(), 4);
    EXPECT_EQ(visibleText(w.keyServerContainer), "Host|Port");
    EXPECT_EQ(visibleText(w.activeProtocols), "Active|Protocol|Port");
    EXPECT_EQ(visibleText(w.behaviourWindow), "Options");
    EXPECT_EQ(w.cacheTimeoutLabel->text(), "48 hours");
    EXPECT_EQ(w.networkTimeoutLabel->text(), "60 seconds");

    w.sup_Combo->setCurrentIndex(1);
    QEvent languageChanged(QEvent::LanguageChange);
    QApplication::sendEvent(&w, &languageChanged);
    EXPECT_EQ(w.sup_Combo->currentIndex(), 1);
    EXPECT_EQ(w.sup_Combo->count(), 3);
}

TEST(MainDialogAdvancedTest, MenusHoldTheirActions)
{
    MainDialogAdvanced w;
    EXPECT_EQ(w.menuBar(), w.menubar);
    const QList<QAction *> bar = w.menubar->actions();
    ASSERT_EQ(bar.size(), 4);
    EXPECT_EQ(bar[0], w.modeMenu->menuAction());
    EXPECT_EQ(bar[1], w.viewMenu->menuAction());
    EXPECT_TRUE(bar[2]->isSeparator());
    EXPECT_EQ(bar[3], w.helpMenu->menuAction());
    EXPECT_EQ(w.modeMenu->title(), "&Mode");
    EXPECT_EQ(w.viewMenu->title(), "&View");
    EXPECT_EQ(w.helpMenu->title(), "&Help");
    EXPECT_EQ(w.modeMenu->actions(), (QList<QAction *>{w.switchToSimpleModeAction, w.expertModeAction}));
    EXPECT_EQ(w.viewMenu->actions(), (QList<QAction *>{w.viewDisplay_revoked_AddressesAction}));
    EXPECT_EQ(w.helpMenu->actions(), (QList<QAction *>{w.helpHelpAction, w.helpAboutAction}));

    struct ActionRow {
        QAction *action;
        const char *name, *text, *toolTip;
        bool checkable, checked, enabled;
    };
    const ActionRow rows[] = {
        {w.switchToSimpleModeAction, "switchToSimpleModeAction", "&Simple Mode",
         "Switch to simple mode GUI", false, false, true},
        {w.expertModeAction, "expertModeAction", "Expert Mode", "Switch to expert mode GUI", true, true, false},
        {w.viewDisplay_revoked_AddressesAction, "viewDisplay_revoked_AddressesAction",
         "Display expired/deactivated accounts", "Display revoked/expired addresses in the account field?",
         true, false, true},
        {w.helpHelpAction, "helpHelpAction", "Help", "Display help browser", false, false, true},
        {w.helpAboutAction, "helpAboutAction", "&About", "Display info on Quorlix Mail", false, false, true},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(w.findChild<QAction *>(QString::fromLatin1(row.name)), row.action);
        EXPECT_EQ(row.action->text(), row.text);
        EXPECT_EQ(row.action->toolTip(), row.toolTip);
        EXPECT_EQ(row.action->isCheckable(), row.checkable);
        EXPECT_EQ(row.action->isChecked(), row.checked);
        EXPECT_EQ(row.action->isEnabled(), row.enabled);
        EXPECT_TRUE(row.action->shortcut().isEmpty());
    }
}

TEST(MainDialogAdvancedTest, ViewActionTogglesAndModeEntryCannotBeChosen)
{
    MainDialogAdvanced w;
    w.viewDisplay_revoked_AddressesAction->trigger();
    EXPECT_TRUE(w.viewDisplay_revoked_AddressesAction->isChecked());
    w.viewDisplay_revoked_AddressesAction->trigger();
    EXPECT_FALSE(w.viewDisplay_revoked_AddressesAction->isChecked());

    int fired = 0;
    QObject::connect(w.expertModeAction, &QAction::triggered, [&] { ++fired; });
    w.expertModeAction->trigger();
    EXPECT_EQ(fired, 0);
    EXPECT_TRUE(w.expertModeAction->isChecked());
}

// Tab from the page tabs: the shown page top to bottom, a row left to right
// (the disabled chain depth skipped), the button row (Apply is disabled
// until something changes) and back to the page tabs.
TEST(MainDialogAdvancedTest, TabGoesDownThePageThroughTheButtonsAndBackToThePageTabs)
{
    MainDialogAdvanced w;
    w.generalTab->setCurrentWidget(w.TabPage_2);
    w.show();
    w.activateWindow();
    QApplication::setActiveWindow(&w);
    QApplication::processEvents();
    QWidget *const tabBar = w.generalTab->findChild<QTabBar *>();
    tabBar->setFocus(Qt::TabFocusReason);
    ASSERT_EQ(QApplication::focusWidget(), tabBar);
    const QList<QWidget *> expected = {
        w.deleteRevoked, w.renewmode_Combo, w.FPListChecking, w.chaincheck_Checkbox,
        w.cacheTimeoutSlider, w.buttonCacheDefault, w.sup_Checkbox, w.sup_Combo, w.manualUpdate,
        w.buttonHelp, w.buttonOk, w.buttonCancel, tabBar,
    };
    for (QWidget *next : expected) {
        QKeyEvent tab(QEvent::KeyPress, Qt::Key_Tab, Qt::NoModifier);
        QApplication::sendEvent(QApplication::focusWidget(), &tab);
        EXPECT_EQ(QApplication::focusWidget(), next)
            << QApplication::focusWidget()->objectName().toStdString() << " instead of "
            << next->objectName().toStdString();
    }
}

TEST(MainDialogAdvancedTest, TabMovesFromProxyHostToPortToConfigurationUrl)
{
    MainDialogAdvanced w;
    w.generalTab->setCurrentWidget(w.TabPage_3);
    w.show();
    w.activateWindow();
    QApplication::setActiveWindow(&w);
    w.http_proxy_ip->setFocus();
    ASSERT_EQ(QApplication::focusWidget(), w.http_proxy_ip);
    for (QWidget *expected : {static_cast<QWidget *>(w.http_proxy_port),
                              static_cast<QWidget *>(w.http_pac_url_Text)}) {
        QKeyEvent tab(QEvent::KeyPress, Qt::Key_Tab, Qt::NoModifier);
        QApplication::sendEvent(QApplication::focusWidget(), &tab);
        EXPECT_EQ(QApplication::focusWidget(), expected);
    }
}

TEST(MainDialogAdvancedTest, IconIsAnOrangeRingOnATransparentGround)
{
    MainDialogAdvanced w;
    const QImage logo = w.logoPixmap.toImage().convertToFormat(QImage::Format_ARGB32);
    ASSERT_EQ(logo.size(), QSize(16, 16));
    EXPECT_EQ(qAlpha(logo.pixel(0, 0)), 0);
    EXPECT_EQ(qAlpha(logo.pixel(8, 8)), 0);
    const QRgb ring = logo.pixel(1, 8);
    EXPECT_EQ(qAlpha(ring), 255);
    EXPECT_GT(qRed(ring), qGreen(ring));
    EXPECT_GT(qGreen(ring), qBlue(ring));
    EXPECT_FALSE(w.windowIcon().isNull());
}

TEST(MainDialogAdvancedTest, ButtonsAreNotConnected)
{
    MainDialogAdvanced w;
    w.show();
    // The behaviour list, which nothing fills, is not shown.
    EXPECT_TRUE(w.groupBox19->isHidden());
    w.buttonOk->click();
    w.buttonCancel->click();
    EXPECT_TRUE(w.isVisible());
}

} // namespace
