// Message boxes of the configuration program: the one builder every window
// shows its boxes with, and the critical box of the helpers behind a
// replaceable handler, so that tests can take the message instead.
#ifndef GUIUTIL_MESSAGES_H
#define GUIUTIL_MESSAGES_H

#include <QString>
#include <QStringList>

#include <functional>

class QWidget;

namespace guiutil {

enum class MessageIcon { Information, Warning, Critical };

// Shows a modal box over parent with the buttons in the order given (none:
// the toolkit's single OK button) and returns the index of the button
// pressed. Return presses defaultButton; Escape and the window's close box
// press escapeButton, and do nothing when it is -1. A box closed without a
// button (from outside) gives escapeButton.
int showMessageBox(MessageIcon icon, QWidget* parent, const QString& caption, const QString& text,
                   const QStringList& buttons = QStringList(), int defaultButton = 0,
                   int escapeButton = -1);

typedef std::function<void(const QString& title, const QString& text)> CriticalHandler;

// Shows a critical box without parent, or hands the message to the handler
// set below.
void showCritical(const QString& title, const QString& text);

// Replaces the handler; an empty one brings back the message box. Returns
// the previous handler.
CriticalHandler setCriticalHandler(CriticalHandler handler);

} // namespace guiutil

#endif // GUIUTIL_MESSAGES_H
