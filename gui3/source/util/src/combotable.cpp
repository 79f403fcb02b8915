// Combo boxes filled from and read back through one value table.
#include <guiutil/combotable.h>

#include <QComboBox>
#include <QVariant>

namespace guiutil {

namespace {

// Marks the item a value of its own is shown in, and holds the value.
constexpr int kValueInEffectRole = Qt::UserRole + 71;

void dropValueInEffect(QComboBox* box)
{
    for (int i = box->count() - 1; i >= 0; --i)
        if (box->itemData(i, kValueInEffectRole).isValid())
            box->removeItem(i);
}

}  // namespace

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

void ComboTable::showInEffect(QComboBox* box, int value, const QString& text) const
{
    dropValueInEffect(box);
    if (show(box, value))
        return;
    box->addItem(text);
    box->setItemData(box->count() - 1, value, kValueInEffectRole);
    box->setCurrentIndex(box->count() - 1);
}

std::optional<int> ComboTable::read(const QComboBox* box) const
{
    const QVariant own = box->currentData(kValueInEffectRole);
    if (own.isValid())
        return own.toInt();
    return valueOf(box->currentIndex());
}

}  // namespace guiutil
