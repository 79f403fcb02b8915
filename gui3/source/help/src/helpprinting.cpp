// Page layout of printed help pages.
#include "helpprinting.h"

#include <QAbstractTextDocumentLayout>
#include <QFont>
#include <QFontMetrics>
#include <QPainter>
#include <QRect>
#include <QString>
#include <QTextBrowser>
#include <QTextDocument>

namespace gui {

// The default font and link style are set before setHtml, so the HTML taken from the browser is
// parsed with them.
void prepareHelpDocument(QTextDocument& document, const QTextBrowser& browser)
{
    document.setDefaultFont(QFont());
    document.setDefaultStyleSheet(QStringLiteral("a { color: blue; text-decoration: underline; }"));
    document.setHtml(browser.toHtml());
}

int paintHelpPages(QPainter& painter, QTextDocument& document, QSize pageSize, int dpiY,
                   const std::function<void()>& newPage)
{
    // 2 cm at the device's vertical resolution.
    const int margin = static_cast<int>(dpiY * 0.7874015748031495);
    // The view is the page less a margin on each side; a 500 x 500 page at 100 dpi gives margin 78
    // and a 344 x 344 view at (78, 78).
    const QRect view(margin, margin, pageSize.width() - 2 * margin, pageSize.height() - 2 * margin);
    // If the margins leave no area, nothing is painted, newPage is never called and 0 is returned.
    if (view.width() <= 0 || view.height() <= 0)
        return 0;
    // The document is laid out at the view's width, so textHeight is the height of the text as
    // wrapped for the page.
    document.setTextWidth(view.width());
    const int textHeight = static_cast<int>(document.size().height());

    const QFontMetrics metrics(painter.font());
    int top = 0;
    int page = 1;
    for (;;) {
        painter.save();
        // Shifting by -top puts the slice that starts at top in the view's corner, and the clip
        // keeps the next slice out of the bottom margin.
        painter.translate(view.left(), view.top() - top);
        painter.setClipRect(QRect(0, top, view.width(), view.height()));
        document.drawContents(&painter, QRectF(0, top, view.width(), view.height()));
        painter.restore();
        // Each page moves on by a whole view height, so a line that straddles the edge is split
        // between two pages.
        top += view.height();

        const QString number = QString::number(page);
        // Drawn after restore, so the number is in page coordinates: right-aligned at view.right()
        // and 5 pixels below view.bottom(), inside the bottom margin.
        painter.drawText(view.right() - metrics.horizontalAdvance(number),
                         view.bottom() + metrics.ascent() + 5, number);
        // Text 900 high in a 344 view ends after tops 344, 688 and 1032: three pages and two
        // newPage calls; an empty document still gives one page.
        if (top >= textHeight)
            break;
        newPage();
        ++page;
    }
    return page;
}

} // namespace gui
