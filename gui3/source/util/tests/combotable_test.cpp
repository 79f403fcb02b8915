// One value table fills a combo box and reads it back.
#include <guiutil/combotable.h>

#include <QComboBox>

#include <gtest/gtest.h>

TEST(ComboTable, FillsAndReadsBackThroughOneTable)
{
    // Two values on one item: the first row is the value read back.
    const guiutil::ComboTable table{{'f', 0}, {'P', 1}, {'M', 2}, {'N', 2}};
    QComboBox box;
    box.addItems({"Full", "Partial", "Minimal", "Unnamed"});

    struct Case {
        int value;
        int shownIndex;  // -1: the box keeps its item
        int readBack;
    };
    const Case cases[] = {{'f', 0, 'f'}, {'P', 1, 'P'}, {'M', 2, 'M'}, {'N', 2, 'M'}, {'x', -1, 'P'}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        box.setCurrentIndex(1);
        EXPECT_EQ(table.show(&box, c.value), c.shownIndex >= 0);
        EXPECT_EQ(box.currentIndex(), c.shownIndex >= 0 ? c.shownIndex : 1);
        EXPECT_EQ(table.read(&box), std::optional<int>(c.readBack));
    }
    box.setCurrentIndex(3);
    EXPECT_EQ(table.read(&box), std::nullopt);
    box.setCurrentIndex(-1);
    EXPECT_EQ(table.read(&box), std::nullopt);
}

// A value without an item is shown as it is, in an item of its own that
// reads back as that value and goes when the box shows another value.
TEST(ComboTable, ValueInEffectGetsAnItemOfItsOwnUntilTheNextFill)
{
    const guiutil::ComboTable table{{'f', 0}, {'P', 1}, {'M', 2}};
    QComboBox box;
    box.addItems({"Full", "Partial", "Minimal"});

    table.showInEffect(&box, 'N', "Never");
    EXPECT_EQ(box.count(), 4);
    EXPECT_EQ(box.currentText(), "Never");
    EXPECT_EQ(table.read(&box), std::optional<int>('N'));
    box.setCurrentIndex(2);
    EXPECT_EQ(table.read(&box), std::optional<int>('M'));
    box.setCurrentIndex(3);
    EXPECT_EQ(table.read(&box), std::optional<int>('N'));

    table.showInEffect(&box, 'x', "Other");  // one such item at most
    EXPECT_EQ(box.count(), 4);
    EXPECT_EQ(table.read(&box), std::optional<int>('x'));
    table.showInEffect(&box, 'P', "unused");
    EXPECT_EQ(box.count(), 3);
    EXPECT_EQ(box.currentIndex(), 1);
}

// A menu listed in an order of its own: each item stands for its
// enumerator's number, whatever place that number has.
TEST(ComboTable, MenuTableMapsItemsToTheNumbersOfTheirEnumerators)
{
    enum class Choice { Low = 0, High = 7, Mid = 3 };
    const guiutil::ComboTable table =
        guiutil::menuTable(std::array<Choice, 3>{Choice::High, Choice::Low, Choice::Mid});
    const std::pair<int, int> itemAndValue[] = {{0, 7}, {1, 0}, {2, 3}};
    for (const auto& [item, value] : itemAndValue) {
        EXPECT_EQ(table.valueOf(item), std::optional<int>(value)) << item;
        EXPECT_EQ(table.indexOf(value), std::optional<int>(item)) << value;
    }
    EXPECT_EQ(table.valueOf(3), std::nullopt);
    EXPECT_EQ(table.indexOf(1), std::nullopt);
}
