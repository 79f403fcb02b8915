// gui::Prompts: what a window controller asks of the user and of the event
// loop: message boxes, modal dialogs, file choosers and the end of the loop. Prompts::standard() shows the toolkit's boxes and dialogs; tests
// put in their own so that they can answer without a screen.
#ifndef GUISHELL_PROMPTS_H
#define GUISHELL_PROMPTS_H

#include <guiutil/messages.h>

#include <QString>
#include <QStringList>

#include <functional>

class QDialog;
class QWidget;

namespace gui {

struct Prompts {
    using Icon = guiutil::MessageIcon;

    // A message box (guiutil::showMessageBox): returns the index of the
    // button pressed; defaultButton for Return, escapeButton (-1: none) for
    // Escape.
    std::function<int(Icon icon, QWidget* parent, const QString& caption, const QString& text,
                      const QStringList& buttons, int defaultButton, int escapeButton)>
        message;
    // Runs a dialog modally; returns its result code.
    std::function<int(QDialog* dialog)> exec;
    // File choosers: the chosen path, or an empty text when the user
    // cancelled. name is the chooser's object name; selectedFilter (may be
    // null) receives the filter the user chose.
    std::function<QString(QWidget* parent, const QString& name, const QString& caption,
                          const QString& startPath, const QString& filter)>
        openFile;
    std::function<QString(QWidget* parent, const QString& name, const QString& caption,
                          const QString& startPath, const QString& filter,
                          QString* selectedFilter)>
        saveFile;
    std::function<QString(const QString& startPath)> existingDirectory;
    // Ends the application's event loop.
    std::function<void()> quit;

    // The toolkit's boxes and dialogs, and QCoreApplication::quit.
    static Prompts standard();
};

}  // namespace gui

#endif  // GUISHELL_PROMPTS_H
