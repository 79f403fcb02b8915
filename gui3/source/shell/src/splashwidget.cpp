// The start-up picture. It shows and paints itself before its constructor
// returns, because the start-up that follows keeps the event loop busy.
#include <guishell/splashwidget.h>

#include "splashimage.h"

#include <QApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QPainter>
#include <QRect>
#include <QScreen>

// The parent argument is dropped. The splash is always a frameless top-level tool window outside
// the window manager, so it is placed on the screen by hand below.
SplashWidget::SplashWidget(QWidget* /*ignored*/)
    : QWidget(nullptr, Qt::CustomizeWindowHint | Qt::Tool | Qt::FramelessWindowHint | Qt::X11BypassWindowManagerHint),
      m_picture(splashImageXpm)
{
    m_shown = m_picture;
    resize(m_picture.size());

    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->geometry();
        // Centres the picture on the primary screen. The geometry's right and bottom are the last
        // pixels inside, so on a screen from 0 to 1919 with a 401-wide picture, x is 959 - 200 =
        // 759.
        move((area.left() + area.right()) / 2 - (width() - 1) / 2,
             (area.top() + area.bottom()) / 2 - (height() - 1) / 2);
    }
    QWidget::show();
    repaintNow();
    // The filter is installed last and removed in the destructor, and it sees the events of every
    // object in the application.
    qApp->installEventFilter(this);
}

SplashWidget::~SplashWidget()
{
    qApp->removeEventFilter(this);
}

bool SplashWidget::eventFilter(QObject* watched, QEvent* event)
{
    // The first other window that is shown, unless it is a tool tip, hides the splash, so the
    // splash does not stay above the main window or a message box.
    if (event->type() == QEvent::Show && watched != this && isVisible()) {
        const auto* widget = qobject_cast<const QWidget*>(watched);
        if (widget && widget->isWindow() && widget->windowType() != Qt::ToolTip)
            hide();
    }
    return QWidget::eventFilter(watched, event);
}

// repaint paints at once. Processing events without user input lets the window system show the
// result while the caller stays busy, without running clicks or keys.
void SplashWidget::repaintNow()
{
    repaint();
    QApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
}

// Each message is drawn on a fresh copy of the original picture, so the previous text is replaced,
// not overlaid. The text box keeps a 25-pixel margin on every side.
void SplashWidget::message(const QString& text, int alignment, const QColor& colour)
{
    QPixmap copy = m_picture;
    QPainter painter(&copy);
    painter.setPen(colour);
    painter.drawText(QRect(25, 25, copy.width() - 50, copy.height() - 50), alignment, text);
    painter.end();
    m_shown = copy;
    repaintNow();
}

// A click anywhere on the splash hides it early.
void SplashWidget::mousePressEvent(QMouseEvent* /*event*/)
{
    hide();
}

void SplashWidget::paintEvent(QPaintEvent* /*event*/)
{
    QPainter painter(this);
    painter.drawPixmap(0, 0, m_shown);
}
