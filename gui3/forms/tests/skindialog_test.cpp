// The skin dialog: widgets, accelerators, the design list, icon and wiring.
#include <guiforms/skindialog.h>

#include "dialog_test_support.h"

#include <QIcon>
#include <QImage>
#include <QListWidget>

namespace {

using formtest::WidgetRow;

// Checks the skin dialog: its widgets and accelerators from the table, the two design items in the
// skin list, tab order, layouts, the window icon's size and transparency, and which buttons close
// the dialog. The language test shows that only the list items the form created are retranslated.
// Items put into the list later keep their text, even one equal to a design item, and the current
// row stays.
const std::vector<WidgetRow> widgets = {
    {"textLabel2", "QLabel", "Directory:", "", nullptr},
    {"directory", "QLineEdit", "", "", nullptr},
    {"buttonChange", "QPushButton", "Chan&ge", "", "Alt+G"},
    {"textLabel1", "QLabel", "Available Skins:", "", nullptr},
    {"skinContainer", "QListWidget", "", "", nullptr},
    {"buttonSetAsSkin", "QPushButton", "Set as Skin", "", ""},
    {"buttonHelp", "QPushButton", "&Help", "", "F1"},
    {"buttonOk", "QPushButton", "&OK", "", ""},
    {"buttonCancel", "QPushButton", "&Cancel", "", ""},
};

TEST(SkinDialogTest, WidgetsTextsAndTabOrder)
{
    SkinDialog d;
    formtest::expectWidgets(d, widgets);
    EXPECT_EQ(d.skinContainer, d.findChild<QListWidget *>("skinContainer"));
    // The form ships these two list items, in this order.
    EXPECT_EQ(formtest::listItems(*d.skinContainer), QStringList({"Platinum", "SGI"}));
    // Labels are not Tab stops; the chain runs from the directory field down to Cancel.
    EXPECT_EQ(formtest::tabChain(d, widgets),
              QStringList({"directory", "buttonChange", "skinContainer", "buttonSetAsSkin",
                           "buttonHelp", "buttonOk", "buttonCancel"}));
}

// A language change retitles the design items and leaves the skins a
// controller listed in their place, with the one chosen.
TEST(SkinDialogTest, LanguageChangeRetitlesOnlyTheDesignItems)
{
    SkinDialog d;
    {
        formtest::ScopedTranslator translator("SkinDialog");
        EXPECT_EQ(d.windowTitle(), "T:Skins");
        formtest::expectWidgets(d, widgets, "T:");
        EXPECT_EQ(formtest::listItems(*d.skinContainer), QStringList({"T:Platinum", "T:SGI"}));
    }
    // With the translator gone, the design items return to their source texts.
    EXPECT_EQ(formtest::listItems(*d.skinContainer), QStringList({"Platinum", "SGI"}));

    // Replaces the design items with others, one sharing a design text. Retranslation must still
    // leave both alone, so it does not match items by their text.
    d.skinContainer->clear();
    d.skinContainer->addItems({"Aqua", "SGI"});
    d.skinContainer->setCurrentRow(1);
    {
        formtest::ScopedTranslator translator("SkinDialog");
        EXPECT_EQ(formtest::listItems(*d.skinContainer), QStringList({"Aqua", "SGI"}));
    }
    // The current row chosen before the language change survives it.
    EXPECT_EQ(d.skinContainer->currentRow(), 1);
}

TEST(SkinDialogTest, Layouts)
{
    SkinDialog d;
    formtest::expectLayouts(
        d, {
               {"SkinDialogLayout",
                "11,11,11,11/6: [layout82] textLabel1 skinContainer [layout110] [Layout1]"},
               {"layout82", "0,0,0,0/6: textLabel2 directory buttonChange"},
               {"layout110", "0,0,0,0/6: spacer 321x20 H buttonSetAsSkin"},
               {"Layout1", "0,0,0,0/6: buttonHelp spacer 20x20 H buttonOk buttonCancel"},
           });
}

TEST(SkinDialogTest, WindowIconIsTheStoredMark)
{
    SkinDialog d;
    const QIcon icon = d.windowIcon();
    ASSERT_FALSE(icon.isNull());
    // Requested at 46x55, the pixmap comes back at exactly that size.
    const QImage image = icon.pixmap(QSize(46, 55)).toImage();
    EXPECT_EQ(image.size(), QSize(46, 55));
    EXPECT_TRUE(image.hasAlphaChannel());
    // The existing comments mark a transparent corner and an opaque point on the ring's left side.
    EXPECT_EQ(qAlpha(image.pixel(0, 0)), 0);     // transparent ground
    EXPECT_EQ(qAlpha(image.pixel(2, 27)), 255);  // the ring's left side
}

TEST(SkinDialogTest, OnlyOkIsWired)
{
    SkinDialog d;
    // OK is the default button, and Help also takes the default role when focused.
    EXPECT_TRUE(d.buttonOk->isDefault());
    EXPECT_TRUE(d.buttonHelp->autoDefault());
    EXPECT_EQ(formtest::resultAfterClick(d, d.buttonOk), QDialog::Accepted);
    EXPECT_EQ(formtest::resultAfterClick(d, d.buttonCancel), QDialog::Rejected);
    // Change, Set as Skin and Help must give -7 rather than either dialog result, so none of them
    // closes the dialog.
    for (QPushButton *unwired : {d.buttonChange, d.buttonSetAsSkin, d.buttonHelp})
        EXPECT_EQ(formtest::resultAfterClick(d, unwired), -7) << unwired->objectName().toStdString();
}

} // namespace
