// The one message box, driven by the keys a user presses: Return gives the
// default button, Escape the escape button, and Escape on a box without one
// leaves it open.
#include <guiutil/messages.h>

#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

namespace {

// Runs `act` on the modal box once it is shown.
void onceShown(std::function<void(QWidget*)> act)
{
    auto* timer = new QTimer;
    timer->setInterval(10);
    QObject::connect(timer, &QTimer::timeout, [timer, act] {
        if (QWidget* box = QApplication::activeModalWidget()) {
            timer->stop();
            timer->deleteLater();
            act(box);
        }
    });
    timer->start();
}

void press(QWidget* box, Qt::Key key)
{
    QKeyEvent down(QEvent::KeyPress, key, Qt::NoModifier);
    QApplication::sendEvent(box->focusWidget() ? box->focusWidget() : box, &down);
}

int ask(int defaultButton, int escapeButton)
{
    return guiutil::showMessageBox(guiutil::MessageIcon::Warning, nullptr, "Attention", "Delete?",
                                   {"&Delete", "&Cancel"}, defaultButton, escapeButton);
}

TEST(MessageBox, ReturnAndEscapePressTheirButtons)
{
    struct Case {
        Qt::Key key;
        int defaultButton;
        int escapeButton;
        int answer;
    };
    const Case cases[] = {
        {Qt::Key_Return, 1, 1, 1},
        {Qt::Key_Return, 0, 1, 0},
        {Qt::Key_Escape, 0, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.key << " " << c.defaultButton << " " << c.escapeButton);
        onceShown([key = c.key](QWidget* box) { press(box, key); });
        EXPECT_EQ(ask(c.defaultButton, c.escapeButton), c.answer);
    }
}

TEST(MessageBox, EscapeAndTheCloseBoxLeaveABoxWithoutEscapeButtonOpen)
{
    bool stayed = false;
    onceShown([&stayed](QWidget* box) {
        press(box, Qt::Key_Escape);
        box->close();
        QApplication::processEvents();
        stayed = box->isVisible();
        press(box, Qt::Key_Return);
    });
    EXPECT_EQ(ask(1, -1), 1);
    EXPECT_TRUE(stayed);
}

// A box taken down from outside answers as Escape would.
TEST(MessageBox, BoxEndedFromOutsideGivesTheEscapeButton)
{
    onceShown([](QWidget* box) { static_cast<QMessageBox*>(box)->done(0); });
    EXPECT_EQ(ask(0, 1), 1);
}

} // namespace

// A text broken into short lines by its author keeps every line whole: the
// box does not wrap a line again and leave its last word alone on the next.
// Long lines of a text without breaks still wrap.
TEST(MessageBox, BrokenLinesStayWhole)
{
    const QString broken = QStringLiteral(
        "CAUTION!!!\n\nIf you delete your key without having disabled it first you will receive\n"
        "encrypted email which we cannot decrypt. Thus first disable it and then\n"
        "delete it. Deleting keys is normally never necessary.");
    const QString flowing = QString(QStringLiteral("word ")).repeated(60);
    for (const QString& text : {broken, flowing}) {
        int labelWidth = 0;
        int widest = 0;
        onceShown([&](QWidget* box) {
            auto* label = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
            ASSERT_NE(label, nullptr);
            for (const QString& line : text.split(QLatin1Char('\n')))
                widest = std::max(widest, label->fontMetrics().horizontalAdvance(line));
            labelWidth = label->contentsRect().width();
            press(box, Qt::Key_Return);
        });
        guiutil::showMessageBox(guiutil::MessageIcon::Warning, nullptr, "Attention", text,
                                {"&OK"}, 0, 0);
        if (text == broken)
            EXPECT_GE(labelWidth, widest);
        else
            EXPECT_LT(labelWidth, widest);
    }
}
