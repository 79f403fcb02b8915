// Page layout of a printed help page: 2 cm margins, the text cut into pages
// of the view's height, and the page number at the bottom right of each
// page's text area.
#ifndef GUIHELP_HELPPRINTING_H
#define GUIHELP_HELPPRINTING_H

#include <QSize>

#include <functional>

class QPainter;
class QTextBrowser;
class QTextDocument;

namespace gui {

// Fills document with the browser's text, default font and blue underlined
// links.
void prepareHelpDocument(QTextDocument& document, const QTextBrowser& browser);

// Paints document page by page on painter (a page of pageSize device pixels
// at dpiY), calling newPage between pages. Returns the number of pages.
int paintHelpPages(QPainter& painter, QTextDocument& document, QSize pageSize, int dpiY,
                   const std::function<void()>& newPage);

} // namespace gui

#endif // GUIHELP_HELPPRINTING_H
