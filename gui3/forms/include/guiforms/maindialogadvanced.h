// The expert-mode main window of the configuration program: a tab widget of
// six pages with the engine settings offered in expert mode ("Main", "Mail",
// "System", "Network", "Redirector", "Appearance") above a row of
// Help/OK/Cancel/Apply buttons, with the "&Mode", "&View" and "&Help" menus.
//
// A plain view: the constructor builds the widgets and languageChange() sets
// their texts. The account widgets of page "Main" are its AccountPanel's,
// the button row, menus and appearance boxes its MainWindowFrame's. The
// controllers fill and read the widgets through the public members (each
// named like its object name) and make every connection.
#ifndef GUIFORMS_MAINDIALOGADVANCED_H
#define GUIFORMS_MAINDIALOGADVANCED_H

#include <guiforms/accountpanel.h>
#include <guiforms/mainwindowframe.h>

#include <QMainWindow>

class QAction;
class QButtonGroup;
class QCheckBox;
class QComboBox;
class QEvent;
class QGridLayout;
class QGroupBox;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QMenu;
class QPushButton;
class QSlider;
class QSpacerItem;
class QTabWidget;
class QTreeWidget;
class QVBoxLayout;

class MainDialogAdvanced : public QMainWindow, public AccountPanel, public MainWindowFrame
{
    Q_OBJECT

public:
    // Builds the frame around the six pages and sets the texts; with a null
    // name the window is "MainDialogAdvanced". All widgets, layouts, actions
    // and menus are children of the window.
    explicit MainDialogAdvanced(QWidget *parent = nullptr, const char *name = nullptr,
                                Qt::WindowFlags fl = Qt::Window);
    ~MainDialogAdvanced() override;

    QTabWidget *generalTab;

    // Page "Main": the panel's list in groupBox66 with the Info and Renew
    // buttons, its paramBox with an account tab whose page holds the
    // strategy box groupBox24 and the labels, and the primary button.
    QWidget *tab;
    QGroupBox *groupBox66;
    QPushButton *buttonInfo;
    QPushButton *buttonRenew;
    QTabWidget *accountTab;
    QWidget *tab_2;
    QGroupBox *groupBox24;
    QPushButton *buttonSetAsPrimary;

    // Page "Mail". `Reports` is the button group's box; its push button is
    // also in ReportsButtons, which is not exclusive (its check boxes are
    // not, so that Tab stops at each of them).
    QWidget *TabPage;
    QGroupBox *groupBox36;
    QCheckBox *stripSignaturesFromIncoming;
    QCheckBox *removeOldSignatures;
    QGroupBox *Reports;
    QButtonGroup *ReportsButtons;
    QCheckBox *outgoing_report_Checkbox;
    QComboBox *outgoing_report_state;
    QCheckBox *incoming_report_Checkbox;
    QComboBox *incoming_report_state;
    QCheckBox *detailedReport;
    QPushButton *buttonDefault_report;
    QGroupBox *groupBox11;
    QCheckBox *incoming_report_Capability_checkbox;
    QComboBox *incoming_report_Capability_Combo;
    QCheckBox *outgoing_report_Capability;
    QGroupBox *groupBox38;
    QCheckBox *logSignatures;
    QGroupBox *groupBox29;
    QLabel *textLabel1;
    QComboBox *imap_upload_Combo;

    // Page "System".
    QWidget *TabPage_2;
    QGroupBox *groupBox55;
    QLabel *textLabel8;
    QLineEdit *privateKeyringFile;
    QPushButton *buttonChangePriv;
    QPushButton *deleteRevoked;
    QGroupBox *groupBox12;
    QLabel *textLabel2_3;
    QComboBox *renewmode_Combo;
    QGroupBox *buttonGroup15;
    QButtonGroup *buttonGroup15Buttons;
    QLabel *textLabel10;
    QCheckBox *chaincheck_Checkbox;
    QComboBox *FPListChecking;
    QComboBox *chaindepth_Combo;
    QGroupBox *groupBox31;
    QLabel *textLabel2;
    QSlider *cacheTimeoutSlider;
    QLabel *cacheTimeoutLabel;
    QPushButton *buttonCacheDefault;
    QGroupBox *groupBox14;
    QCheckBox *sup_Checkbox;
    QComboBox *sup_Combo;
    QPushButton *manualUpdate;

    // Page "Network". The upper line of the proxy fields is the HTTP
    // proxy, the lower (disabled) line the SOCKS proxy.
    QWidget *TabPage_3;
    QGroupBox *groupBox67;
    QTreeWidget *keyServerContainer;
    QPushButton *buttonAddProxy;
    QPushButton *buttonDeleteProxy;
    QPushButton *buttonEditProxy;
    QGroupBox *groupBox13;
    QLabel *proxy_pacLabel;
    QLineEdit *http_pac_url_Text;
    QLabel *proxy_hostLabel;
    QLabel *textLabel2_2;
    QLineEdit *http_proxy_ip;
    QLineEdit *lineEdit8;
    QLabel *proxy_portLabel;
    QLabel *textLabel3;
    QLineEdit *http_proxy_port;
    QLineEdit *lineEdit9;
    QGroupBox *groupBox16;
    QLabel *textLabel1_2;
    QSlider *networkTimeoutSlider;
    QLabel *networkTimeoutLabel;
    QPushButton *buttonNetTimeoutDefault;

    // Page "Redirector".
    QWidget *TabPage_4;
    QGroupBox *buttonGroup7;
    QButtonGroup *buttonGroup7Buttons;
    QTreeWidget *activeProtocols;
    QPushButton *buttonAddProtocol;
    QPushButton *buttonDeleteProtocol;
    QPushButton *buttonEditProtocol;

    // Page "Appearance".
    QWidget *TabPage_5;
    QGroupBox *groupBox18;
    QGroupBox *groupBox19;
    QTreeWidget *behaviourWindow;

    // The menus and actions besides the frame's: the expert-mode entry of
    // the "&Mode" menu and the "&View" menu.
    QMenu *viewMenu;
    QAction *expertModeAction;
    QAction *viewDisplay_revoked_AddressesAction;

    // Layouts and spacers; nothing outside the form uses them.
    QVBoxLayout *MainDialogAdvancedLayout;
    QVBoxLayout *tabLayout;
    QHBoxLayout *accountsRowLayout;
    QVBoxLayout *groupBox66Layout;
    QVBoxLayout *paramBoxLayout;
    QHBoxLayout *primaryRowLayout;
    QSpacerItem *primaryLeftSpacer;
    QSpacerItem *primaryRightSpacer;
    QVBoxLayout *tab_2Layout;
    QHBoxLayout *groupBox24Layout;
    QVBoxLayout *strategyCombosLayout;
    QSpacerItem *strategySpacer;
    QSpacerItem *accountTabStretch;
    QHBoxLayout *strategyButtonsLayout;

    QVBoxLayout *TabPageLayout;
    QVBoxLayout *groupBox36Layout;
    QGridLayout *ReportsLayout;
    QHBoxLayout *outgoingReportRowLayout;
    QSpacerItem *outgoingReportStretch;
    QHBoxLayout *incomingReportRowLayout;
    QSpacerItem *incomingReportStretch;
    QHBoxLayout *detailedReportRowLayout;
    QSpacerItem *detailedReportStretch;
    QHBoxLayout *groupBox11Layout;
    QSpacerItem *capabilityMiddleStretch;
    QSpacerItem *capabilityEndStretch;
    QVBoxLayout *groupBox38Layout;
    QHBoxLayout *groupBox29Layout;
    QSpacerItem *imapStretch;
    QSpacerItem *mailPageStretch;

    QVBoxLayout *TabPage_2Layout;
    QVBoxLayout *groupBox55Layout;
    QHBoxLayout *keyringRowLayout;
    QSpacerItem *keyringLabelSpacer;
    QSpacerItem *keyringButtonSpacer;
    QHBoxLayout *deleteRevokedRowLayout;
    QSpacerItem *deleteRevokedStretch;
    QHBoxLayout *groupBox12Layout;
    QSpacerItem *renewModeStretch;
    QHBoxLayout *buttonGroup15Layout;
    QVBoxLayout *verificationLeftLayout;
    QVBoxLayout *verificationRightLayout;
    QSpacerItem *verificationStretch;
    QHBoxLayout *groupBox31Layout;
    QHBoxLayout *groupBox14Layout;
    QSpacerItem *supStretch;
    QSpacerItem *systemPageStretch;

    QVBoxLayout *TabPage_3Layout;
    QGridLayout *groupBox67Layout;
    QHBoxLayout *serverRowLayout;
    QVBoxLayout *serverButtonsLayout;
    QVBoxLayout *groupBox13Layout;
    QSpacerItem *pacStretch;
    QHBoxLayout *proxyRowLayout;
    QVBoxLayout *proxyHostLabelsLayout;
    QVBoxLayout *proxyHostEditsLayout;
    QVBoxLayout *proxyPortLabelsLayout;
    QVBoxLayout *proxyPortEditsLayout;
    QHBoxLayout *groupBox16Layout;
    QSpacerItem *networkPageStretch;

    QVBoxLayout *TabPage_4Layout;
    QHBoxLayout *buttonGroup7Layout;
    QVBoxLayout *protocolButtonsLayout;
    QSpacerItem *redirectorPageStretch;

    QVBoxLayout *TabPage_5Layout;
    QVBoxLayout *groupBox18Layout;
    QVBoxLayout *groupBox19Layout;

protected:
    void changeEvent(QEvent *event) override;

protected slots:
    virtual void languageChange();

private:
    void buildMainPage();
    void buildMailPage();
    void buildSystemPage();
    void buildNetworkPage();
    // The pages' group boxes, each added to its page's layout.
    void buildAccountsBox();
    void buildAccountParamBox();
    void buildSignaturesBox();
    void buildReportsBox();
    void buildCapabilityBox();
    void buildLoggingBox();
    void buildImapBox();
    void buildDatabasesBox();
    void buildRenewalBox();
    void buildVerificationBox();
    void buildCacheBox();
    void buildUpdateBox();
    void buildServerBox();
    void buildProxyBox();
    void buildTimeoutBox();
    void buildRedirectorPage();
    void buildAppearancePage();
    void buildMenus();
    void nameFields();
    void setFocusOrder();
    // languageChange() by page.
    void translateMainPage();
    void translateMailPage();
    void translateSystemPage();
    void translateNetworkPage();
    void translateRedirectorPage();
    void translateAppearancePage();
    void translateMenus();
};

#endif
