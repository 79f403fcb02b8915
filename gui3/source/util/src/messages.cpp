// The one message-box builder, and the helpers' critical boxes behind a
// replaceable handler.
#include <guiutil/messages.h>

#include <QAbstractButton>
#include <QMessageBox>
#include <QPushButton>

#include <utility>

namespace guiutil {

namespace {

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
