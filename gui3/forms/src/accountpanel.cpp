// The account panel's widgets, layouts and texts (see accountpanel.h).
#include <guiforms/accountpanel.h>

#include <QBoxLayout>
#include <QComboBox>
#include <QCoreApplication>
#include <QGroupBox>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QSpacerItem>

#include "mainwindowparts.h"

using namespace formparts;

// Puts the account list at the top of `column` and, below it, a row of two button columns: Add
// above Import on the left, Disable (buttonRemoveAddress) above Export on the right. It returns
// both columns so that the caller can add further widgets to them after these buttons.
AccountPanel::ButtonColumns AccountPanel::buildAccountList(QWidget *box, QBoxLayout *column)
{
    addresses = addWidget<QListWidget>(box, column, "addresses");
    auto *buttons = nestedLayout<QHBoxLayout>();
    const ButtonColumns columns{nestedLayout<QVBoxLayout>(), nestedLayout<QVBoxLayout>()};
    buttonAddAddress = addWidget<QPushButton>(box, columns.left, "buttonAddAddress");
    buttonImport = addWidget<QPushButton>(box, columns.left, "buttonImport");
    buttons->addLayout(columns.left);
    buttonRemoveAddress = addWidget<QPushButton>(box, columns.right, "buttonRemoveAddress");
    buttonExport = addWidget<QPushButton>(box, columns.right, "buttonExport");
    // Export is built disabled; translatePanel still gives it its text, shortcut and tool tip.
    buttonExport->setEnabled(false);
    buttons->addLayout(columns.right);
    column->addLayout(buttons);
    return columns;
}

// Neither combo is editable, so only the items from translatePanel can be chosen. Only the
// encryption combo gets a fixed height and the caller's minimum width; the signing combo keeps its
// default size policy.
void AccountPanel::buildStrategyCombos(QWidget *box, QBoxLayout *column, int minimumWidth)
{
    encryptionStrategy = addWidget<QComboBox>(box, column, "encryptionStrategy");
    encryptionStrategy->setEditable(false);
    encryptionStrategy->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Fixed);
    encryptionStrategy->setMinimumWidth(minimumWidth);
    signingStrategy = addWidget<QComboBox>(box, column, "signingStrategy");
    signingStrategy->setEditable(false);
}

// The state label's horizontal policy comes from the window. It is at least 180 by 35, and the
// primary label at least 180 by 15. The caller's spacer goes into the Default button's row ahead
// of the button, and the layout takes ownership of it.
void AccountPanel::buildAccountLabels(QWidget *box, QBoxLayout *column, QSizePolicy::Policy stateHorizontal,
                                      QSpacerItem *defaultsSpacer)
{
    accountLabel = addWidget<QLabel>(box, column, "accountLabel");
    accountLabel->setSizePolicy(stateHorizontal, QSizePolicy::Minimum);
    accountLabel->setMinimumSize(180, 35);
    primaryLabel = addWidget<QLabel>(box, column, "primaryLabel");
    primaryLabel->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Minimum);
    primaryLabel->setMinimumSize(180, 15);
    auto *defaultsRow = nestedLayout<QHBoxLayout>();
    defaultsRow->addItem(defaultsSpacer);
    buttonDefaults = addWidget<QPushButton>(box, defaultsRow, "buttonDefaults");
    column->addLayout(defaultsRow);
}

void AccountPanel::buildStrategyButtons(QWidget *parent, QBoxLayout *row, QSpacerItem *between)
{
    buttonLoginSettings = addWidget<QPushButton>(parent, row, "buttonLoginSettings");
    // A null spacer places the two strategy buttons directly next to each other.
    if (between)
        row->addItem(between);
    buttonRecipientStrategy = addWidget<QPushButton>(parent, row, "buttonRecipientStrategy");
}

void AccountPanel::translatePanel(const char *context)
{
    // Every text goes through this lambda, so the whole panel is translated in the single context
    // the window passes.
    const auto tr = [context](const char *text) { return QCoreApplication::translate(context, text); };
    // The shortcut is translated separately from the label, so a translator who moves a mnemonic
    // must change its key too, as "A&dd" goes with "Alt+D".
    setButtonText(buttonAddAddress, tr("A&dd"), tr("Alt+D"));
    buttonAddAddress->setToolTip(tr("Add a new account"));
    setButtonText(buttonImport, tr("&Import"), tr("Alt+I"));
    buttonImport->setToolTip(tr("Import account data from a file"));
    setButtonText(buttonRemoveAddress, tr("Di&sable"), tr("Alt+S"));
    setButtonText(buttonExport, tr("&Export"), tr("Alt+E"));
    buttonExport->setToolTip(tr("Export this account data to a file"));
    // paramBox's title and the state and primary labels are the selected
    // account's, set by the account control: a language change keeps them.

    setComboItems(encryptionStrategy, {tr("Refuse unencrypted"), tr("Warn if unencrypted"),
                                       tr("Try to encrypt"), tr("Never encrypt")});
    encryptionStrategy->setToolTip(tr("Encryption strategy for the selected account"));
    encryptionStrategy->setAccessibleName(tr("Encryption strategy"));
    // Item order sets each combo index: encryption 0 to 3 from refuse to never, signing 0 always
    // and 1 never. Reordering these lists changes which choice an index names.
    setComboItems(signingStrategy, {tr("Always sign"), tr("Never sign")});
    signingStrategy->setToolTip(tr("Signing strategy for the selected account"));
    signingStrategy->setAccessibleName(tr("Signing strategy"));
    buttonDefaults->setText(tr("Default"));
    buttonDefaults->setToolTip(tr("Restore default security strategies for this account"));
    buttonLoginSettings->setText(tr("Change Passphrase"));
    buttonLoginSettings->setToolTip(tr("Change your login passphrase"));
    buttonRecipientStrategy->setText(tr("Individual Recipient Strategies"));
    buttonRecipientStrategy->setToolTip(tr("Security strategies for individual recipients"));
}
