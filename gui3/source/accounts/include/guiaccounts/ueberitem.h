// widgetutil::UeberItem: a row of the account list boxes that paints itself
// with a font and a colour of its own.
//
// The account controls set m_font and m_colour directly per account state.
// Black text turns white while the row is selected and back to black when
// it is not (the change is kept in m_colour). A selected row paints in the
// palette's colour for highlighted text whatever its own colour, so grey
// rows stay readable on the highlight; unselected rows paint in m_colour.
// The first UeberItem added to a list widget installs the delegate that
// does this painting.
#ifndef GUIACCOUNTS_UEBERITEM_H
#define GUIACCOUNTS_UEBERITEM_H

#include <QColor>
#include <QFont>
#include <QListWidgetItem>
#include <QString>

class QListWidget;
class QPainter;
class QPalette;
class QRect;

namespace widgetutil {

class UeberItem : public QListWidgetItem {
public:
    enum { Type = QListWidgetItem::UserType + 1 };

    // Appends a row with the text to the list (which owns it).
    UeberItem(QListWidget* list, const QString& text);
    ~UeberItem() override;

    // Applies the selection rule to m_colour (the change stays), then draws
    // the text in rect with the paint colour and m_font. Without a palette,
    // the list's (or the application's) is used.
    void paint(QPainter* painter, const QRect& rect);
    void paint(QPainter* painter, const QRect& rect, const QPalette& palette);

    // The colour paint draws with, after the selection rule is applied.
    QColor paintColour();
    QColor paintColour(const QPalette& palette);

    QFont m_font;                      // the default font at construction
    QColor m_colour = QColor(0, 0, 0); // black at construction
};

} // namespace widgetutil

#endif // GUIACCOUNTS_UEBERITEM_H
