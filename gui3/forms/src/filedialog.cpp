// The program's file chooser (see filedialog.h).
#include <guiforms/filedialog.h>

#include "screenfit.h"

FileDialog::FileDialog(QWidget *parent, const QString &caption, const QString &directory,
                       const QString &filter)
    : QFileDialog(parent, caption, directory, filter)
{
    setOption(QFileDialog::DontUseNativeDialog, true);
}

FileDialog::~FileDialog() = default;

void FileDialog::showEvent(QShowEvent *event)
{
    QFileDialog::showEvent(event);
    // Laid out for its contents, the dialog reaches below a small screen at
    // a large scale; it takes no more than the screen leaves, its lists
    // scrolling.
    screenfit::fitOnScreen(this);
}

// The headers live under include/, outside the sources that AUTOMOC scans.
#include "guiforms/moc_filedialog.cpp"
