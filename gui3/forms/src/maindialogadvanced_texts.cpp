// The expert-mode main window's texts: its title, the frame's and the
// account panel's, and each tab page's, set again whenever the language
// changes.
#include <guiforms/maindialogadvanced.h>

#include <QAction>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QTabBar>
#include <QTabWidget>
#include <QTreeWidget>

#include "mainwindowparts.h"

using namespace formparts;

// Resets every text the expert window shows. The title comes first, then the shared frame and
// account panel, then each page, and the window's own menu items last.
void MainDialogAdvanced::languageChange()
{
    setWindowTitle(tr("Quorlix Options (Expert Mode)"));
    // The class name is the translation context, so the frame's and menu bar's strings are looked
    // up under the same context as this file's tr(). The simple window passes its own name, so the
    // same English text can be translated differently there. translateFrame also retitles the Mode
    // and Help menus, so the menu bar must already exist.
    translateFrame(staticMetaObject.className());
    // The panel gets the same context. The page methods below run after it, so where a page sets a
    // property the panel also set, such as a tooltip, the page's text is the one that stays.
    translatePanel(staticMetaObject.className());
    translateMainPage();
    translateMailPage();
    translateSystemPage();
    translateNetworkPage();
    translateRedirectorPage();
    translateAppearancePage();
    translateMenus();
}

void MainDialogAdvanced::translateMainPage()
{
    // Each tab is found by its page widget rather than a fixed index, so the text stays with its
    // page if tabs are reordered. A page that is not in generalTab gives index -1, and QTabWidget
    // then ignores the call.
    generalTab->setTabText(generalTab->indexOf(tab), tr("Main"));
    groupBox66->setTitle(tr("Quorlix Accounts"));
    addresses->setToolTip(tr("All accounts"));
    // The letter after & and the key in the second string go together (f here, Alt+F). A
    // translation that moves the mnemonic should change both strings.
    setButtonText(buttonInfo, tr("In&fo"), tr("Alt+F"));
    buttonRemoveAddress->setToolTip(tr("Disable or locally delete the data for the selected account"));
    setButtonText(buttonRenew, tr("Re&new"), tr("Alt+N"));
    buttonRenew->setToolTip(tr("Renew the data for the selected account"));
    // The account sub-tab is looked up the same way, but in accountTab, not generalTab.
    accountTab->setTabText(accountTab->indexOf(tab_2), tr("Email"));
    groupBox24->setTitle(tr("Security Strategy"));
    buttonSetAsPrimary->setText(tr("Set as primary"));
    buttonSetAsPrimary->setToolTip(tr("Set the selected account as primary account"));
}

void MainDialogAdvanced::translateMailPage()
{
    generalTab->setTabText(generalTab->indexOf(TabPage), tr("Mail"));
    groupBox36->setTitle(tr("Signatures"));
    stripSignaturesFromIncoming->setText(tr("Hide Sender's Signatures"));
    stripSignaturesFromIncoming->setToolTip(tr("Hide Quorlix digital signatures of incoming emails"));
    removeOldSignatures->setText(tr("Remove old Signatures"));
    removeOldSignatures->setToolTip(tr("remove old signatures in outgoing email replies and forwards"));
    Reports->setTitle(tr("Security Reports"));
    outgoing_report_Checkbox->setText(tr("Mark outgoing Emails:"));
    outgoing_report_Checkbox->setToolTip(
        tr("Indicate security level of outgoing emails in their subject line"));
    // Items are passed in a fixed order, so their positions do not change with the language: here
    // the long subject mark comes first and the short one second.
    setComboItems(outgoing_report_state, {tr("Subject (long)"), tr("Subject (short)")});
    // The combo has no label text of its own on this page, so the accessible name gives screen
    // readers one.
    outgoing_report_state->setAccessibleName(tr("Mark of outgoing emails"));
    incoming_report_Checkbox->setText(tr("Mark incoming Emails:"));
    incoming_report_Checkbox->setToolTip(tr("Indicate security level of incoming emails"));
    // Incoming mail has four choices against two for outgoing, because incoming marks can also go
    // in the From field.
    setComboItems(incoming_report_state, {tr("Subject (long)"), tr("Subject (short)"),
                                          tr("From (long)"), tr("From (short)")});
    incoming_report_state->setAccessibleName(tr("Mark of incoming emails"));
    detailedReport->setText(tr("Add detailed Report to incoming Emails"));
    detailedReport->setToolTip(tr("Append detailed security report to incoming emails"));
    buttonDefault_report->setText(tr("Default"));
    buttonDefault_report->setToolTip(tr("Restore default security reports settings"));
    // The [q] in the title is the same mark the check box's tooltip describes, so a translation
    // should keep the two in step.
    groupBox11->setTitle(tr("[q] Capability Reports"));
    incoming_report_Capability_checkbox->setText(tr("Mark incoming Emails:"));
    incoming_report_Capability_checkbox->setToolTip(
        tr("Mark other Quorlix users with a [q] next to their email address"));
    setComboItems(incoming_report_Capability_Combo, {tr("Always"), tr("Normal")});
    incoming_report_Capability_Combo->setAccessibleName(tr("When to mark Quorlix users"));
    outgoing_report_Capability->setText(tr("Mark outgoing Emails"));
    outgoing_report_Capability->setToolTip(
        tr("Signal to outgoing email recipients you are a Quorlix Mail user"));
    groupBox38->setTitle(tr("Logging"));
    logSignatures->setText(tr("Log Signatures and Security Reports"));
    logSignatures->setToolTip(tr("Archive all signatures and security reports in a monthly log file"));
    groupBox29->setTitle(tr("IMAP"));
    textLabel1->setText(tr("Upload to Server:"));
    textLabel1->setToolTip(tr("Store emails on IMAP server encrypted or plain text"));
    setComboItems(imap_upload_Combo, {tr("Encrypted"), tr("Plain")});
}

void MainDialogAdvanced::translateSystemPage()
{
    generalTab->setTabText(generalTab->indexOf(TabPage_2), tr("System"));
    groupBox55->setTitle(tr("Databases"));
    textLabel8->setText(tr("Private Keys:"));
    textLabel8->setToolTip(tr("The place where your private keys are stored"));
    buttonChangePriv->setText(tr("Change"));
    deleteRevoked->setText(tr("Delete old Account Data"));
    deleteRevoked->setToolTip(tr("Please see help file before using this option!"));
    groupBox12->setTitle(tr("Certificate Renewal"));
    textLabel2_3->setText(tr("Certificate Renewal Mode:"));
    textLabel2_3->setToolTip(tr("Set the renewal mode of Quorlix account data"));
    setComboItems(renewmode_Combo, {tr("Interactive"), tr("Automatic")});
    buttonGroup15->setTitle(tr("Certificate Verification"));
    textLabel10->setText(tr("Fingerprint List Checking:"));
    textLabel10->setToolTip(tr("Choose fingerprint list checking level"));
    chaincheck_Checkbox->setText(tr("Certificate Chain Check:"));
    chaincheck_Checkbox->setToolTip(tr("Check related older certificates"));
    setComboItems(FPListChecking, {tr("Full"), tr("On demand"), tr("Minimal")});
    FPListChecking->setToolTip(tr("Set fingerprint list check level"));
    setComboItems(chaindepth_Combo, {tr("Full chain"), tr("Predecessor")});
    chaindepth_Combo->setAccessibleName(tr("Certificate chain depth"));
    groupBox31->setTitle(tr("Certificate Cache"));
    textLabel2->setText(tr("Cache Timeout:"));
    textLabel2->setToolTip(tr("Define how long to remember email contacts' Quorlix information"));
    buttonCacheDefault->setText(tr("Default"));
    buttonCacheDefault->setToolTip(tr("Restore default cache timeout value"));
    groupBox14->setTitle(tr("Software Update"));
    sup_Checkbox->setText(tr("Check for Update:"));
    sup_Checkbox->setToolTip(tr("Keep Quorlix Mail up to date"));
    setComboItems(sup_Combo, {tr("Notify"), tr("Interactive"), tr("Automatic")});
    sup_Combo->setAccessibleName(tr("Update mode"));
    manualUpdate->setText(tr("Update now"));
    manualUpdate->setToolTip(tr("Manually update Quorlix Mail"));
}

void MainDialogAdvanced::translateNetworkPage()
{
    generalTab->setTabText(generalTab->indexOf(TabPage_3), tr("Network"));
    groupBox67->setTitle(tr("Quorlix Server"));
    // Header captions go by column index, 0 for the host and 1 for the port, so they must follow
    // the column order of the server entries.
    keyServerContainer->headerItem()->setText(0, tr("Host"));
    keyServerContainer->headerItem()->setText(1, tr("Port"));
    keyServerContainer->setToolTip(tr("Quorlix Proxies"));
    setButtonText(buttonAddProxy, tr("A&dd"), tr("Alt+D"));
    buttonAddProxy->setToolTip(tr("Add new server"));
    setButtonText(buttonDeleteProxy, tr("De&lete"), tr("Alt+L"));
    buttonDeleteProxy->setToolTip(tr("Delete selected server"));
    setButtonText(buttonEditProxy, tr("&Edit"), tr("Alt+E"));
    buttonEditProxy->setToolTip(tr("Edit selected server"));
    groupBox13->setTitle(tr("Proxy Server"));
    proxy_pacLabel->setText(tr("Automatic Proxy Configuration URL:"));
    proxy_hostLabel->setText(tr("HTTP Proxy:"));
    textLabel2_2->setText(tr("SOCKS Proxy:"));
    // Both port labels carry the same source text in one context, so they form a single
    // translation entry and always get the same word.
    proxy_portLabel->setText(tr("Port:"));
    textLabel3->setText(tr("Port:"));
    groupBox16->setTitle(tr("Timeout"));
    textLabel1_2->setText(tr("Network Timeout:"));
    buttonNetTimeoutDefault->setText(tr("Default"));
    buttonNetTimeoutDefault->setToolTip(tr("Restore default network timeout value"));
}

void MainDialogAdvanced::translateRedirectorPage()
{
    generalTab->setTabText(generalTab->indexOf(TabPage_4), tr("Redirector"));
    buttonGroup7->setTitle(tr("Active Protocols"));
    // Three columns: 0 holds the active flag, 1 the protocol name and 2 the port.
    activeProtocols->headerItem()->setText(0, tr("Active"));
    activeProtocols->headerItem()->setText(1, tr("Protocol"));
    activeProtocols->headerItem()->setText(2, tr("Port"));
    activeProtocols->setToolTip(tr("Protocols that are secured by Quorlix"));
    setButtonText(buttonAddProtocol, tr("A&dd"), tr("Alt+D"));
    buttonAddProtocol->setToolTip(tr("Add new protocol"));
    setButtonText(buttonDeleteProtocol, tr("De&lete"), tr("Alt+L"));
    buttonDeleteProtocol->setToolTip(tr("Delete selected protocol"));
    setButtonText(buttonEditProtocol, tr("&Edit"), tr("Alt+E"));
    buttonEditProtocol->setToolTip(tr("Edit selected protocol"));
}

void MainDialogAdvanced::translateAppearancePage()
{
    // The page and its first group share the title Appearance, which, like the two Port labels, is
    // one translation entry.
    generalTab->setTabText(generalTab->indexOf(TabPage_5), tr("Appearance"));
    groupBox18->setTitle(tr("Appearance"));
    groupBox19->setTitle(tr("Behavior"));
    behaviourWindow->headerItem()->setText(0, tr("Options"));
}

void MainDialogAdvanced::translateMenus()
{
    // Only the expert-mode action is set here. The Mode menu's title, its simple-mode entry and
    // the Help menu get their texts from translateFrame.
    setActionTexts(expertModeAction, tr("Expert Mode"), tr("Switch to expert mode GUI"));
    setActionTexts(viewDisplay_revoked_AddressesAction, tr("Display expired/deactivated accounts"),
                   tr("Display revoked/expired addresses in the account field?"));
    // The & gives the View menu its V mnemonic in the menu bar.
    viewMenu->setTitle(tr("&View"));
}
