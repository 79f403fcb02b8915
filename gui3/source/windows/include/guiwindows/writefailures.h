// gui::WriteFailures: what a main window keeps of a write of its changes
// that failed.
#ifndef GUIWINDOWS_WRITEFAILURES_H
#define GUIWINDOWS_WRITEFAILURES_H

#include <QString>

namespace gui {

struct WriteFailures {
    // While set (the user quits and chose "&Save"), a failure is not shown
    // but only kept in last, which the question before quitting names.
    bool quiet = false;
    // Why the last failed write failed.
    QString last;
};

}  // namespace gui

#endif  // GUIWINDOWS_WRITEFAILURES_H
