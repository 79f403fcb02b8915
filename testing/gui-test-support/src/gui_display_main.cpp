// Test entry point of the real-input window tests: starts an X server of
// the process's own (Xvfb, on a free display), makes the QApplication a
// client of it, and runs the tests; the server ends with the process. Where
// the server cannot start, the tests run on the offscreen platform and skip
// themselves with the reason. Listing the tests starts nothing.
#include <gui_test_support/real_display.h>

#include <QApplication>
#include <QByteArray>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>

int main(int argc, char** argv)
{
    bool listing = false;
    for (int i = 1; i < argc; ++i)
        listing = listing || std::strcmp(argv[i], "--gtest_list_tests") == 0;

    std::unique_ptr<display_test::Xvfb> server;
    if (!listing) {
        server = std::make_unique<display_test::Xvfb>();
        if (server->running())
            display_test::setDisplay(server->display(), std::string());
        else
            display_test::setDisplay(std::string(), server->why());
    }
    if (!display_test::displayName().empty()) {
        ::setenv("DISPLAY", display_test::displayName().c_str(), 1);
        ::unsetenv("WAYLAND_DISPLAY");
        // No session bus: libdbus would try to start one (and leak).
        ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
        qputenv("QT_QPA_PLATFORM", QByteArray("xcb"));
    } else {
        qputenv("QT_QPA_PLATFORM", QByteArray("offscreen"));
    }
    ::testing::InitGoogleTest(&argc, argv);
    int status;
    {
        QApplication app(argc, argv);
        status = RUN_ALL_TESTS();
    }
    server.reset();
    return status;
}
