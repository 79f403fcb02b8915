// Combo boxes filled from and read back through one value table.
#include <guiutil/combotable.h>

#include <QComboBox>

namespace guiutil {

std::optional<int> ComboTable::indexOf(int value) const
{
    for (const Item& item : m_items)
        if (item.value == value)
            return item.index;
    return std::nullopt;
}

std::optional<int> ComboTable::valueOf(int index) const
{
    for (const Item& item : m_items)
        if (item.index == index)
            return item.value;
    return std::nullopt;
}

bool ComboTable::show(QComboBox* box, int value) const
{
    const std::optional<int> index = indexOf(value);
    if (!index)
        return false;
    box->setCurrentIndex(*index);
    return true;
}

std::optional<int> ComboTable::read(const QComboBox* box) const
{
    return valueOf(box->currentIndex());
}

}  // namespace guiutil
