// Test entry point: the widgets need one QApplication, made on Qt's
// offscreen platform so the tests run without a display. An offscreen
// platform given with options of its own (a screen of another size, from
// "offscreen:configfile=<file>") is kept.
#include <QApplication>
#include <QByteArray>

#include <gtest/gtest.h>

int main(int argc, char **argv)
{
    if (!qgetenv("QT_QPA_PLATFORM").startsWith("offscreen"))
        qputenv("QT_QPA_PLATFORM", QByteArray("offscreen"));
    ::testing::InitGoogleTest(&argc, argv);
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
