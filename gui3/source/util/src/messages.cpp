// The one message-box builder, and the helpers' critical boxes behind a
// replaceable handler.
#include <guiutil/messages.h>

#include <QAbstractButton>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>

#include <algorithm>
#include <utility>

namespace guiutil {

namespace {

// The longest line of a text broken by its author that is kept whole.
constexpr int kLongestBrokenLine = 90;

CriticalHandler& handlerSlot()
{
    static CriticalHandler handler;
    return handler;
}

QMessageBox::Icon boxIcon(MessageIcon icon)
{
    switch (icon) {
    case MessageIcon::Information: return QMessageBox::Information;
    case MessageIcon::Warning: return QMessageBox::Warning;
    case MessageIcon::Critical: return QMessageBox::Critical;
    }
    return QMessageBox::NoIcon;
}

} // namespace

int showMessageBox(MessageIcon icon, QWidget* parent, const QString& caption, const QString& text,
                   const QStringList& buttons, int defaultButton, int escapeButton)
{
    QMessageBox box(boxIcon(icon), caption, text, QMessageBox::NoButton, parent);
    // A text already broken into short lines is shown as broken: wrapped
    // again at the box's own width, a line would leave a lone word (a
    // "then") on a line of its own.
    QLabel* label = box.findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
    if (label && text.contains(QLatin1Char('\n'))) {
        const QStringList lines = text.split(QLatin1Char('\n'));
        const bool shortLines = std::all_of(lines.begin(), lines.end(), [](const QString& line) {
            return line.size() <= kLongestBrokenLine;
        });
        if (shortLines) {
            // The box wraps its text at its own width: as wide as the
            // longest line, it leaves every line whole.
            int widest = 0;
            for (const QString& line : lines)
                widest = std::max(widest, label->fontMetrics().horizontalAdvance(line));
            label->setMinimumWidth(widest + 2);
        }
    }
    if (buttons.isEmpty()) {
        box.setStandardButtons(QMessageBox::Ok);
        box.exec();
        return 0;
    }
    QList<QAbstractButton*> made;
    for (const QString& label : buttons)
        made.append(box.addButton(label, QMessageBox::AcceptRole));
    if (defaultButton >= 0 && defaultButton < made.size())
        box.setDefaultButton(static_cast<QPushButton*>(made[defaultButton]));
    if (escapeButton >= 0 && escapeButton < made.size())
        box.setEscapeButton(made[escapeButton]);
    box.exec();
    const int index = static_cast<int>(made.indexOf(box.clickedButton()));
    return index >= 0 ? index : escapeButton;
}

void showCritical(const QString& title, const QString& text)
{
    const CriticalHandler& handler = handlerSlot();
    if (handler)
        handler(title, text);
    else
        showMessageBox(MessageIcon::Critical, nullptr, title, text);
}

CriticalHandler setCriticalHandler(CriticalHandler handler)
{
    CriticalHandler previous = std::move(handlerSlot());
    handlerSlot() = std::move(handler);
    return previous;
}

} // namespace guiutil
