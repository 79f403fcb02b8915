// The standard prompts: the toolkit's boxes and dialogs, and the program's
// file choosers.
#include <guishell/prompts.h>

#include <guiforms/filedialog.h>

#include <QCoreApplication>
#include <QDialog>

namespace gui {

namespace {

// The path the user chose in dialog, or an empty text when he cancelled.
QString chosenPath(FileDialog& dialog)
{
    // Cancelling, or accepting with nothing selected, gives an empty text, which callers read as
    // no choice.
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return QString();
    return dialog.selectedFiles().first();
}

// One dialog serves both choosers; save lets the user name a file that does not exist yet, while
// open accepts only an existing file.
QString runFileDialog(QWidget* parent, const QString& name, const QString& caption,
                      const QString& startPath, const QString& filter, bool save,
                      QString* selectedFilter)
{
    FileDialog dialog(parent, caption, startPath, filter);
    dialog.setObjectName(name);
    dialog.setAcceptMode(save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
    dialog.setFileMode(save ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
    const QString path = chosenPath(dialog);
    // The chosen filter is written only when a path was chosen and a place for it was given; on
    // cancel *selectedFilter keeps what it held.
    if (!path.isEmpty() && selectedFilter)
        *selectedFilter = dialog.selectedNameFilter();
    return path;
}

}  // namespace

// Each hook is set to the toolkit's own call: the message box, a modal exec, the two file
// choosers, the folder chooser and quitting.
Prompts Prompts::standard()
{
    Prompts p;
    p.message = &guiutil::showMessageBox;
    p.exec = [](QDialog* dialog) { return dialog->exec(); };
    p.openFile = [](QWidget* parent, const QString& name, const QString& caption,
                    const QString& startPath, const QString& filter) {
        return runFileDialog(parent, name, caption, startPath, filter, false, nullptr);
    };
    p.saveFile = [](QWidget* parent, const QString& name, const QString& caption,
                    const QString& startPath, const QString& filter, QString* selectedFilter) {
        return runFileDialog(parent, name, caption, startPath, filter, true, selectedFilter);
    };
    p.existingDirectory = [](const QString& startPath) {
        // The folder chooser has no parent, object name, caption or filter, and shows folders
        // only.
        FileDialog dialog(nullptr, QString(), startPath, QString());
        dialog.setFileMode(QFileDialog::Directory);
        dialog.setOption(QFileDialog::ShowDirsOnly, true);
        return chosenPath(dialog);
    };
    // Asks the application's event loop to end rather than leaving at once.
    p.quit = [] { QCoreApplication::quit(); };
    return p;
}

}  // namespace gui
