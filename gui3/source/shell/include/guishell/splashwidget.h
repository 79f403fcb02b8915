// SplashWidget: the start-up picture shown while the program connects to the
// engine and builds its windows. It centres and shows itself when made; a
// click hides it, and so does any other window of the program that shows
// (a waiting dialog, a message box, the first main window): the picture
// stays above every other window, and must never cover one.
#ifndef GUISHELL_SPLASHWIDGET_H
#define GUISHELL_SPLASHWIDGET_H

#include <QColor>
#include <QPixmap>
#include <QString>
#include <QWidget>

class SplashWidget : public QWidget {
public:
    // A borderless top-level tool window outside the window manager, the
    // size of the 183 x 183 picture, centred on the primary screen, shown
    // and painted before the constructor returns. The argument is ignored.
    explicit SplashWidget(QWidget* ignored = nullptr);
    ~SplashWidget() override;

    // Paints at once and flushes the pending output.
    void repaintNow();
    // Draws text on a copy of the picture, 25 pixels in from each side.
    void message(const QString& text, int alignment, const QColor& colour);

    const QPixmap& picture() const { return m_picture; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    QPixmap m_picture;
    QPixmap m_shown;
};

#endif // GUISHELL_SPLASHWIDGET_H
