// The protocol entry dialog: widgets, tool tips, port range, protocol list.
#include <guiforms/protportdialog.h>

#include "dialog_test_support.h"

#include <QCheckBox>
#include <QComboBox>
#include <QSpinBox>
#include <QValidator>

namespace {

using formtest::WidgetRow;

const std::vector<WidgetRow> widgets = {
    {"textLabel1", "QLabel", "Port:", "", nullptr},
    {"port", "QSpinBox", "", "Assigned port", nullptr},
    {"textLabel2", "QLabel", "Protocol:", "", nullptr},
    {"prot", "QComboBox", "", "Protocol", nullptr},
    {"active", "QCheckBox", "Activate", "Activate Quorlix processing of this protocol", ""},
    {"buttonOk", "QPushButton", "&OK", "", ""},
    {"buttonCancel", "QPushButton", "&Cancel", "", ""},
};

const QStringList protocols = {"SMTP", "POP3", "ssmtp", "SPOP3", "IMAP", "IMAPS"};

TEST(ProtPortDialogTest, WidgetsTextsAndTabOrder)
{
    ProtPortDialog d;
    formtest::expectWidgets(d, widgets);
    EXPECT_EQ(d.prot, d.findChild<QComboBox *>("prot"));
    EXPECT_EQ(formtest::comboItems(*d.prot), protocols);
    EXPECT_FALSE(d.prot->isEditable());
    EXPECT_FALSE(d.active->isChecked());
    EXPECT_EQ(d.port->value(), 0);
    EXPECT_EQ(formtest::tabChain(d, widgets),
              QStringList({"port", "prot", "active", "buttonOk", "buttonCancel"}));
}

TEST(ProtPortDialogTest, LanguageChangeRefillsTheProtocolList)
{
    ProtPortDialog d;
    d.prot->addItem("NNTP");
    {
        formtest::ScopedTranslator translator("ProtPortDialog");
        formtest::expectWidgets(d, widgets, "T:");
        QStringList translated;
        for (const QString &p : protocols)
            translated << "T:" + p;
        EXPECT_EQ(formtest::comboItems(*d.prot), translated);
    }
    EXPECT_EQ(formtest::comboItems(*d.prot), protocols);
}

// The field keeps every number of up to six digits as typed, so that a
// port above 65535 is refused with a word at OK instead of being cut to
// its first digits: "70000" must not become 7000, nor "655351" 65535.
TEST(ProtPortDialogTest, PortKeepsWhatIsTypedUpToSixDigits)
{
    ProtPortDialog d;
    EXPECT_EQ(d.port->minimum(), 0);
    const QAbstractSpinBox &field = *d.port;
    const struct {
        const char *typed;
        QValidator::State state;
    } cases[] = {
        {"0", QValidator::Acceptable},      {"65535", QValidator::Acceptable},
        {"65536", QValidator::Acceptable},  {"70000", QValidator::Acceptable},
        {"655351", QValidator::Acceptable}, {"999999", QValidator::Acceptable},
        {"1000000", QValidator::Invalid},   {"-1", QValidator::Invalid},
    };
    for (const auto &c : cases) {
        QString text = QString::fromLatin1(c.typed);
        int at = text.size();
        EXPECT_EQ(field.validate(text, at), c.state) << c.typed;
    }
    d.port->setValue(70000);
    EXPECT_EQ(d.port->value(), 70000);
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
    EXPECT_TRUE(d.buttonOk->isDefault());
    EXPECT_EQ(formtest::resultAfterClick(d, d.buttonOk), QDialog::Accepted);
    EXPECT_EQ(formtest::resultAfterClick(d, d.buttonCancel), QDialog::Rejected);
}

} // namespace
