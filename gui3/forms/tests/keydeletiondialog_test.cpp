// The account deactivation dialog: texts, fixed size, and that Return cancels.
#include <guiforms/keydeletiondialog.h>

#include "dialog_test_support.h"

#include <QApplication>
#include <QKeyEvent>
#include <QLabel>

namespace {

using formtest::WidgetRow;

const char caution[] =
    "<blockquote>CAUTION!\n\n\nHere you can disable the security for the selected email "
    "account.\n\nIn the future you will not be able to sign or encrypt any emails from this "
    "account.\n\n<br><br>To disable the security for an email address, you need to be "
    "connected to the Internet!\n\n</blockquote>";

const std::vector<WidgetRow> widgets = {
    {"textLabel1", "QLabel", caution, "", nullptr},
    {"buttonRevoke", "QPushButton", "&Disable Account", "", "Alt+D"},
    {"buttonDelete", "QPushButton", "&Advanced", "Advanced deactivation options", "Alt+A"},
    {"buttonCancel", "QPushButton", "&Cancel", "", ""},
};

TEST(KeyDeletionDialogTest, WidgetsTextsAndTabOrder)
{
    KeyDeletionDialog d;
    formtest::expectWidgets(d, widgets);
    EXPECT_EQ(d.textLabel1->textFormat(), Qt::RichText);
    EXPECT_TRUE(d.buttonDelete->isEnabled());
    EXPECT_EQ(formtest::tabChain(d, widgets),
              QStringList({"buttonRevoke", "buttonDelete", "buttonCancel"}));
    {
        formtest::ScopedTranslator translator("KeyDeletionDialog");
        EXPECT_EQ(d.windowTitle(), "T:Quorlix Account Deactivation");
        formtest::expectWidgets(d, widgets, "T:");
    }
    // The account it is about stays named through a language change.
    d.setAccount("ann.example.org");
    {
        formtest::ScopedTranslator translator("KeyDeletionDialog");
        EXPECT_EQ(d.windowTitle(), "T:Quorlix Account Deactivation: ann.example.org");
    }
    EXPECT_EQ(d.windowTitle(), "Quorlix Account Deactivation: ann.example.org");
}

TEST(KeyDeletionDialogTest, Layouts)
{
    KeyDeletionDialog d;
    formtest::expectLayouts(
        d, {
               {"KeyDeletionDialogLayout", "11,11,11,11/6: textLabel1 spacer 20x20 V [layout47]"},
               {"layout47", "0,0,0,0/6: spacer 35x20 H buttonRevoke spacer 16x20 H buttonDelete "
                            "spacer 20x20 H buttonCancel spacer 34x20 H"},
           });
    const QSizePolicy p = d.sizePolicy();
    EXPECT_EQ(p.horizontalPolicy(), QSizePolicy::Preferred);
    EXPECT_EQ(p.verticalPolicy(), QSizePolicy::Preferred);
    EXPECT_EQ(p.horizontalStretch(), 160);
    EXPECT_EQ(p.verticalStretch(), 144);
}

// The size grip is on, yet the dialog keeps 400 x 270 whatever is asked.
TEST(KeyDeletionDialogTest, CannotBeResized)
{
    KeyDeletionDialog d;
    d.show();
    QApplication::processEvents();
    EXPECT_TRUE(d.isSizeGripEnabled());
    EXPECT_EQ(d.size(), QSize(400, 270));
    EXPECT_EQ(d.minimumSize(), QSize(400, 270));
    EXPECT_EQ(d.maximumSize(), QSize(400, 270));
    d.resize(640, 480);
    QApplication::processEvents();
    EXPECT_EQ(d.size(), QSize(400, 270));
    d.resize(100, 100);
    QApplication::processEvents();
    EXPECT_EQ(d.size(), QSize(400, 270));
}

// Return must not disable an account: Cancel is the default button.
TEST(KeyDeletionDialogTest, ReturnCancelsAndOnlyRevokeAccepts)
{
    KeyDeletionDialog d;
    EXPECT_TRUE(d.buttonCancel->isDefault());
    EXPECT_FALSE(d.buttonRevoke->isDefault());
    EXPECT_TRUE(d.buttonRevoke->autoDefault());

    d.show();
    QApplication::processEvents();
    d.setResult(-7);
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    QApplication::sendEvent(&d, &press);
    EXPECT_EQ(d.result(), QDialog::Rejected);
    EXPECT_FALSE(d.isVisible());

    EXPECT_EQ(formtest::resultAfterClick(d, d.buttonDelete), -7);  // left to the account controls
    EXPECT_EQ(formtest::resultAfterClick(d, d.buttonRevoke), QDialog::Accepted);
    EXPECT_EQ(formtest::resultAfterClick(d, d.buttonCancel), QDialog::Rejected);
}

} // namespace
