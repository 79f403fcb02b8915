// Layout of the expert-mode main window and its six tab pages, which lie in
// a scroll area above the button row like the simple window's groups (see
// mainwindowframe.h).
#include <guiforms/maindialogadvanced.h>

#include <QAction>
#include <QByteArray>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QSlider>
#include <QSpacerItem>
#include <QTabBar>
#include <QTabWidget>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <cstddef>

#include "mainwindowparts.h"

using namespace formparts;

namespace {

// 16 x 16 RGBA PNG: an orange open ring on a transparent ground.
QByteArray logoPng()
{
    // Decoded afresh on each call; the constructor calls it once and hands the decoded bytes
    // straight to buildFrame.
    return QByteArray::fromBase64(
        "iVBORw0KGgoAAAANSUhEUgAAABAAAAAQCAYAAAAf8/9hAAAAk0lEQVR42mNgwAE+9cg4AHEC"
        "FDswEAOACgWAuAGI3wPxfzScQIzm81g0/ocaKECq5vlQ1zQQY3sDkkaQQQYMpAA0PxsQGVYJ"
        "yKENdzYRmhOQLHSACcAMaCDCgAaUmKGGAaR6YT6SegeSAhEkh5w2SIpGqObzWL1LREKajyZ3"
        "HiNlEkjK+DUTmZneQ+UEiE2dRGVnAKNaLG430M35AAAAAElFTkSuQmCC");
}

// A horizontal spacer whose preferred width is the given number. Its Expanding policy lets it take
// the spare width in its row, pushing the widgets after it to the right, while its height stays at
// 20.
QSpacerItem *hStretch(int width)
{
    return new QSpacerItem(width, 20, QSizePolicy::Expanding, QSizePolicy::Minimum);
}

// The vertical counterpart. At the foot of a page it takes all the spare height, so the boxes
// above keep their size hints and stay packed at the top.
QSpacerItem *vStretch(int height)
{
    return new QSpacerItem(20, height, QSizePolicy::Minimum, QSizePolicy::Expanding);
}

// Not editable, so the user can only pick one of the listed entries and cannot type a value.
QComboBox *makeCombo(QWidget *parent, const char *name)
{
    auto *combo = makeWidget<QComboBox>(parent, name);
    combo->setEditable(false);
    return combo;
}

// A list view with no tree decoration whose columns share the width.
QTreeWidget *makeListView(QWidget *parent, const char *name, const QStringList &columns)
{
    auto *view = makeWidget<QTreeWidget>(parent, name);
    // No root decoration, so top-level rows sit flush left with no expand indicator, as in a flat
    // list.
    view->setRootIsDecorated(false);
    view->setHeaderLabels(columns);
    // Stretch divides the header width among all the columns. A two-column list 300 pixels wide
    // gives each column about 150, and the user cannot drag the borders.
    view->header()->setSectionResizeMode(QHeaderView::Stretch);
    view->header()->setStretchLastSection(true);
    return view;
}

// Qt's button groups are exclusive by default; the window's groups hold
// check boxes that are set independently.
QButtonGroup *makeButtonGroup(QGroupBox *box, const char *name)
{
    // Parented to the box, so Qt deletes the group along with it. A QButtonGroup is not a widget
    // and takes no place in any layout.
    auto *group = new QButtonGroup(box);
    group->setObjectName(QString::fromLatin1(name));
    group->setExclusive(false);
    return group;
}

} // namespace

// Builds the frame, the tab widget with its six pages, the button row and the menus. It then ties
// labels to fields, sets the texts, finishes the window and orders the focus. The focus order
// comes last because setTabOrder needs every widget in it to be built already.
MainDialogAdvanced::MainDialogAdvanced(QWidget *parent, const char *name, Qt::WindowFlags fl)
    : QMainWindow(parent, fl)
{
    MainDialogAdvancedLayout = buildFrame(*this, name, "MainDialogAdvanced", logoPng());
    // After buildFrame, centralWidget() is the parent that both the page area and the button row
    // are built into.
    QWidget *central = centralWidget();
    buildPageArea(central, MainDialogAdvancedLayout);

    // setLeastSize is called through the local AtLeast pointer before the widget is stored in
    // generalTab. The least size asked for is 0 wide by 460 high.
    auto *tabs = makeWidget<AtLeast<QTabWidget>>(pageArea, "generalTab");
    tabs->setLeastSize(QSize(0, 460));
    generalTab = tabs;
    // Maximum in both directions: the tab widget may shrink below its size hint but never grows
    // past it. Its height is further capped at 500 below.
    generalTab->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Maximum);
    generalTab->setMaximumSize(32767, 500);
    generalTab->setContentsMargins(0, 0, 0, 0);

    // The pages are appended with addTab in this order, so the tabs run Main, Mail, System,
    // Network, Redirector, Appearance at indices 0 to 5. Reordering these calls reorders the tabs.
    buildMainPage();
    buildMailPage();
    buildSystemPage();
    buildNetworkPage();
    buildRedirectorPage();
    buildAppearancePage();
    // Added to the page area only once all six pages are in it.
    pageAreaLayout->addWidget(generalTab);

    // The button row goes below the page area in the central widget; the 100-pixel stretch is
    // handed to buildButtonRow for that row.
    buildButtonRow(central, MainDialogAdvancedLayout, hStretch(100));
    // The OK button may widen but keeps a fixed height.
    buttonOk->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Fixed);
    buildMenus();

    // These four steps touch widgets made by every build method above, so they run only after all
    // pages, rows and menus exist.
    nameFields();
    languageChange();
    finishWindow(*this);
    setFocusOrder();
}

MainDialogAdvanced::~MainDialogAdvanced() = default;

void MainDialogAdvanced::buildMainPage()
{
    // Main page: the accounts row, then the strategy buttons row, top to bottom.
    tab = makeWidget<QWidget>(generalTab, "tab");
    tabLayout = boxLayout<QVBoxLayout>(tab, Qt::Alignment());

    // Holds the accounts box on the left and the selected account's box on the right, in the order
    // of the two calls below.
    accountsRowLayout = nestedLayout<QHBoxLayout>();

    buildAccountsBox();
    buildAccountParamBox();
    tabLayout->addLayout(accountsRowLayout);

    strategyButtonsLayout = nestedLayout<QHBoxLayout>();
    // The strategy buttons take a row of their own below the accounts row, built into the tab
    // page.
    buildStrategyButtons(tab, strategyButtonsLayout, nullptr);
    tabLayout->addLayout(strategyButtonsLayout);

    // Added first, with an empty title; no tab title is set in this method.
    generalTab->addTab(tab, QString());
}

// The account list with its buttons, in groupBox66.
void MainDialogAdvanced::buildAccountsBox()
{
    auto *accounts = makeWidget<AtLeast<QGroupBox>>(tab, "groupBox66");
    // A least size of 200 by 0. With the Maximum horizontal policy below, this box does not grow
    // past its size hint, while the Expanding paramBox takes the row's spare width.
    accounts->setLeastSize(QSize(200, 0));
    groupBox66 = accounts;
    groupBox66->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Preferred);
    groupBox66Layout = boxLayout<QVBoxLayout>(groupBox66);
    // addresses is first used right after this call. The two returned columns then receive Info on
    // the left and Renew on the right.
    const ButtonColumns columns = buildAccountList(groupBox66, groupBox66Layout);
    addresses->setSizePolicy(QSizePolicy::MinimumExpanding, QSizePolicy::Expanding);
    // Info and Renew go under Import and Export.
    buttonInfo = addWidget<QPushButton>(groupBox66, columns.left, "buttonInfo");
    buttonInfo->setEnabled(false);
    buttonRenew = addWidget<QPushButton>(groupBox66, columns.right, "buttonRenew");
    accountsRowLayout->addWidget(groupBox66);
}

// The selected account's box: its strategies, state and primary labels on
// the account tab's page, and the primary button under the tab.
void MainDialogAdvanced::buildAccountParamBox()
{
    paramBox = makeWidget<QGroupBox>(tab, "paramBox");
    paramBox->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Minimum);
    // The box stacks the account tab above the primary-button row.
    paramBoxLayout = boxLayout<QVBoxLayout>(paramBox);

    accountTab = makeWidget<QTabWidget>(paramBox, "accountTab");
    // Minimum in width, Expanding in height: the account tab takes the box's spare height.
    accountTab->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Expanding);
    accountTab->setTabPosition(QTabWidget::North);
    accountTab->setTabShape(QTabWidget::Rounded);

    tab_2 = makeWidget<QWidget>(accountTab, "tab_2");
    tab_2Layout = boxLayout<QVBoxLayout>(tab_2, Qt::Alignment());
    groupBox24 = makeWidget<QGroupBox>(tab_2, "groupBox24");
    groupBox24->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Preferred);
    groupBox24Layout = boxLayout<QHBoxLayout>(groupBox24);
    strategyCombosLayout = nestedLayout<QVBoxLayout>();
    // 155 is passed to buildStrategyCombos, and signingStrategy is then held to the same 155-pixel
    // minimum width.
    buildStrategyCombos(groupBox24, strategyCombosLayout, 155);
    signingStrategy->setMinimumWidth(155);
    groupBox24Layout->addLayout(strategyCombosLayout);
    // The stretch to the right of the combos keeps them at their own width at the left of the box.
    strategySpacer = hStretch(20);
    groupBox24Layout->addItem(strategySpacer);
    tab_2Layout->addWidget(groupBox24);
    // Sits between the strategies box and the account labels and takes the page's spare height, so
    // the labels sit at the foot of the page.
    accountTabStretch = vStretch(16);
    tab_2Layout->addItem(accountTabStretch);
    // buildAccountLabels adds the labels to tab_2 below that stretch, with a Minimum policy and a
    // 20-pixel horizontal stretch.
    buildAccountLabels(tab_2, tab_2Layout, QSizePolicy::Minimum, hStretch(20));
    // This is the account tab's only page, added with an empty title.
    accountTab->addTab(tab_2, QString());
    paramBoxLayout->addWidget(accountTab);

    // Two equal expanding spacers, one on each side, keep buttonSetAsPrimary centred under the
    // account tab at any width.
    primaryRowLayout = nestedLayout<QHBoxLayout>();
    primaryLeftSpacer = hStretch(20);
    primaryRowLayout->addItem(primaryLeftSpacer);
    buttonSetAsPrimary = addWidget<QPushButton>(paramBox, primaryRowLayout, "buttonSetAsPrimary");
    primaryRightSpacer = hStretch(20);
    primaryRowLayout->addItem(primaryRightSpacer);
    paramBoxLayout->addLayout(primaryRowLayout);
    accountsRowLayout->addWidget(paramBox);
}

void MainDialogAdvanced::buildMailPage()
{
    // Mail page: the signatures, reports, capability, logging and IMAP boxes, top to bottom in
    // call order, then a stretch that takes the spare height.
    TabPage = makeWidget<QWidget>(generalTab, "TabPage");
    TabPageLayout = boxLayout<QVBoxLayout>(TabPage, Qt::Alignment());

    buildSignaturesBox();
    buildReportsBox();
    buildCapabilityBox();
    buildLoggingBox();
    buildImapBox();

    mailPageStretch = vStretch(30);
    TabPageLayout->addItem(mailPageStretch);

    generalTab->addTab(TabPage, QString());
}

void MainDialogAdvanced::buildSignaturesBox()
{
    groupBox36 = makeWidget<QGroupBox>(TabPage, "groupBox36");
    groupBox36Layout = boxLayout<QVBoxLayout>(groupBox36);
    // Two independent check boxes, stacked.
    stripSignaturesFromIncoming = addWidget<QCheckBox>(groupBox36, groupBox36Layout, "stripSignaturesFromIncoming");
    removeOldSignatures = addWidget<QCheckBox>(groupBox36, groupBox36Layout, "removeOldSignatures");
    TabPageLayout->addWidget(groupBox36);
}

void MainDialogAdvanced::buildReportsBox()
{
    Reports = makeWidget<QGroupBox>(TabPage, "Reports");
    Reports->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    // The group is made before the grid and holds only the default button below.
    ReportsButtons = makeButtonGroup(Reports, "ReportsButtons");
    // A grid used as one column: the outgoing, incoming and detailed rows go in rows 0, 1 and 2 of
    // column 0.
    ReportsLayout = boxLayout<QGridLayout>(Reports);
    outgoingReportRowLayout = nestedLayout<QHBoxLayout>();
    outgoing_report_Checkbox = addWidget<QCheckBox>(Reports, outgoingReportRowLayout, "outgoing_report_Checkbox");
    // Each report combo sits after its check box, starts disabled and keeps a fixed size. A
    // 50-pixel stretch after it takes the rest of the row.
    outgoing_report_state = makeCombo(Reports, "outgoing_report_state");
    outgoing_report_state->setEnabled(false);
    outgoing_report_state->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    outgoingReportRowLayout->addWidget(outgoing_report_state);
    outgoingReportStretch = hStretch(50);
    outgoingReportRowLayout->addItem(outgoingReportStretch);
    ReportsLayout->addLayout(outgoingReportRowLayout, 0, 0);
    incomingReportRowLayout = nestedLayout<QHBoxLayout>();
    incoming_report_Checkbox = addWidget<QCheckBox>(Reports, incomingReportRowLayout, "incoming_report_Checkbox");
    incoming_report_state = makeCombo(Reports, "incoming_report_state");
    incoming_report_state->setEnabled(false);
    incoming_report_state->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    incomingReportRowLayout->addWidget(incoming_report_state);
    incomingReportStretch = hStretch(50);
    incomingReportRowLayout->addItem(incomingReportStretch);
    ReportsLayout->addLayout(incomingReportRowLayout, 1, 0);
    detailedReportRowLayout = nestedLayout<QHBoxLayout>();
    detailedReport = makeWidget<QCheckBox>(Reports, "detailedReport");
    // Fixed size, so the 110-pixel stretch after it takes the spare width. That pushes
    // buttonDefault_report, no narrower than 80 pixels, to the right end of the row.
    detailedReport->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    detailedReportRowLayout->addWidget(detailedReport);
    detailedReportStretch = hStretch(110);
    detailedReportRowLayout->addItem(detailedReportStretch);
    buttonDefault_report = makeWidget<QPushButton>(Reports, "buttonDefault_report");
    buttonDefault_report->setMinimumWidth(80);
    detailedReportRowLayout->addWidget(buttonDefault_report);
    ReportsLayout->addLayout(detailedReportRowLayout, 2, 0);
    // The check boxes stay out of the group: Qt makes a group's checkable
    // buttons one Tab stop, and these are separate settings.
    ReportsButtons->addButton(buttonDefault_report);
    TabPageLayout->addWidget(Reports);
}

void MainDialogAdvanced::buildCapabilityBox()
{
    groupBox11 = makeWidget<QGroupBox>(TabPage, "groupBox11");
    groupBox11Layout = boxLayout<QHBoxLayout>(groupBox11);
    // Check box, combo, stretch, check box, stretch, all in one row; the incoming capability combo
    // starts disabled.
    incoming_report_Capability_checkbox =
        makeWidget<QCheckBox>(groupBox11, "incoming_report_Capability_checkbox");
    groupBox11Layout->addWidget(incoming_report_Capability_checkbox);
    incoming_report_Capability_Combo = makeCombo(groupBox11, "incoming_report_Capability_Combo");
    incoming_report_Capability_Combo->setEnabled(false);
    groupBox11Layout->addWidget(incoming_report_Capability_Combo);
    capabilityMiddleStretch = hStretch(20);
    groupBox11Layout->addItem(capabilityMiddleStretch);
    outgoing_report_Capability = makeWidget<QCheckBox>(groupBox11, "outgoing_report_Capability");
    // Two states only, checked and unchecked, with no partial state.
    outgoing_report_Capability->setTristate(false);
    groupBox11Layout->addWidget(outgoing_report_Capability);
    capabilityEndStretch = hStretch(44);
    groupBox11Layout->addItem(capabilityEndStretch);
    TabPageLayout->addWidget(groupBox11);
}

void MainDialogAdvanced::buildLoggingBox()
{
    groupBox38 = makeWidget<QGroupBox>(TabPage, "groupBox38");
    groupBox38Layout = boxLayout<QVBoxLayout>(groupBox38);
    logSignatures = addWidget<QCheckBox>(groupBox38, groupBox38Layout, "logSignatures");
    TabPageLayout->addWidget(groupBox38);
}

void MainDialogAdvanced::buildImapBox()
{
    groupBox29 = makeWidget<QGroupBox>(TabPage, "groupBox29");
    groupBox29Layout = boxLayout<QHBoxLayout>(groupBox29);
    // The label, then the IMAP combo, then a 61-pixel stretch that takes the spare width.
    textLabel1 = addWidget<QLabel>(groupBox29, groupBox29Layout, "textLabel1");
    imap_upload_Combo = makeCombo(groupBox29, "imap_upload_Combo");
    groupBox29Layout->addWidget(imap_upload_Combo);
    imapStretch = hStretch(61);
    groupBox29Layout->addItem(imapStretch);
    TabPageLayout->addWidget(groupBox29);
}

void MainDialogAdvanced::buildSystemPage()
{
    // System page: the databases, renewal, verification, cache and update boxes in call order,
    // then a stretch.
    TabPage_2 = makeWidget<QWidget>(generalTab, "TabPage_2");
    TabPage_2Layout = boxLayout<QVBoxLayout>(TabPage_2, Qt::Alignment());

    buildDatabasesBox();
    buildRenewalBox();
    buildVerificationBox();
    buildCacheBox();
    buildUpdateBox();

    systemPageStretch = vStretch(16);
    TabPage_2Layout->addItem(systemPageStretch);

    generalTab->addTab(TabPage_2, QString());
}

void MainDialogAdvanced::buildDatabasesBox()
{
    groupBox55 = makeWidget<QGroupBox>(TabPage_2, "groupBox55");
    groupBox55Layout = boxLayout<QVBoxLayout>(groupBox55);
    keyringRowLayout = nestedLayout<QHBoxLayout>();
    textLabel8 = addWidget<QLabel>(groupBox55, keyringRowLayout, "textLabel8");
    // Minimum in both directions, so the 16-pixel gaps on each side of the keyring field stay
    // fixed while the Expanding field takes the spare width.
    keyringLabelSpacer = new QSpacerItem(16, 20, QSizePolicy::Minimum, QSizePolicy::Minimum);
    keyringRowLayout->addItem(keyringLabelSpacer);
    privateKeyringFile = makeWidget<QLineEdit>(groupBox55, "privateKeyringFile");
    // The field and buttonChangePriv both start disabled.
    privateKeyringFile->setEnabled(false);
    privateKeyringFile->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    privateKeyringFile->setMinimumWidth(100);
    privateKeyringFile->setFrame(true);
    keyringRowLayout->addWidget(privateKeyringFile);
    keyringButtonSpacer = new QSpacerItem(16, 20, QSizePolicy::Minimum, QSizePolicy::Minimum);
    keyringRowLayout->addItem(keyringButtonSpacer);
    buttonChangePriv = makeWidget<QPushButton>(groupBox55, "buttonChangePriv");
    buttonChangePriv->setEnabled(false);
    keyringRowLayout->addWidget(buttonChangePriv);
    groupBox55Layout->addLayout(keyringRowLayout);
    deleteRevokedRowLayout = nestedLayout<QHBoxLayout>();
    // deleteRevoked sits in its own row under the keyring row, pushed to the right end by a
    // 120-pixel stretch.
    deleteRevokedStretch = hStretch(120);
    deleteRevokedRowLayout->addItem(deleteRevokedStretch);
    deleteRevoked = addWidget<QPushButton>(groupBox55, deleteRevokedRowLayout, "deleteRevoked");
    groupBox55Layout->addLayout(deleteRevokedRowLayout);
    TabPage_2Layout->addWidget(groupBox55);
}

void MainDialogAdvanced::buildRenewalBox()
{
    groupBox12 = makeWidget<QGroupBox>(TabPage_2, "groupBox12");
    groupBox12Layout = boxLayout<QHBoxLayout>(groupBox12);
    textLabel2_3 = addWidget<QLabel>(groupBox12, groupBox12Layout, "textLabel2_3");
    renewmode_Combo = makeCombo(groupBox12, "renewmode_Combo");
    groupBox12Layout->addWidget(renewmode_Combo);
    renewModeStretch = hStretch(91);
    groupBox12Layout->addItem(renewModeStretch);
    TabPage_2Layout->addWidget(groupBox12);
}

void MainDialogAdvanced::buildVerificationBox()
{
    // The label and check box go in a left column and the two combos in a right column.
    // FPListChecking therefore faces textLabel10, and chaindepth_Combo, which starts disabled,
    // faces chaincheck_Checkbox.
    buttonGroup15 = makeWidget<QGroupBox>(TabPage_2, "buttonGroup15");
    buttonGroup15Buttons = makeButtonGroup(buttonGroup15, "buttonGroup15Buttons");
    buttonGroup15Layout = boxLayout<QHBoxLayout>(buttonGroup15);
    verificationLeftLayout = nestedLayout<QVBoxLayout>();
    textLabel10 = addWidget<QLabel>(buttonGroup15, verificationLeftLayout, "textLabel10");
    chaincheck_Checkbox = addWidget<QCheckBox>(buttonGroup15, verificationLeftLayout, "chaincheck_Checkbox");
    buttonGroup15Layout->addLayout(verificationLeftLayout);
    verificationRightLayout = nestedLayout<QVBoxLayout>();
    FPListChecking = makeCombo(buttonGroup15, "FPListChecking");
    verificationRightLayout->addWidget(FPListChecking);
    chaindepth_Combo = makeCombo(buttonGroup15, "chaindepth_Combo");
    chaindepth_Combo->setEnabled(false);
    verificationRightLayout->addWidget(chaindepth_Combo);
    buttonGroup15Layout->addLayout(verificationRightLayout);
    verificationStretch = hStretch(130);
    buttonGroup15Layout->addItem(verificationStretch);
    TabPage_2Layout->addWidget(buttonGroup15);
}

void MainDialogAdvanced::buildCacheBox()
{
    groupBox31 = makeWidget<QGroupBox>(TabPage_2, "groupBox31");
    groupBox31Layout = boxLayout<QHBoxLayout>(groupBox31);
    textLabel2 = makeWidget<QLabel>(groupBox31, "textLabel2");
    textLabel2->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    groupBox31Layout->addWidget(textLabel2);
    cacheTimeoutSlider = makeWidget<QSlider>(groupBox31, "cacheTimeoutSlider");
    cacheTimeoutSlider->setOrientation(Qt::Horizontal);
    // From 33, an arrow key moves by 1 and PageUp or PageDown by 10. One PageUp gives 41 (43 held
    // to the top of the range), and one PageDown gives 23.
    cacheTimeoutSlider->setRange(9, 41);
    cacheTimeoutSlider->setSingleStep(1);
    cacheTimeoutSlider->setPageStep(10);
    cacheTimeoutSlider->setValue(33);
    // With NoTicks, no marks are drawn whatever the interval.
    cacheTimeoutSlider->setTickPosition(QSlider::NoTicks);
    cacheTimeoutSlider->setTickInterval(0);
    // Expanding in width and at least 160 pixels wide, so the slider takes the row's spare width.
    cacheTimeoutSlider->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    cacheTimeoutSlider->setMinimumWidth(160);
    groupBox31Layout->addWidget(cacheTimeoutSlider);
    cacheTimeoutLabel = makeWidget<QLabel>(groupBox31, "cacheTimeoutLabel");
    // Fixed at its size hint but at least 100 pixels wide, so a text that fits in that width
    // leaves the slider where it is.
    cacheTimeoutLabel->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    cacheTimeoutLabel->setMinimumWidth(100);
    groupBox31Layout->addWidget(cacheTimeoutLabel);
    buttonCacheDefault = addWidget<QPushButton>(groupBox31, groupBox31Layout, "buttonCacheDefault");
    TabPage_2Layout->addWidget(groupBox31);
}

void MainDialogAdvanced::buildUpdateBox()
{
    // Check box, combo, stretch, then manualUpdate at the right end.
    groupBox14 = makeWidget<QGroupBox>(TabPage_2, "groupBox14");
    groupBox14Layout = boxLayout<QHBoxLayout>(groupBox14);
    sup_Checkbox = addWidget<QCheckBox>(groupBox14, groupBox14Layout, "sup_Checkbox");
    sup_Combo = makeCombo(groupBox14, "sup_Combo");
    groupBox14Layout->addWidget(sup_Combo);
    supStretch = hStretch(20);
    groupBox14Layout->addItem(supStretch);
    manualUpdate = addWidget<QPushButton>(groupBox14, groupBox14Layout, "manualUpdate");
    TabPage_2Layout->addWidget(groupBox14);
}

void MainDialogAdvanced::buildNetworkPage()
{
    // Network page: the server list, proxy and timeout boxes in call order, then a stretch.
    TabPage_3 = makeWidget<QWidget>(generalTab, "TabPage_3");
    TabPage_3Layout = boxLayout<QVBoxLayout>(TabPage_3, Qt::Alignment());

    buildServerBox();
    buildProxyBox();
    buildTimeoutBox();

    networkPageStretch = vStretch(20);
    TabPage_3Layout->addItem(networkPageStretch);

    generalTab->addTab(TabPage_3, QString());
}

void MainDialogAdvanced::buildServerBox()
{
    groupBox67 = makeWidget<QGroupBox>(TabPage_3, "groupBox67");
    groupBox67->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Preferred);
    // Capped at 150 pixels high, so more servers make the list scroll inside the box rather than
    // lengthen the page.
    groupBox67->setMaximumHeight(150);
    groupBox67Layout = boxLayout<QGridLayout>(groupBox67);
    serverRowLayout = nestedLayout<QHBoxLayout>();
    // The column titles are translated once, here at build time.
    keyServerContainer = makeListView(groupBox67, "keyServerContainer",
                                      {tr("Host"), tr("Port")});
    serverRowLayout->addWidget(keyServerContainer);
    // Add, Delete and Edit are stacked in a column to the right of the list.
    serverButtonsLayout = nestedLayout<QVBoxLayout>();
    buttonAddProxy = addWidget<QPushButton>(groupBox67, serverButtonsLayout, "buttonAddProxy");
    buttonDeleteProxy = addWidget<QPushButton>(groupBox67, serverButtonsLayout, "buttonDeleteProxy");
    buttonEditProxy = addWidget<QPushButton>(groupBox67, serverButtonsLayout, "buttonEditProxy");
    serverRowLayout->addLayout(serverButtonsLayout);
    // The row spans row 0 and both columns 0 and 1 of the box's grid.
    groupBox67Layout->addLayout(serverRowLayout, 0, 0, 1, 2);
    TabPage_3Layout->addWidget(groupBox67);
}

void MainDialogAdvanced::buildProxyBox()
{
    groupBox13 = makeWidget<QGroupBox>(TabPage_3, "groupBox13");
    groupBox13Layout = boxLayout<QVBoxLayout>(groupBox13);
    // The configuration URL's label and field come first, then a stretch, then the host and port
    // grid below.
    proxy_pacLabel = addWidget<QLabel>(groupBox13, groupBox13Layout, "proxy_pacLabel");
    http_pac_url_Text = addWidget<QLineEdit>(groupBox13, groupBox13Layout, "http_pac_url_Text");
    pacStretch = vStretch(20);
    groupBox13Layout->addItem(pacStretch);

    // Four columns side by side: host labels, host fields, port labels, port fields. Each column
    // has the HTTP row above a second row that starts disabled, so the rows line up only by their
    // order within each column.
    proxyRowLayout = nestedLayout<QHBoxLayout>();
    proxyHostLabelsLayout = nestedLayout<QVBoxLayout>();
    proxy_hostLabel = addWidget<QLabel>(groupBox13, proxyHostLabelsLayout, "proxy_hostLabel");
    textLabel2_2 = makeWidget<QLabel>(groupBox13, "textLabel2_2");
    textLabel2_2->setEnabled(false);
    proxyHostLabelsLayout->addWidget(textLabel2_2);
    proxyRowLayout->addLayout(proxyHostLabelsLayout);
    proxyHostEditsLayout = nestedLayout<QVBoxLayout>();
    http_proxy_ip = addWidget<QLineEdit>(groupBox13, proxyHostEditsLayout, "http_proxy_ip");
    lineEdit8 = makeWidget<QLineEdit>(groupBox13, "lineEdit8");
    lineEdit8->setEnabled(false);
    proxyHostEditsLayout->addWidget(lineEdit8);
    proxyRowLayout->addLayout(proxyHostEditsLayout);
    proxyPortLabelsLayout = nestedLayout<QVBoxLayout>();
    proxy_portLabel = addWidget<QLabel>(groupBox13, proxyPortLabelsLayout, "proxy_portLabel");
    textLabel3 = makeWidget<QLabel>(groupBox13, "textLabel3");
    textLabel3->setEnabled(false);
    proxyPortLabelsLayout->addWidget(textLabel3);
    proxyRowLayout->addLayout(proxyPortLabelsLayout);
    proxyPortEditsLayout = nestedLayout<QVBoxLayout>();
    http_proxy_port = makeWidget<QLineEdit>(groupBox13, "http_proxy_port");
    http_proxy_port->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Fixed);
    // Port fields are at most 70 pixels wide, which leaves the spare width to the host fields.
    http_proxy_port->setMaximumWidth(70);
    proxyPortEditsLayout->addWidget(http_proxy_port);
    lineEdit9 = makeWidget<QLineEdit>(groupBox13, "lineEdit9");
    lineEdit9->setEnabled(false);
    lineEdit9->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Fixed);
    lineEdit9->setMaximumWidth(70);
    proxyPortEditsLayout->addWidget(lineEdit9);
    proxyRowLayout->addLayout(proxyPortEditsLayout);
    groupBox13Layout->addLayout(proxyRowLayout);
    TabPage_3Layout->addWidget(groupBox13);
}

void MainDialogAdvanced::buildTimeoutBox()
{
    groupBox16 = makeWidget<QGroupBox>(TabPage_3, "groupBox16");
    groupBox16Layout = boxLayout<QHBoxLayout>(groupBox16);
    textLabel1_2 = addWidget<QLabel>(groupBox16, groupBox16Layout, "textLabel1_2");
    networkTimeoutSlider = makeWidget<QSlider>(groupBox16, "networkTimeoutSlider");
    networkTimeoutSlider->setOrientation(Qt::Horizontal);
    // Only the range, 3 to 25, is set. Steps and value stay at QSlider's defaults: step 1, page
    // 10, and a value of 0 that the range lifts to 3.
    networkTimeoutSlider->setRange(3, 25);
    groupBox16Layout->addWidget(networkTimeoutSlider);
    networkTimeoutLabel = makeWidget<QLabel>(groupBox16, "networkTimeoutLabel");
    // Fixed in width at its size hint, at least 100 pixels, beside the slider.
    networkTimeoutLabel->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
    networkTimeoutLabel->setMinimumWidth(100);
    groupBox16Layout->addWidget(networkTimeoutLabel);
    buttonNetTimeoutDefault = addWidget<QPushButton>(groupBox16, groupBox16Layout, "buttonNetTimeoutDefault");
    TabPage_3Layout->addWidget(groupBox16);
}

void MainDialogAdvanced::buildRedirectorPage()
{
    // Redirector page: one box with the protocol list, then a 121-pixel stretch.
    TabPage_4 = makeWidget<QWidget>(generalTab, "TabPage_4");
    TabPage_4Layout = boxLayout<QVBoxLayout>(TabPage_4, Qt::Alignment());

    buttonGroup7 = makeWidget<QGroupBox>(TabPage_4, "buttonGroup7");
    buttonGroup7Buttons = makeButtonGroup(buttonGroup7, "buttonGroup7Buttons");
    buttonGroup7Layout = boxLayout<QHBoxLayout>(buttonGroup7);
    // Three columns, Active, Protocol and Port, with titles translated once at build time.
    activeProtocols = makeListView(buttonGroup7, "activeProtocols",
                                   {tr("Active"), tr("Protocol"), tr("Port")});
    buttonGroup7Layout->addWidget(activeProtocols);
    protocolButtonsLayout = nestedLayout<QVBoxLayout>();
    buttonAddProtocol = addWidget<QPushButton>(buttonGroup7, protocolButtonsLayout, "buttonAddProtocol");
    buttonDeleteProtocol = addWidget<QPushButton>(buttonGroup7, protocolButtonsLayout, "buttonDeleteProtocol");
    buttonEditProtocol = addWidget<QPushButton>(buttonGroup7, protocolButtonsLayout, "buttonEditProtocol");
    buttonGroup7Layout->addLayout(protocolButtonsLayout);
    // Only the three buttons join the group; the list stays out of it.
    buttonGroup7Buttons->addButton(buttonAddProtocol);
    buttonGroup7Buttons->addButton(buttonDeleteProtocol);
    buttonGroup7Buttons->addButton(buttonEditProtocol);
    TabPage_4Layout->addWidget(buttonGroup7);

    redirectorPageStretch = vStretch(121);
    TabPage_4Layout->addItem(redirectorPageStretch);

    generalTab->addTab(TabPage_4, QString());
}

void MainDialogAdvanced::buildAppearancePage()
{
    // Appearance page: the appearance box, then an options box that stays hidden.
    TabPage_5 = makeWidget<QWidget>(generalTab, "TabPage_5");
    TabPage_5Layout = boxLayout<QVBoxLayout>(TabPage_5, Qt::Alignment());

    groupBox18 = makeWidget<QGroupBox>(TabPage_5, "groupBox18");
    groupBox18Layout = boxLayout<QVBoxLayout>(groupBox18);
    buildAppearanceBoxes(groupBox18, groupBox18Layout);
    TabPage_5Layout->addWidget(groupBox18);

    groupBox19 = makeWidget<QGroupBox>(TabPage_5, "groupBox19");
    groupBox19->setEnabled(false);
    groupBox19->setFlat(false);
    // Nothing fills the list: an empty, disabled box would only puzzle.
    groupBox19->setVisible(false);
    // The box's layout and list are still built, so the box only needs to be shown to take its
    // place in the page.
    groupBox19Layout = boxLayout<QVBoxLayout>(groupBox19);
    behaviourWindow = makeListView(groupBox19, "behaviourWindow", {tr("Options")});
    behaviourWindow->setEnabled(false);
    groupBox19Layout->addWidget(behaviourWindow);
    TabPage_5Layout->addWidget(groupBox19);

    generalTab->addTab(TabPage_5, QString());
}

void MainDialogAdvanced::buildMenus()
{
    // The expert-mode entry only shows the current mode: checked and not
    // selectable.
    switchToSimpleModeAction = makeAction(this, "switchToSimpleModeAction");
    expertModeAction = makeAction(this, "expertModeAction");
    expertModeAction->setCheckable(true);
    expertModeAction->setChecked(true);
    expertModeAction->setEnabled(false);
    // Checkable and starting unchecked; it is passed to buildMenuBar together with viewMenu's
    // address and name.
    viewDisplay_revoked_AddressesAction = makeAction(this, "viewDisplay_revoked_AddressesAction");
    viewDisplay_revoked_AddressesAction->setCheckable(true);
    viewDisplay_revoked_AddressesAction->setChecked(false);
    buildMenuBar(*this, expertModeAction, &viewMenu, "viewMenu", viewDisplay_revoked_AddressesAction);
}

// A field with a label in front of it is that label's buddy, which gives
// it the label's name; the other fields get theirs in languageChange().
void MainDialogAdvanced::nameFields()
{
    // Each label is tied to the field after it in the layout; textLabel2_2 and textLabel3 go with
    // the disabled second proxy row.
    textLabel1->setBuddy(imap_upload_Combo);
    textLabel8->setBuddy(privateKeyringFile);
    textLabel2_3->setBuddy(renewmode_Combo);
    textLabel10->setBuddy(FPListChecking);
    textLabel2->setBuddy(cacheTimeoutSlider);
    proxy_pacLabel->setBuddy(http_pac_url_Text);
    proxy_hostLabel->setBuddy(http_proxy_ip);
    textLabel2_2->setBuddy(lineEdit8);
    proxy_portLabel->setBuddy(http_proxy_port);
    textLabel3->setBuddy(lineEdit9);
    textLabel1_2->setBuddy(networkTimeoutSlider);
}

// Tab goes from the page tabs through the shown page top to bottom (a row
// left to right, the proxy host and port before the configuration URL),
// then through the button row and back to the page tabs. The hidden pages'
// controls are skipped by Qt.
void MainDialogAdvanced::setFocusOrder()
{
    // The tab bars are ordered themselves: Qt would move a tab widget with
    // all of its pages as one piece. The tab widgets leave the chain, where
    // they would pass the focus on to their bars from a place of their own.
    const auto tabBarOf = [](QTabWidget *tabs) {
        // Only direct children are searched. This keeps the bar of accountTab, nested inside a
        // page, from being picked for generalTab.
        tabs->setFocusProxy(nullptr);
        tabs->setFocusPolicy(Qt::NoFocus);
        return tabs->findChild<QTabBar *>(QString(), Qt::FindDirectChildrenOnly);
    };
    // Each entry is linked only to the one after it, so a control goes into this list at the place
    // where Tab should reach it.
    QWidget *const order[] = {
        tabBarOf(generalTab),
        // Main
        addresses, buttonAddAddress, buttonImport, buttonInfo, buttonRemoveAddress, buttonExport,
        buttonRenew, tabBarOf(accountTab), encryptionStrategy, signingStrategy, buttonDefaults,
        buttonSetAsPrimary, buttonLoginSettings, buttonRecipientStrategy,
        // Mail
        stripSignaturesFromIncoming, removeOldSignatures, outgoing_report_Checkbox,
        outgoing_report_state, incoming_report_Checkbox, incoming_report_state, detailedReport,
        buttonDefault_report, incoming_report_Capability_checkbox, incoming_report_Capability_Combo,
        outgoing_report_Capability, logSignatures, imap_upload_Combo,
        // System
        privateKeyringFile, buttonChangePriv, deleteRevoked, renewmode_Combo, FPListChecking,
        chaincheck_Checkbox, chaindepth_Combo, cacheTimeoutSlider, buttonCacheDefault,
        sup_Checkbox, sup_Combo, manualUpdate,
        // Network
        keyServerContainer, buttonAddProxy, buttonDeleteProxy, buttonEditProxy, http_proxy_ip,
        http_proxy_port, lineEdit8, lineEdit9, http_pac_url_Text, networkTimeoutSlider,
        buttonNetTimeoutDefault,
        // Redirector
        activeProtocols, buttonAddProtocol, buttonDeleteProtocol, buttonEditProtocol,
        // Appearance
        display_status_popups_checkbox, tray_icon_animation_checkbox, behaviourWindow,
        // Button row
        buttonHelp, buttonOk, buttonCancel, buttonApply,
    };
    // For N entries there are N - 1 links. The pass with i = 1 puts addresses after generalTab's
    // tab bar, and the last pass puts buttonApply after buttonCancel.
    for (std::size_t i = 1; i < sizeof order / sizeof order[0]; ++i)
        setTabOrder(order[i - 1], order[i]);
}

// The texts are set again before QMainWindow sees the event, the reverse of FormDialog's order.
void MainDialogAdvanced::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::LanguageChange)
        languageChange();
    // Every event, LanguageChange included, still reaches QMainWindow.
    QMainWindow::changeEvent(event);
}

// The headers live under include/, outside the sources that AUTOMOC scans.
#include "guiforms/moc_maindialogadvanced.cpp"
