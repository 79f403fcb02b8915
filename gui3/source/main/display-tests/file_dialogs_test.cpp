// The file choosers of Import and Export on small screens, as a user meets
// them: quorlix-gui started fresh on an X server of the screen's size at a
// large scale, the chooser opened with the window's keys, and closed with a
// click on its Cancel button where it lies.
#include <gui_test_support/real_display.h>

#include <engine_double/engine_double.h>
#include <guichannel/transformer_interface.h>
#include <guiforms/filedialog.h>

#include <QDialogButtonBox>
#include <QDir>
#include <QPushButton>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace display_test;

const std::string kKey = "BwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyAhIiMkJSYnKCkqKywtLi8wMTIzNDU2";
const char kSimpleTitle[] = "^Quorlix Options \\(Simple Mode\\)$";
const std::string kAccount = "ann.example.org";
// No window manager frames windows on these servers; one that frames a
// window where it stands puts the title bar above the contents.
const int kTitleBar = 24;

std::string shippedTemplate(const char* name)
{
    std::ifstream in(std::string(QUORLIX_TEMPLATES) + "/" + name, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

struct SmallScreen {
    const char* name;
    const char* size;  // of the X server
    QSize pixels;
    double scale;
};
const SmallScreen kScreens[] = {
    {"Screen1024x600Scale1_5", "1024x600x24", QSize(1024, 600), 1.5},
    {"Screen1366x768Scale2", "1366x768x24", QSize(1366, 768), 2.0},
    {"Screen1280x800Scale1_5", "1280x800x24", QSize(1280, 800), 1.5},
};

void PrintTo(const SmallScreen& screen, std::ostream* out) { *out << screen.name; }

// The display the program is started on and xdotool talks to, for as long
// as the object lives; then the test's own again.
class OnDisplay {
public:
    explicit OnDisplay(const std::string& name) : m_own(displayName()) { use(name); }
    ~OnDisplay() { use(m_own); }
    OnDisplay(const OnDisplay&) = delete;
    OnDisplay& operator=(const OnDisplay&) = delete;

private:
    static void use(const std::string& name)
    {
        setDisplay(name, std::string());
        ::setenv("DISPLAY", name.c_str(), 1);
    }
    std::string m_own;
};

// One chooser: the key that opens it, its title, and what it is made as.
struct Chooser {
    const char* name;
    const char* key;
    std::string title;
    QString caption;
    QFileDialog::AcceptMode mode;
};

// Where the chooser's Cancel button lies when it is shown at `shown` pixels
// at scale: from a chooser of the same make laid out here at that size in
// the program's own units.
QPoint cancelIn(const Chooser& chooser, QSize shown, double scale)
{
    FileDialog copy(nullptr, chooser.caption, QDir::tempPath(), QStringLiteral("Key Files (*.txt)"));
    copy.setAcceptMode(chooser.mode);
    layOutUnseen(&copy);
    copy.resize(QSize(qRound(shown.width() / scale), qRound(shown.height() / scale)));
    layOutUnseen(&copy);
    auto* buttons = copy.findChild<QDialogButtonBox*>(QStringLiteral("buttonBox"));
    QPushButton* cancel = buttons ? buttons->button(QDialogButtonBox::Cancel) : nullptr;
    if (!cancel)
        return QPoint(-1, -1);
    const QPoint at = cancel->mapTo(&copy, cancel->rect().center());
    return QPoint(qRound(at.x() * scale), qRound(at.y() * scale));
}

// On each small screen (a case each: every one starts an X server and the
// program), Import and then Export open a chooser that lies whole on the
// screen, with room above it for a title bar, and whose Cancel button
// closes it at a click; nothing goes to the engine.
class FileDialogs : public ::testing::TestWithParam<SmallScreen> {};

INSTANTIATE_TEST_SUITE_P(SmallScreens, FileDialogs, ::testing::ValuesIn(kScreens),
                         [](const ::testing::TestParamInfo<SmallScreen>& info) { return info.param.name; });

TEST_P(FileDialogs, ImportAndExportChoosersFitSmallScreensAndCancelCloses)
{
    REQUIRE_REAL_DISPLAY();
    const std::vector<Chooser> choosers = {
        {"import", "alt+i", "^Choose a file$", QStringLiteral("Choose a file"),
         QFileDialog::AcceptOpen},
        {"export", "alt+e", "^Enter name of file to export " + kAccount + " to$",
         QString::fromStdString("Enter name of file to export " + kAccount + " to"),
         QFileDialog::AcceptSave},
    };
    {
        const SmallScreen& screen = GetParam();
        Xvfb small(screen.size);
        ASSERT_TRUE(small.running()) << small.why();
        const OnDisplay onSmall(small.display());
        engine_double::EngineDouble engine(kKey, gui::CHANNEL_KEY_ID);
        std::string mainText = shippedTemplate("quorlix.conf");
        const std::string noPrimary = "TR_KEY_PRIMARY_ADDRESS=\n";
        mainText.replace(mainText.find(noPrimary), noPrimary.size(),
                         "TR_KEY_PRIMARY_ADDRESS=" + kAccount + "\n");
        engine.setConfig("quorlix", mainText);
        engine.setConfig(kAccount, shippedTemplate("quorlix-account.defaults"));
        engine.setAccounts({{"CK", kAccount}});
        GuiProgram program(QUORLIX_GUI_PROGRAM, "127.0.0.1", engine.port(), kKey,
                           {"QT_SCALE_FACTOR=" + std::to_string(screen.scale)});
        // The window's Export needs the account read and selected.
        const WindowId window = waitForWindow(program.pid(), kSimpleTitle);
        ASSERT_NE(window, 0u) << program.standardError();
        ASSERT_TRUE(waitUntil([&] {
            for (const auto& r : engine.requests())
                if (r.command == CMD_ACCOUNT_STATUS)
                    return true;
            return false;
        }));

        for (const Chooser& chooser : choosers) {
            SCOPED_TRACE(chooser.name);
            // On these servers, with no window manager, a window that has
            // just taken the keyboard focus sometimes lets the first key go
            // by (the program idle, nothing opened); a user presses again.
            // A press that comes while a slow chooser opens meets a window
            // the chooser already blocks.
            WindowId dialog = 0;
            for (int press = 0; press < 3 && dialog == 0; ++press) {
                focus(window);
                key(chooser.key);
                dialog = waitForWindow(program.pid(), chooser.title, press < 2 ? 20s : 60s);
            }
            ASSERT_NE(dialog, 0u) << program.standardError();
            ASSERT_TRUE(waitUntil([&] { return geometryOf(dialog).height() > 0; }, 5s));
            const QRect at = geometryOf(dialog);
            EXPECT_GE(at.left(), 0);
            EXPECT_GE(at.top(), kTitleBar) << "no room above the chooser for its title bar";
            EXPECT_LE(at.right(), screen.pixels.width() - 1);
            EXPECT_LE(at.bottom(), screen.pixels.height() - 1)
                << "the chooser is " << at.width() << "x" << at.height();
            const QPoint cancel = cancelIn(chooser, at.size(), screen.scale);
            ASSERT_GE(cancel.x(), 0);
            focus(dialog);
            click(dialog, cancel);
            EXPECT_TRUE(waitForNoWindow(program.pid(), chooser.title, 20s))
                << "Cancel did not take the click at " << cancel.x() << "," << cancel.y();
        }
        EXPECT_EQ(userRequests(engine),
                  (std::vector<std::string>{"GET_CONFIG quorlix", "GET_CONFIG " + kAccount}));
    }
}

}  // namespace
