// Splash screen and skins.
#include <guishell/skinmanager.h>
#include <guishell/splashwidget.h>

#include <guiutil/messages.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QStyle>
#include <QTemporaryDir>
#include <QMouseEvent>

#include <gtest/gtest.h>

// The splash shows itself on construction, with no show() call here, sized to its picture,
// frameless and bypassing the window manager; a left-button press is then expected to hide it.
TEST(SplashWidget, ShownAtPictureSizeAndHiddenByClick)
{
    SplashWidget splash(nullptr);
    EXPECT_TRUE(splash.isVisible());
    EXPECT_EQ(splash.size(), QSize(183, 183));
    EXPECT_EQ(splash.picture().size(), QSize(183, 183));
    EXPECT_TRUE(splash.windowFlags() & Qt::FramelessWindowHint);
    EXPECT_TRUE(splash.windowFlags() & Qt::X11BypassWindowManagerHint);
    // sendEvent delivers the press synchronously, so the visibility check on the next lines
    // already sees its effect without running an event loop.
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(10, 10), QPointF(10, 10), Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QApplication::sendEvent(&splash, &press);
    EXPECT_FALSE(splash.isVisible());
}

namespace {
// Creates an empty file at path. ASSERT_TRUE in a void helper returns only from this helper on
// failure, so the calling test goes on running.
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
    // A directory named like a skin is expected in the list as well, while notes.txt is left out:
    // entries are told apart by name, not by kind.
    ASSERT_TRUE(QDir(dir.path()).mkdir("x.so"));

    SkinManager skins(dir.path().toStdString());
    EXPECT_EQ(skins.skinNames(), (std::vector<std::string>{ "A.so", "b.so", "x.so" }));

    // A directory that does not exist gives an empty list, not a failure.
    SkinManager missing((dir.path() + "/none").toStdString());
    EXPECT_TRUE(missing.skinNames().empty());
}

TEST(SkinManager, MissingDirectoryKeepsListAndSaysSo)
{
    QTemporaryDir dir;
    touch(dir.filePath("one.so"));
    SkinManager skins(dir.path().toStdString());

    QString title, text;
    // The handler takes the critical message instead of a modal box. The previous handler is put
    // back right after, and EXPECT_FALSE is non-fatal, so the restore always runs.
    guiutil::CriticalHandler previous = guiutil::setCriticalHandler([&](const QString& t, const QString& x) {
        title = t;
        text = x;
    });
    const std::string missing = dir.path().toStdString() + "/gone";
    EXPECT_FALSE(skins.setDirectory(missing));
    guiutil::setCriticalHandler(previous);

    EXPECT_EQ(title, "Error");
    EXPECT_EQ(text.toStdString(), "Directory " + missing + " does not exist. Please choose another one.");
    // A refused directory keeps both the old path and its list.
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
    // The style pointer is compared before and after: each setSkin call below meets only one of
    // the two conditions a switch needs, so neither may change the style.
    QStyle* before = QApplication::style();
    skins.setSkin("Fusion");  // a style the factory knows, but not listed
    EXPECT_EQ(QApplication::style(), before);
    skins.setSkin("fusion.so");  // listed, but no style of that name
    EXPECT_EQ(QApplication::style(), before);
}
