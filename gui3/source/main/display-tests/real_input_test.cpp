// The program as a user meets it: quorlix-gui started fresh on an X server
// of the test's own, against the engine double, driven by mouse clicks and
// key presses through the server; each scenario checks the exact requests
// the engine received.
#include <gui_test_support/real_display.h>

#include <engine_double/engine_double.h>
#include <guichannel/transformer_interface.h>
#include <guiforms/maindialogsimple.h>

#include <QListWidget>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace display_test;

const std::string kKey = "BwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyAhIiMkJSYnKCkqKywtLi8wMTIzNDU2";
const char kSimpleTitle[] = "^Quorlix Options \\(Simple Mode\\)$";

std::string shippedTemplate(const char* name)
{
    std::ifstream in(std::string(QUORLIX_TEMPLATES) + "/" + name, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A fresh engine (the double) with the shipped configuration, and the
// program started fresh against it.
class RealInput : public ::testing::Test {
protected:
    void SetUp() override
    {
        REQUIRE_REAL_DISPLAY();
        engine.setConfig("quorlix", shippedTemplate("quorlix.conf"));
    }

    void start()
    {
        program = std::make_unique<GuiProgram>(QUORLIX_GUI_PROGRAM, "127.0.0.1", engine.port(), kKey);
        window = waitForWindow(program->pid(), kSimpleTitle);
        ASSERT_NE(window, 0u) << program->standardError();
    }

    engine_double::EngineDouble engine{kKey, gui::CHANNEL_KEY_ID};
    std::unique_ptr<GuiProgram> program;
    WindowId window = 0;
};

TEST_F(RealInput, StartsShowsTheSimpleWindowAndEndsOnCancel)
{
    start();
    MainDialogSimple form(nullptr, nullptr, Qt::Window);
    layOutUnseen(&form);
    EXPECT_EQ(geometryOf(window).size(), form.size());
    EXPECT_FALSE(savePicture(window, "real-input-start").isEmpty());
    focus(window);
    click(window, rectInWindow(&form, "buttonCancel").center());
    EXPECT_EQ(program->waitForExit(), 0) << program->standardError();
    EXPECT_EQ(userRequests(engine), std::vector<std::string>{"GET_CONFIG quorlix"});
    EXPECT_TRUE(engine.errors().empty());
}

}  // namespace
