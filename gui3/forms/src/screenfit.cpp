// Keeping a window whole on its screen (see screenfit.h).
#include "screenfit.h"

#include <QMargins>
#include <QScreen>
#include <QWidget>

#include <algorithm>

namespace screenfit {

namespace {

// The window frame the window manager may add, for a window whose frame is
// not known yet.
const QSize kAssumedFrame(8, 40);

// The assumed frame as borders around the window's contents: the title bar
// above them takes all of the height but one border's.
QMargins assumedFrameAround()
{
    const int border = kAssumedFrame.width() / 2;
    return QMargins(border, kAssumedFrame.height() - border, border, border);
}

} // namespace

bool roomOf(const QWidget *win, Room &room)
{
    const QScreen *screen = win->screen();
    if (!screen)
        return false;
    room.available = screen->availableGeometry();
    QSize frame = win->frameGeometry().size() - win->geometry().size();
    room.frameKnown = frame.width() > 0 || frame.height() > 0;
    if (!room.frameKnown)
        frame = kAssumedFrame;
    room.contents = room.available.size() - frame;
    return true;
}

// While the window manager has not framed the window yet, its position is
// that of its contents, and a manager that keeps the contents where they are
// puts the title bar above them.
void moveOnto(QWidget *win, const Room &room, const QSize &size)
{
    const QMargins unframed = room.frameKnown ? QMargins() : assumedFrameAround();
    const QSize frame = room.frameKnown ? win->frameGeometry().size() - win->geometry().size()
                                        : QSize(0, 0);
    const QRect allowed = room.available.marginsRemoved(unframed);
    QPoint at = win->pos();
    at.setX(std::max(allowed.left(), std::min(at.x(), allowed.right() + 1 - size.width() - frame.width())));
    at.setY(std::max(allowed.top(), std::min(at.y(), allowed.bottom() + 1 - size.height() - frame.height())));
    if (at != win->pos())
        win->move(at);
}

void fitOnScreen(QWidget *win)
{
    Room room;
    if (!roomOf(win, room))
        return;
    const QSize size = win->size().boundedTo(room.contents).expandedTo(win->minimumSizeHint());
    if (size != win->size())
        win->resize(size);
    moveOnto(win, room, size);
}

} // namespace screenfit
