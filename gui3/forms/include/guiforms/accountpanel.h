// The account panel both main windows carry: the account list with its
// Add/Import and Disable/Export buttons, the selected account's box
// (`paramBox`) with the encryption and signing strategy combos, the state
// and primary labels and the Default button, and the Change Passphrase and
// Individual Recipient Strategies buttons.
//
// A plain part of a window, not a widget of its own: a window derives from
// it, so the widgets keep their object names and sit in the window's own
// boxes and layouts, and the controllers fill and read them through this
// one class whichever window it is. What differs between the windows (the
// boxes around the widgets, size policies, the Disable button's tool tip)
// the window passes to the build steps or sets afterwards.
#ifndef GUIFORMS_ACCOUNTPANEL_H
#define GUIFORMS_ACCOUNTPANEL_H

#include <QSizePolicy>

class QBoxLayout;
class QComboBox;
class QGroupBox;
class QLabel;
class QListWidget;
class QPushButton;
class QSpacerItem;
class QVBoxLayout;
class QWidget;

class AccountPanel
{
public:
    QListWidget *addresses;
    QPushButton *buttonAddAddress;
    QPushButton *buttonImport;
    QPushButton *buttonRemoveAddress;
    QPushButton *buttonExport;
    // The selected account's box; the window makes it where it belongs.
    QGroupBox *paramBox;
    QComboBox *encryptionStrategy;
    QComboBox *signingStrategy;
    QLabel *accountLabel;
    QLabel *primaryLabel;
    QPushButton *buttonDefaults;
    QPushButton *buttonLoginSettings;
    QPushButton *buttonRecipientStrategy;

protected:
    AccountPanel() = default;
    ~AccountPanel() = default;
    AccountPanel(const AccountPanel &) = delete;
    AccountPanel &operator=(const AccountPanel &) = delete;

    // The two button columns under the list, where a window with more
    // account buttons appends them.
    struct ButtonColumns {
        QVBoxLayout *left;
        QVBoxLayout *right;
    };

    // The account list over two columns of buttons (Add above Import,
    // Disable above Export, the disabled Export), added to `column`.
    ButtonColumns buildAccountList(QWidget *box, QBoxLayout *column);
    // The encryption combo above the signing combo, both read-only.
    void buildStrategyCombos(QWidget *box, QBoxLayout *column, int minimumWidth);
    // The state and primary labels and, under them, the Default button
    // pushed to the right by `defaultsSpacer`. The labels keep the designed
    // room as their minimum and grow with the controller's texts rather
    // than cutting them.
    void buildAccountLabels(QWidget *box, QBoxLayout *column, QSizePolicy::Policy stateHorizontal,
                            QSpacerItem *defaultsSpacer);
    // Change Passphrase, then `between` (may be none), then Individual
    // Recipient Strategies, added to `row`.
    void buildStrategyButtons(QWidget *parent, QBoxLayout *row, QSpacerItem *between);
    // The texts of all of the above in the window's translation context.
    // The Disable button's tool tip differs between the windows and is
    // left to them.
    void translatePanel(const char *context);
};

#endif
