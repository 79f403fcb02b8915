// Splash screen, account list rows and skins.
#include <guiapp/skinmanager.h>
#include <guiapp/splashwidget.h>
#include <guiapp/ueberitem.h>

#include <guiutil/messages.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QListWidget>
#include <QPainter>
#include <QStyle>
#include <QTemporaryDir>
#include <QMouseEvent>

#include <gtest/gtest.h>

TEST(SplashWidget, ShownAtPictureSizeAndHiddenByClick)
{
    SplashWidget splash(nullptr);
    EXPECT_TRUE(splash.isVisible());
    EXPECT_EQ(splash.size(), QSize(183, 183));
    EXPECT_EQ(splash.picture().size(), QSize(183, 183));
    EXPECT_TRUE(splash.windowFlags() & Qt::FramelessWindowHint);
    EXPECT_TRUE(splash.windowFlags() & Qt::X11BypassWindowManagerHint);
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(10, 10), QPointF(10, 10), Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QApplication::sendEvent(&splash, &press);
    EXPECT_FALSE(splash.isVisible());
}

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

namespace {
void touch(const QString& path)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
}
} // namespace

TEST(SkinManager, ListsSoEntriesIgnoringCase)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    touch(dir.filePath("b.so"));
    touch(dir.filePath("A.so"));
    touch(dir.filePath("notes.txt"));
    ASSERT_TRUE(QDir(dir.path()).mkdir("x.so"));

    SkinManager skins(dir.path().toStdString());
    EXPECT_EQ(skins.skinNames(), (std::vector<std::string>{ "A.so", "b.so", "x.so" }));

    SkinManager missing((dir.path() + "/none").toStdString());
    EXPECT_TRUE(missing.skinNames().empty());
}

TEST(SkinManager, MissingDirectoryKeepsListAndSaysSo)
{
    QTemporaryDir dir;
    touch(dir.filePath("one.so"));
    SkinManager skins(dir.path().toStdString());

    QString title, text;
    guiutil::CriticalHandler previous = guiutil::setCriticalHandler([&](const QString& t, const QString& x) {
        title = t;
        text = x;
    });
    const std::string missing = dir.path().toStdString() + "/gone";
    EXPECT_FALSE(skins.setDirectory(missing));
    guiutil::setCriticalHandler(previous);

    EXPECT_EQ(title, "Error");
    EXPECT_EQ(text.toStdString(), "Directory " + missing + " does not exist. Please choose another one.");
    EXPECT_EQ(skins.directory(), dir.path().toStdString());
    EXPECT_EQ(skins.skinNames(), (std::vector<std::string>{ "one.so" }));

    QTemporaryDir other;
    touch(other.filePath("two.so"));
    EXPECT_TRUE(skins.setDirectory(other.path().toStdString()));
    EXPECT_EQ(skins.skinNames(), (std::vector<std::string>{ "two.so" }));
}

TEST(SkinManager, UnlistedSkinChangesNothing)
{
    QTemporaryDir dir;
    touch(dir.filePath("fusion.so"));
    SkinManager skins(dir.path().toStdString());
    QStyle* before = QApplication::style();
    skins.setSkin("Fusion");  // a style the factory knows, but not listed
    EXPECT_EQ(QApplication::style(), before);
    skins.setSkin("fusion.so");  // listed, but no style of that name
    EXPECT_EQ(QApplication::style(), before);
}
