// The protocol entry dialog: widgets, tool tips, the port field, protocol list.
#include <guiforms/protportdialog.h>

#include "dialog_test_support.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>

namespace {

using formtest::WidgetRow;

// Checks the protocol entry dialog against a widget table through the shared formtest helpers:
// names, classes, texts, tool tips, the protocol list, tab order, layouts, and what OK and Cancel
// do to the dialog's result. The language-change test installs a prefixing translator for one
// scope. Inside that scope every text and combo item must carry the prefix; after the scope they
// must lose it, and the chosen protocol must survive both changes.
const std::vector<WidgetRow> widgets = {
    {"textLabel1", "QLabel", "Port:", "", nullptr},
    {"port", "QLineEdit", "", "Assigned port", nullptr},
    {"textLabel2", "QLabel", "Protocol:", "", nullptr},
    {"prot", "QComboBox", "", "Protocol", nullptr},
    {"active", "QCheckBox", "Activate", "Activate Quorlix processing of this protocol", ""},
    {"buttonOk", "QPushButton", "&OK", "", ""},
    {"buttonCancel", "QPushButton", "&Cancel", "", ""},
};

// Order matters: the language test picks index 3, which is "SPOP3".
const QStringList protocols = {"SMTP", "POP3", "ssmtp", "SPOP3", "IMAP", "IMAPS"};

TEST(ProtPortDialogTest, WidgetsTextsAndTabOrder)
{
    ProtPortDialog d;
    formtest::expectWidgets(d, widgets);
    EXPECT_EQ(d.prot, d.findChild<QComboBox *>("prot"));
    EXPECT_EQ(formtest::comboItems(*d.prot), protocols);
    EXPECT_FALSE(d.prot->isEditable());
    EXPECT_FALSE(d.active->isChecked());
    // Empty, and it takes whatever is typed: OK names it when it is no port.
    EXPECT_EQ(d.port->text(), "");
    // No validator, so the field accepts any text.
    EXPECT_EQ(d.port->validator(), nullptr);
    // Tab visits the two fields and the check box in reading order, then OK and Cancel; the labels
    // are not stops.
    EXPECT_EQ(formtest::tabChain(d, widgets),
              QStringList({"port", "prot", "active", "buttonOk", "buttonCancel"}));
}

// A language change retitles the protocols and keeps the one chosen.
TEST(ProtPortDialogTest, LanguageChangeKeepsTheChosenProtocol)
{
    ProtPortDialog d;
    // Chosen before translating, so the test can see the choice survive both retranslations.
    d.prot->setCurrentIndex(3);
    {
        formtest::ScopedTranslator translator("ProtPortDialog");
        formtest::expectWidgets(d, widgets, "T:");
        QStringList translated;
        for (const QString &p : protocols)
            translated << "T:" + p;
        EXPECT_EQ(formtest::comboItems(*d.prot), translated);
        // Retitling must not reset the current index.
        EXPECT_EQ(d.prot->currentIndex(), 3);
    }
    // Leaving the scope removes the translator, and the items return to their source texts.
    EXPECT_EQ(formtest::comboItems(*d.prot), protocols);
    EXPECT_EQ(d.prot->currentText(), "SPOP3");
}

TEST(ProtPortDialogTest, LayoutsAndButtons)
{
    ProtPortDialog d;
    formtest::expectLayouts(
        d, {
               {"ProtPortDialogLayout", "11,11,11,11/6: [layout164] [Layout1]"},
               {"layout164", "0,0,0,0/6: [layout162] [layout163] active"},
               {"layout162", "0,0,0,0/6: textLabel1 port"},
               {"layout163", "0,0,0,0/6: textLabel2 prot"},
               {"Layout1", "0,0,0,0/6: spacer 20x20 H buttonOk buttonCancel"},
           });
    // OK is the default button, so Enter accepts.
    EXPECT_TRUE(d.buttonOk->isDefault());
    EXPECT_EQ(formtest::resultAfterClick(d, d.buttonOk), QDialog::Accepted);
    EXPECT_EQ(formtest::resultAfterClick(d, d.buttonCancel), QDialog::Rejected);
}

} // namespace
