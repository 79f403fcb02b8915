// A main window's pages in a scroll area that takes all the room the pages
// need, and less only where the screen is smaller.
#include <guiforms/pagescrollarea.h>

#include "screenfit.h"

#include <QApplication>
#include <QEvent>
#include <QLayout>
#include <QScrollBar>
#include <QStyle>
#include <QTimer>
#include <QWidget>

#include <algorithm>

namespace {

// The least the pages are given: a scroll area smaller than this helps
// nobody.
const QSize kLeastRoom(160, 120);

} // namespace

PageScrollArea::PageScrollArea(QWidget *parent) : QScrollArea(parent)
{
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    // Tab goes to the pages' controls, and the area scrolls to show the one
    // that gets the focus, by Tab from outside the pages too.
    setFocusPolicy(Qt::NoFocus);
    connect(qApp, &QApplication::focusChanged, this, [this](QWidget *, QWidget *now) {
        if (now && widget() && widget()->isAncestorOf(now))
            ensureWidgetVisible(now);
    });
}

QSize PageScrollArea::withinCap(QSize size) const
{
    const int frame = 2 * frameWidth();
    size += QSize(frame, frame);
    if (!m_cap.isValid())
        return size;
    // A side that scrolls needs room for the other side's scroll bar.
    const int bar = style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, this);
    const QSize capped = size.boundedTo(m_cap);
    return QSize(capped.width() + (capped.height() < size.height() ? bar : 0),
                 capped.height() + (capped.width() < size.width() ? bar : 0));
}

QSize PageScrollArea::sizeHint() const
{
    return withinCap(widget() ? widget()->sizeHint() : QSize(0, 0));
}

QSize PageScrollArea::minimumSizeHint() const
{
    return withinCap(widget() ? widget()->minimumSizeHint() : QSize(0, 0));
}

void PageScrollArea::showEvent(QShowEvent *event)
{
    QScrollArea::showEvent(event);
    if (!m_watching) {
        window()->installEventFilter(this);
        m_watching = true;
    }
    scheduleFit();
}

bool PageScrollArea::eventFilter(QObject *watched, QEvent *event)
{
    // Texts that grow the pages, or another screen: fit again, once the
    // window has laid itself out.
    if (watched == window() && window()->isVisible() &&
        (event->type() == QEvent::LayoutRequest || event->type() == QEvent::ScreenChangeInternal)) {
        if (window()->minimumSizeHint() != m_fittedNeed ||
            event->type() == QEvent::ScreenChangeInternal)
            scheduleFit();
    }
    return QScrollArea::eventFilter(watched, event);
}

void PageScrollArea::scheduleFit()
{
    if (m_fitPending)
        return;
    m_fitPending = true;
    QTimer::singleShot(0, this, [this] {
        m_fitPending = false;
        fitWindowToScreen();
    });
}

void PageScrollArea::fitWindowToScreen()
{
    QWidget *win = window();
    screenfit::Room screenRoom;
    if (!screenfit::roomOf(win, screenRoom))
        return;
    const QSize room = screenRoom.contents;

    // Every layout between this area and the window caches its hints.
    const auto relayout = [this, win] {
        updateGeometry();
        for (QWidget *w = parentWidget(); w; w = w == win ? nullptr : w->parentWidget()) {
            if (w != win)
                w->updateGeometry();
            if (w->layout())
                w->layout()->invalidate();
        }
        if (win->layout())
            win->layout()->activate();
    };
    m_cap = QSize();
    relayout();
    // Twice: the first cap may add a scroll bar the second one makes room for.
    for (int round = 0; round < 2; ++round) {
        const QSize need = win->minimumSizeHint();
        const int overWidth = need.width() - room.width();
        const int overHeight = need.height() - room.height();
        if (overWidth <= 0 && overHeight <= 0)
            break;
        const QSize mine = minimumSizeHint();
        const QSize cap = m_cap.isValid() ? m_cap : QSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
        m_cap = QSize(overWidth > 0 ? std::max(kLeastRoom.width(), mine.width() - overWidth) : cap.width(),
                      overHeight > 0 ? std::max(kLeastRoom.height(), mine.height() - overHeight)
                                     : cap.height());
        relayout();
    }

    m_fittedNeed = win->minimumSizeHint();
    const QSize size = win->size().boundedTo(room).expandedTo(m_fittedNeed);
    if (size != win->size())
        win->resize(size);
    screenfit::moveOnto(win, screenRoom, size);
}

// The headers live under include/, outside the sources that AUTOMOC scans.
#include "guiforms/moc_pagescrollarea.cpp"
