// The find form of the help window: widgets, grid layout, starting state.
#include <guiforms/finddialog.h>

#include "dialog_test_support.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>

namespace {

using formtest::WidgetRow;

const std::vector<WidgetRow> widgets = {
    {"labelSearch_string", "QLabel", "Search for:", "", nullptr},
    {"lineeditSearch_string", "QLineEdit", "", "", nullptr},
    {"buttonFind", "QPushButton", "&Find", "", "Alt+F"},
    {"buttonClose", "QPushButton", "&Close", "", "Alt+C"},
    {"checkboxCase_sensitive", "QCheckBox", "Case sensitive", "", ""},
    {"checkboxWhole_word", "QCheckBox", "Whole word matches only", "", ""},
    {"checkboxSearch_backwards", "QCheckBox", "Search backwards", "", ""},
    {"labelInfo", "QLabel", "", "", nullptr},
};

TEST(FindDialogTest, WidgetsStartingStateAndTabOrder)
{
    FindDialog d;
    formtest::expectWidgets(d, widgets);
    EXPECT_EQ(d.labelInfo, d.findChild<QLabel *>("labelInfo"));
    EXPECT_EQ(d.labelSearch_string->buddy(), d.lineeditSearch_string);
    EXPECT_FALSE(d.buttonFind->isEnabled());
    for (QCheckBox *box : {d.checkboxCase_sensitive, d.checkboxWhole_word,
                           d.checkboxSearch_backwards})
        EXPECT_FALSE(box->isChecked()) << box->objectName().toStdString();
    EXPECT_EQ(d.lineeditSearch_string->minimumWidth(), 200);
    EXPECT_EQ(d.labelInfo->sizePolicy().horizontalPolicy(), QSizePolicy::Expanding);
    EXPECT_EQ(d.labelInfo->sizePolicy().verticalPolicy(), QSizePolicy::Minimum);
    EXPECT_EQ(d.labelInfo->minimumSize(), QSize(0, 0));
    EXPECT_EQ(formtest::tabChain(d, widgets),
              QStringList({"lineeditSearch_string", "buttonFind", "buttonClose",
                           "checkboxCase_sensitive", "checkboxWhole_word",
                           "checkboxSearch_backwards"}));
}

// The outcome of the last search stays through a language change.
TEST(FindDialogTest, LanguageChangeKeepsTheSearchOutcome)
{
    FindDialog d;
    {
        formtest::ScopedTranslator translator("FindDialog");
        EXPECT_EQ(d.windowTitle(), "T:Find");
        formtest::expectWidgets(d, widgets, "T:");
    }
    d.labelInfo->setText("Nothing found");
    {
        formtest::ScopedTranslator translator("FindDialog");
        EXPECT_EQ(d.labelInfo->text(), "Nothing found");
    }
    EXPECT_EQ(d.labelInfo->text(), "Nothing found");
}

TEST(FindDialogTest, GridLayoutAndNoWiring)
{
    FindDialog d;
    formtest::expectLayouts(
        d, {
               {"FindDialogLayout", "11,11,11,11/6: [searchRowLayout]@0,0,1,1 "
                                    "[buttonColumnLayout]@0,1,2,1 [optionColumnLayout]@1,0,1,1"},
               {"searchRowLayout", "0,0,0,0/6: labelSearch_string lineeditSearch_string"},
               {"buttonColumnLayout", "0,0,0,0/6: buttonFind buttonClose spacer 20x31 V"},
               {"optionColumnLayout", "0,0,0,0/6: checkboxCase_sensitive checkboxWhole_word "
                                      "checkboxSearch_backwards labelInfo"},
           });
    d.buttonFind->setEnabled(true);
    for (QPushButton *b : {d.buttonFind, d.buttonClose})
        EXPECT_EQ(formtest::resultAfterClick(d, b), -7) << b->objectName().toStdString();
}

} // namespace
