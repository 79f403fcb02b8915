// Account list rows that paint with their own font and colour. Qt 6 list
// widgets paint through a delegate, so the first row added to a list puts
// one in place that hands each UeberItem row to its own paint.
#include <guiaccounts/ueberitem.h>

#include <QApplication>
#include <QListWidget>
#include <QPainter>
#include <QPalette>
#include <QStyle>
#include <QStyledItemDelegate>

namespace widgetutil {

namespace {

class UeberItemDelegate : public QStyledItemDelegate {
public:
    explicit UeberItemDelegate(QListWidget* list) : QStyledItemDelegate(list), m_list(list) {}

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        UeberItem* row = dynamic_cast<UeberItem*>(m_list->item(index.row()));
        if (row == nullptr) {
            QStyledItemDelegate::paint(painter, option, index);
            return;
        }
        // The selection highlight as the style draws it, then the text in
        // the row's own colour and font.
        QStyleOptionViewItem panel(option);
        initStyleOption(&panel, index);
        panel.text.clear();
        const QWidget* widget = option.widget;
        QStyle* style = widget ? widget->style() : QApplication::style();
        style->drawControl(QStyle::CE_ItemViewItem, &panel, painter, widget);
        // The text colour on the highlight from the same colour group the
        // style drew the highlight with.
        QPalette palette = option.palette;
        if (!(option.state & QStyle::State_Enabled))
            palette.setCurrentColorGroup(QPalette::Disabled);
        else if (!(option.state & QStyle::State_Active))
            palette.setCurrentColorGroup(QPalette::Inactive);
        else
            palette.setCurrentColorGroup(QPalette::Active);
        row->paint(painter, option.rect, palette);
    }

private:
    QListWidget* m_list;
};

} // namespace

UeberItem::UeberItem(QListWidget* list, const QString& text) : QListWidgetItem(text, list, Type)
{
    if (list != nullptr && dynamic_cast<UeberItemDelegate*>(list->itemDelegate()) == nullptr)
        list->setItemDelegate(new UeberItemDelegate(list));
}

UeberItem::~UeberItem() = default;

QColor UeberItem::paintColour()
{
    const QListWidget* list = listWidget();
    return paintColour(list != nullptr ? list->palette() : QApplication::palette());
}

QColor UeberItem::paintColour(const QPalette& palette)
{
    const QColor black(0, 0, 0);
    const QColor white(255, 255, 255);
    if (isSelected() && m_colour == black)
        m_colour = white;
    if (!isSelected() && m_colour == white)
        m_colour = black;
    // Any colour of the row's own (the grey of an inactive account) would be
    // hard to read on the highlight: a selected row takes the palette's text
    // colour for highlighted rows, and its font still tells its state.
    if (isSelected())
        return palette.color(QPalette::HighlightedText);
    return m_colour;
}

void UeberItem::paint(QPainter* painter, const QRect& rect)
{
    const QListWidget* list = listWidget();
    paint(painter, rect, list != nullptr ? list->palette() : QApplication::palette());
}

void UeberItem::paint(QPainter* painter, const QRect& rect, const QPalette& palette)
{
    const QColor colour = paintColour(palette);
    painter->save();
    painter->setPen(colour);
    painter->setFont(m_font);
    // A plain text row: three pixels in from the left, centred vertically.
    painter->drawText(rect.adjusted(3, 0, 0, 0), Qt::AlignLeft | Qt::AlignVCenter, text());
    painter->restore();
}

} // namespace widgetutil
