// The file and folder chooser of the configuration program: the toolkit's
// own file dialog (the same on every desktop, never one of the desktop's
// own, which the program could not keep on the screen), which, when shown,
// fits the available area of its screen as every dialog of the program
// does: no larger than it, not below its minimum size, and moved onto it,
// so that its "Files of type" row and its buttons stay in reach.
#ifndef GUIFORMS_FILEDIALOG_H
#define GUIFORMS_FILEDIALOG_H

#include <QFileDialog>

class QShowEvent;

class FileDialog : public QFileDialog
{
    Q_OBJECT

public:
    // Starts at directory (a folder or a file in it), showing the files
    // that filter lets through ("Key Files (*.txt);;All files (*)").
    FileDialog(QWidget *parent, const QString &caption, const QString &directory,
               const QString &filter);
    ~FileDialog() override;

protected:
    void showEvent(QShowEvent *event) override;
};

#endif
