// Keeping a top-level window whole on the available area of its screen: the
// room its contents may take there, its frame counted (or assumed while the
// window manager has not framed it yet), and a move onto the screen. The
// main windows' page area and the dialogs both fit themselves this way.
#ifndef GUIFORMS_SCREENFIT_H
#define GUIFORMS_SCREENFIT_H

#include <QRect>
#include <QSize>

class QWidget;

namespace screenfit {

// Where win may lie: the available area of its screen, and the size its
// contents may take there once its frame is counted. False (nothing set)
// when the window has no screen.
struct Room {
    QRect available;
    QSize contents;
    bool frameKnown = false;
};
bool roomOf(const QWidget *win, Room &room);

// Moves win, of size, within the room's area: its frame where it is known;
// else its contents keep the assumed frame's room around them, so that a
// manager that frames the window where it stands leaves the title bar (and
// its buttons) on the screen.
void moveOnto(QWidget *win, const Room &room, const QSize &size);

// For a window whose contents shrink down to their minimum size (a text
// area that scrolls): no larger than the room its screen leaves, not
// smaller than its minimum, and moved onto the screen.
void fitOnScreen(QWidget *win);

} // namespace screenfit

#endif
