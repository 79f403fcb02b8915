// How a combo box shows a configuration value: which item stands for which
// value, written once and used both ways, to fill the box from a record and
// to read the record's value back from the box.
#ifndef GUIUTIL_COMBOTABLE_H
#define GUIUTIL_COMBOTABLE_H

#include <QString>

#include <array>
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <utility>
#include <vector>

class QComboBox;

namespace guiutil {

class ComboTable {
public:
    struct Item {
        int value;
        int index;
    };

    // Rows of (value, item index). Two values may share an item (the box
    // then shows both alike); the first row of an item is its value.
    ComboTable(std::initializer_list<Item> items) : m_items(items) {}
    explicit ComboTable(std::vector<Item> items) : m_items(std::move(items)) {}

    // The item that shows value; nullopt when no row names the value.
    std::optional<int> indexOf(int value) const;
    // The value an item stands for; nullopt for an item no row names.
    std::optional<int> valueOf(int index) const;

    // Selects the item of value and returns true; returns false, leaving the
    // box as it was, when the table has no row for value.
    bool show(QComboBox* box, int value) const;
    // Shows value as it is: its item, or, for a value no row names, an item
    // of its own with text after the box's items, which reads back as value
    // and goes again when the box next shows a value (so a box never offers
    // more than one such item).
    void showInEffect(QComboBox* box, int value, const QString& text) const;
    // The value of the box's current item; nullopt when no row names it
    // and it is no item of its own.
    std::optional<int> read(const QComboBox* box) const;

private:
    std::vector<Item> m_items;
};

// The table of a menu whose items are order's enumerators, first item
// first; an item stands for its enumerator's number.
template <class Enum, std::size_t N>
ComboTable menuTable(const std::array<Enum, N>& order)
{
    std::vector<ComboTable::Item> items;
    for (std::size_t i = 0; i < N; ++i)
        items.push_back({static_cast<int>(order[i]), static_cast<int>(i)});
    return ComboTable(std::move(items));
}

}  // namespace guiutil

#endif  // GUIUTIL_COMBOTABLE_H
