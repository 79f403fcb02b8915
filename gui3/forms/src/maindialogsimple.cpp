// Layout of the simple-mode main window: its groups in the frame's scroll
// area above the button row (see mainwindowframe.h).
#include <guiforms/maindialogsimple.h>

#include <QAction>
#include <QByteArray>
#include <QComboBox>
#include <QEvent>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QSpacerItem>
#include <QVBoxLayout>

#include "mainwindowparts.h"

using namespace formparts;

namespace {

// 16 x 16 RGBA PNG: an orange open ring on a transparent ground.
QByteArray logoPng()
{
    return QByteArray::fromBase64(
        "iVBORw0KGgoAAAANSUhEUgAAABAAAAAQCAYAAAAf8/9hAAAAgElEQVR42mNgwAM+9cg4gDAD"
        "KQCqaT8Q/0fDAcRono9FIwi/B2IBUjXfh4qBcAMxzkbWXECqv/eTohnkHZQwQXY2EZoboGHy"
        "H5vz55MY0A6UG0CGF+7D1JMciCA5JHX7SYpGNM3/MZI4gYR0H01uPqlJ+T/RAY0nM+0nN2fi"
        "1QQA/mIOjKOID+wAAAAASUVORK5CYII=");
}

} // namespace

MainDialogSimple::MainDialogSimple(QWidget *parent, const char *name, Qt::WindowFlags fl)
    : QMainWindow(parent, fl)
{
    MainDialogSimpleLayout = buildFrame(*this, name, "MainDialogSimple", logoPng());
    QWidget *central = centralWidget();
    buildPageArea(central, MainDialogSimpleLayout);

    buildAccountsGroup();
    buildStrategyButtonsGroup();
    buildAppearanceGroup();

    bottomStretch = new QSpacerItem(20, 20, QSizePolicy::Minimum, QSizePolicy::Expanding);
    pageAreaLayout->addItem(bottomStretch);

    // Help, OK, Cancel, Apply; each takes Return when it has the focus.
    buildButtonRow(central, MainDialogSimpleLayout,
                   new QSpacerItem(20, 20, QSizePolicy::Minimum, QSizePolicy::Minimum));
    for (QPushButton *button : {buttonHelp, buttonOk, buttonCancel, buttonApply})
        button->setAutoDefault(true);
    buttonOk->setDefault(false);
    buttonApply->setDefault(false);

    buildActions();

    languageChange();
    finishWindow(*this);
}

void MainDialogSimple::buildAccountsGroup()
{
    // Accounts group: the list with its buttons, and the selected account's
    // strategies at the right.
    groupBox11 = makeWidget<QGroupBox>(pageArea, "groupBox11");
    groupBox11->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::MinimumExpanding);
    groupBox11Layout = boxLayout<QHBoxLayout>(groupBox11);
    accountListLayout = nestedLayout<QVBoxLayout>();
    buildAccountList(groupBox11, accountListLayout);
    addresses->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Minimum);
    for (QPushButton *button : {buttonAddAddress, buttonImport}) {
        button->setAutoDefault(true);
        button->setDefault(false);
    }
    groupBox11Layout->addLayout(accountListLayout);

    // The box is at least as wide as designed and grows with the selected
    // account's address, which the account control shows as its title.
    auto *parameters = addWidget<AtLeast<QGroupBox>>(groupBox11, groupBox11Layout, "paramBox");
    parameters->setLeastSize(QSize(210, 0));
    paramBox = parameters;
    paramBox->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Expanding);
    paramBoxLayout = boxLayout<QVBoxLayout>(paramBox);
    groupBox6_3_2 = addWidget<QGroupBox>(paramBox, paramBoxLayout, "groupBox6_3_2");
    groupBox6_3_2Layout = boxLayout<QVBoxLayout>(groupBox6_3_2);
    buildStrategyCombos(groupBox6_3_2, groupBox6_3_2Layout, 140);
    buildAccountLabels(paramBox, paramBoxLayout, QSizePolicy::Fixed,
                       new QSpacerItem(91, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    pageAreaLayout->addWidget(groupBox11);
}

void MainDialogSimple::buildStrategyButtonsGroup()
{
    // Passphrase and recipient strategies.
    groupBox14 = addWidget<QGroupBox>(pageArea, pageAreaLayout, "groupBox14");
    groupBox14->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Minimum);
    groupBox14Layout = boxLayout<QHBoxLayout>(groupBox14);
    buildStrategyButtons(groupBox14, groupBox14Layout,
                         new QSpacerItem(16, 20, QSizePolicy::Minimum, QSizePolicy::Minimum));
    for (QPushButton *button : {buttonLoginSettings, buttonRecipientStrategy}) {
        button->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
        button->setMinimumWidth(150);
    }
}

void MainDialogSimple::buildAppearanceGroup()
{
    // Appearance.
    groupBox17 = addWidget<QGroupBox>(pageArea, pageAreaLayout, "groupBox17");
    groupBox17Layout = boxLayout<QVBoxLayout>(groupBox17);
    buildAppearanceBoxes(groupBox17, groupBox17Layout);
}

void MainDialogSimple::buildActions()
{
    // Actions. The simple-mode entry only shows the current mode, so it is
    // checked and cannot be chosen; the update action is in no menu.
    switchToSimpleModeAction = makeAction(this, "switchToSimpleModeAction");
    switchToSimpleModeAction->setCheckable(true);
    switchToSimpleModeAction->setChecked(true);
    switchToSimpleModeAction->setEnabled(false);
    switchToExpertModeAction = makeAction(this, "switchToExpertModeAction");
    switchToExpertModeAction->setCheckable(false);
    buildMenuBar(*this, switchToExpertModeAction);
    manualUpdate = makeAction(this, "manualUpdate");
    manualUpdate->setEnabled(false);
}

MainDialogSimple::~MainDialogSimple() = default;

void MainDialogSimple::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::LanguageChange)
        languageChange();
    QMainWindow::changeEvent(event);
}

void MainDialogSimple::languageChange()
{
    setWindowTitle(tr("Quorlix Options (Simple Mode)"));
    setToolTip(QString());
    translateFrame(staticMetaObject.className());
    translatePanel(staticMetaObject.className());

    groupBox11->setTitle(tr("Quorlix Accounts"));
    buttonRemoveAddress->setToolTip(tr("Disable the selected account"));
    groupBox6_3_2->setTitle(tr("Security Strategy"));
    signingStrategy->setWhatsThis(QString());
    groupBox14->setTitle(QString());
    groupBox17->setTitle(tr("Appearance"));

    setActionTexts(switchToExpertModeAction, tr("&Expert Mode"), tr("Switch to expert mode GUI"));
    manualUpdate->setIconText(tr("Check for update"));
    manualUpdate->setText(tr("Check for update"));
}

// The headers live under include/, outside the sources that AUTOMOC scans.
#include "guiforms/moc_maindialogsimple.cpp"
