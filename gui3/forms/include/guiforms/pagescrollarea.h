// The scroll area that holds a main window's pages above its button row.
//
// It asks for as much room as its pages need, so that the window's minimum
// size comes from the pages' layouts and nothing scrolls where the screen
// is large enough. When the window is shown on a screen smaller than that
// minimum, the area asks for less, just enough for the window to fit the
// screen: the pages then scroll, and the button row below them stays in
// view. The control that gets the focus is scrolled into view.
#ifndef GUIFORMS_PAGESCROLLAREA_H
#define GUIFORMS_PAGESCROLLAREA_H

#include <QScrollArea>
#include <QSize>

class PageScrollArea : public QScrollArea
{
    Q_OBJECT

public:
    explicit PageScrollArea(QWidget *parent = nullptr);

    // The pages' size hint and minimum, with the frame, within the room the
    // screen leaves (see fitWindowToScreen).
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

    // Fits the window to the available area of its screen: lets this area
    // ask for less where the window's minimum would not fit, makes the
    // window no larger than the screen and moves it onto it. Runs by itself
    // once the window is shown and laid out, and again when the pages' need
    // or the screen changes.
    void fitWindowToScreen();

protected:
    void showEvent(QShowEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QSize withinCap(QSize size) const;
    void scheduleFit();

    QSize m_cap;  // invalid: as much as the pages need
    QSize m_fittedNeed;  // the window's minimum after the last fit
    bool m_watching = false;
    bool m_fitPending = false;
};

#endif
