// The standard prompts: the toolkit's boxes, dialogs and file choosers.
#include <guishell/prompts.h>

#include <QCoreApplication>
#include <QDialog>
#include <QFileDialog>

namespace gui {

namespace {

QString runFileDialog(QWidget* parent, const QString& name, const QString& caption,
                      const QString& startPath, const QString& filter, bool save,
                      QString* selectedFilter)
{
    QFileDialog dialog(parent, caption, startPath, filter);
    dialog.setObjectName(name);
    dialog.setAcceptMode(save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
    dialog.setFileMode(save ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return QString();
    if (selectedFilter)
        *selectedFilter = dialog.selectedNameFilter();
    return dialog.selectedFiles().first();
}

}  // namespace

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
        return QFileDialog::getExistingDirectory(nullptr, QString(), startPath,
                                                 QFileDialog::ShowDirsOnly);
    };
    p.quit = [] { QCoreApplication::quit(); };
    return p;
}

}  // namespace gui
