// Controller defaults, the user paths and the logger.
#include <guishell/icontrol.h>
#include <guishell/userpaths.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

// A minimal control that counts apply calls, used to see which behaviour the base class supplies
// by default.
class CountingControl : public gui::IControl {
public:
    void init(m_configuration) override {}
    void apply() override { ++applied; }
    void setup(QWidget*) override {}
    int applied = 0;
};

} // namespace

TEST(IControlDefaults, ActiveFlagAndOk)
{
    CountingControl control;
    EXPECT_EQ(control.parent(), nullptr);
    // A control starts inactive; show and hide switch the active flag between 1 and 0.
    EXPECT_EQ(control.isActive(), 0);
    control.show();
    EXPECT_EQ(control.isActive(), 1);
    control.hide();
    EXPECT_EQ(control.isActive(), 0);
    // cancel does not apply, while ok runs the derived apply exactly once.
    control.cancel();
    EXPECT_EQ(control.applied, 0);
    control.ok();
    EXPECT_EQ(control.applied, 1);  // the derived apply runs
}

// HOME is set so the folder path is known, then restored or removed so later tests see the
// environment as it was.
TEST(UserPaths, FollowHome)
{
    const char* saved = std::getenv("HOME");
    const std::string savedHome = saved ? saved : "";
    ::setenv("HOME", "/Users/user1", 1);
    // The tilde is expanded from HOME and the trailing slash is kept. makeGuiConfigPath relies on
    // that slash, since it only appends the file name.
    const std::string directory = makeUserConfigDirectory();
    EXPECT_EQ(directory, "/Users/user1/.quorlix/");
    EXPECT_EQ(makeGuiConfigPath(directory), "/Users/user1/.quorlix/quorlix-gui.conf");
    if (saved)
        ::setenv("HOME", savedHome.c_str(), 1);
    else
        ::unsetenv("HOME");

    // The objects made before main agree with the functions.
    EXPECT_EQ(guiConfigPath, userConfigDirectory + "quorlix-gui.conf");
    // The objects built before main are only checked against each other, since HOME at that time
    // was whatever the test run had.
    EXPECT_EQ(userConfigDirectory.back(), '/');
}

TEST(GuiLogger, AllLevelsOffAndNoFile)
{
    // The logger made with an empty name has no level on and no file, so logging at any level
    // opens nothing.
    EXPECT_EQ(guiLogger.levelMask(), 0);
    EXPECT_EQ(guiLogger.currentLevel(), 0);
    EXPECT_TRUE(guiLogger.fileName().empty());
    guiLogger.logLevel4("[GUI]: %s", "nothing");
    guiLogger.logLevel1("[GUI]: %d", 1);
    EXPECT_FALSE(guiLogger.is_open());
}
