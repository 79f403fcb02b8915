// The rows of the account lists.
#include <guiaccounts/ueberitem.h>

#include <QImage>
#include <QListWidget>

#include <gtest/gtest.h>

TEST(UeberItem, SelectionTurnsBlackWhiteAndBack)
{
    QListWidget list;
    list.setSelectionMode(QAbstractItemView::MultiSelection);
    widgetutil::UeberItem* black = new widgetutil::UeberItem(&list, "a@example.org");
    widgetutil::UeberItem* grey = new widgetutil::UeberItem(&list, "b@example.org");
    widgetutil::UeberItem* white = new widgetutil::UeberItem(&list, "c@example.org");
    grey->m_colour = QColor(128, 128, 128);
    white->m_colour = QColor(255, 255, 255);
    ASSERT_EQ(list.count(), 3);
    EXPECT_EQ(black->m_colour, QColor(0, 0, 0));

    black->setSelected(true);
    grey->setSelected(true);
    // Selected rows take the highlighted-text colour, grey ones too, so that
    // an inactive account stays readable on the highlight.
    const QColor highlighted = list.palette().color(QPalette::HighlightedText);
    EXPECT_EQ(black->paintColour(), highlighted);
    EXPECT_EQ(black->m_colour, QColor(255, 255, 255));
    EXPECT_EQ(grey->paintColour(), highlighted);
    EXPECT_EQ(grey->m_colour, QColor(128, 128, 128));
    EXPECT_EQ(white->paintColour(), QColor(0, 0, 0));  // white while unselected paints black

    black->setSelected(false);
    grey->setSelected(false);
    EXPECT_EQ(black->paintColour(), QColor(0, 0, 0));
    EXPECT_EQ(grey->paintColour(), QColor(128, 128, 128));

    // Painting through the list goes through the row's own paint.
    black->setSelected(true);
    list.resize(200, 100);
    QImage image(list.size(), QImage::Format_ARGB32);
    list.render(&image);
    EXPECT_EQ(black->m_colour, QColor(255, 255, 255));
}
