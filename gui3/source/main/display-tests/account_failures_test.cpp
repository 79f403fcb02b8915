// Account actions that the engine does not take, as a user meets them on an
// X server of the test's own: what was not done is said in a window as it
// happens, naming the action, the window keeps a primary account not
// written, and the next Apply sends it.
#include "real_input_fixture.h"

#include <QGroupBox>
#include <QLabel>
#include <QListWidget>

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using namespace display_test;
using namespace real_input;

// Addresses as long as these (but short enough for the window to show them
// whole) make every request about one of the accounts longer than any of
// the poller's, so that the engine can be told to refuse the connections
// from the first of them on.
const std::string kFirst = "ann@long.address.example.org";
const std::string kSecond = "bob@long.address.example.org";

// Ann is the primary account; the user disables her, and the engine goes
// away once it took the Disable, amid the configuration write that makes
// Bob the primary account. The box that says that Quorlix Mail no
// longer answers names what was not done and that the window keeps it; Bob
// is shown as the primary account. Once the engine answers again and the
// user has waited for it, Apply sends Bob as the primary account, and
// nothing else goes out.
TEST_F(RealInput, PrimaryAccountNotWrittenAfterADisableIsToldAndSentByTheNextApply)
{
    // The configuration text is a megabyte long (comment lines, kept as
    // they are): its write is still being sent when the engine goes away,
    // and fails, whenever the program makes its connection.
    std::string mainText;
    for (int i = 0; i < 16384; ++i)
        mainText += "# kept as it is, line after line, by every write of the text\n";
    mainText += shippedTemplate("quorlix.conf");
    const std::string noPrimary = "TR_KEY_PRIMARY_ADDRESS=\n";
    ASSERT_NE(mainText.find(noPrimary), std::string::npos);
    const std::string withFirst = "TR_KEY_PRIMARY_ADDRESS=" + kFirst + "\n";
    mainText.replace(mainText.find(noPrimary), noPrimary.size(), withFirst);
    serve(*engine, {{kFirst, "try"}, {kSecond, "try"}}, mainText);
    program = std::make_unique<GuiProgram>(QUORLIX_GUI_PROGRAM, "127.0.0.1", engine->port(), kKey);
    window = waitForWindow(program->pid(), kSimpleTitle);
    ASSERT_NE(window, 0u) << program->standardError();
    ASSERT_TRUE(waitUntil([&] { return accountsRead(*engine) >= 2; }, 60s));
    // The primary account is selected from the start, its name the title of
    // the strategies' box: the copy here shows the same, at the same size.
    form->paramBox->setTitle(QString::fromStdString(kFirst));
    form->accountLabel->setText(QStringLiteral("Active Certificate"));
    form->primaryLabel->setText(QStringLiteral("Primary Account"));
    ASSERT_TRUE(waitUntil([&] { return geometryOf(window).height() > 0; }, 5s));
    form->resize(geometryOf(window).size());
    layOutUnseen(form.get());
    focus(window);
    clickRow(kFirst);

    // The Disable is the first request as long as a read of Ann's settings.
    long disableSize = 0;
    for (const auto& r : engine->requests())
        if (r.command == CMD_GET_CONFIG && r.name == kFirst)
            disableSize = r.datasize;
    ASSERT_GT(disableSize, 0);
    for (const auto& r : engine->requests()) {
        if (r.command == CMD_POLL || r.command == CMD_ACCOUNT_STATUS) {
            ASSERT_LT(r.datasize, disableSize);
        }
    }
    engine->refuseConnectionsFrom(disableSize);
    clickWidget("buttonRemoveAddress");
    const WindowId question = waitForWindow(program->pid(), kDisableTitle);
    ASSERT_NE(question, 0u) << program->standardError();
    focus(question);
    key("alt+d");  // "&Disable"
    ASSERT_TRUE(received(*engine, CMD_REVOKE_ACCOUNT, kFirst));
    ASSERT_TRUE(engine->refusingConnections());

    const WindowId lost = expectLossBox("Not done: Making " + kSecond +
                                        " the primary account.\n"
                                        "The window keeps the change; Apply sends it again.");
    ASSERT_NE(lost, 0u);
    savePicture(lost, "account-failure-primary-not-written");

    ASSERT_NO_FATAL_FAILURE(waitForTheEngineBack(lost));
    savePicture(window, "account-failure-primary-kept");

    clickWidget("buttonApply");
    ASSERT_TRUE(received(*engine, CMD_PUT_CONFIG, "quorlix"));
    const auto [added, removed] = changedLines(mainText, sentText(*engine, "quorlix"));
    EXPECT_EQ(added, std::vector<std::string>{"TR_KEY_PRIMARY_ADDRESS=" + kSecond});
    EXPECT_EQ(removed, std::vector<std::string>{"TR_KEY_PRIMARY_ADDRESS=" + kFirst});
    ASSERT_NO_FATAL_FAILURE(cancelAndEnd());
    EXPECT_EQ(writes(*engine),
              (std::vector<std::string>{"REVOKE_ACCOUNT " + kFirst, "PUT_CONFIG quorlix"}));
}

// The engine's main text with primary as the primary account, a megabyte
// long (comment lines, kept as they are): a write of it is still being sent
// when the engine reads its first bytes.
std::string longTextWithPrimary(const std::string& primary)
{
    std::string text;
    for (int i = 0; i < 16384; ++i)
        text += "# kept as it is, line after line, by every write of the text\n";
    text += shippedTemplate("quorlix.conf");
    const std::string noPrimary = "TR_KEY_PRIMARY_ADDRESS=\n";
    const auto at = text.find(noPrimary);
    if (at != std::string::npos)
        text.replace(at, noPrimary.size(), "TR_KEY_PRIMARY_ADDRESS=" + primary + "\n");
    return text;
}

class ExpertAccountFailures : public RealInput {
protected:
    // The program started against the engine's accounts, switched to its
    // expert window once they were read; expertForm shows where its widgets
    // are.
    void startExpert()
    {
        program = std::make_unique<GuiProgram>(QUORLIX_GUI_PROGRAM, "127.0.0.1", engine->port(),
                                               kKey);
        window = waitForWindow(program->pid(), kSimpleTitle);
        ASSERT_NE(window, 0u) << program->standardError();
        ASSERT_TRUE(waitUntil([&] { return accountsRead(*engine) >= m_accounts.size(); }, 60s));
        focus(window);
        ASSERT_NO_FATAL_FAILURE(openExpert(expertForm, expert));
    }

    void clickExpertRow(const std::string& address)
    {
        clickRowIn(expert, &expertForm, expertForm.addresses, expertForm.paramBox, address);
    }

    // Waits for the engine's writes of the main text, count of them, and
    // returns the last one's changed lines against before.
    std::pair<std::vector<std::string>, std::vector<std::string>> lastMainWrite(
        const std::string& before, std::size_t count)
    {
        std::string last;
        EXPECT_TRUE(waitUntil([&] {
            std::size_t seen = 0;
            for (const auto& r : engine->requests())
                if (r.command == CMD_PUT_CONFIG && r.name == "quorlix") {
                    ++seen;
                    last = r.data;
                }
            return seen >= count;
        }));
        return changedLines(before, last);
    }

    // The user clicks Apply in the expert window: the one write the engine
    // takes makes Bob the primary account in place of Ann; then Cancel ends
    // the program.
    void applySendsThePrimary(const std::string& mainText)
    {
        clickIn(expert, &expertForm, "buttonApply");
        const auto [added, removed] = lastMainWrite(mainText, 1);
        EXPECT_EQ(added, std::vector<std::string>{"TR_KEY_PRIMARY_ADDRESS=" + kSecond});
        EXPECT_EQ(removed, std::vector<std::string>{"TR_KEY_PRIMARY_ADDRESS=" + kFirst});
        ASSERT_NO_FATAL_FAILURE(cancelAndEnd(expert, &expertForm));
        EXPECT_EQ(writes(*engine), std::vector<std::string>{"PUT_CONFIG quorlix"});
    }

    MainDialogAdvanced expertForm{nullptr, nullptr, Qt::Window};
    WindowId expert = 0;
};

// Ann is the primary account; in the expert window the user selects Bob and
// clicks "Set as primary", and the engine goes away as it reads that write,
// which fails.
// The box that says that Quorlix Mail no longer answers names what was not
// done and that the window keeps it. Once the engine answers again and the
// user has waited for it, Apply sends Bob as the primary account, and
// nothing else goes out.
TEST_F(ExpertAccountFailures, SetAsPrimaryNotWrittenIsToldAndSentByTheNextApply)
{
    const std::string mainText = longTextWithPrimary(kFirst);
    serve(*engine, {{kFirst, "try"}, {kSecond, "try"}}, mainText);
    ASSERT_NO_FATAL_FAILURE(startExpert());
    clickExpertRow(kSecond);
    // Only the write of the main text is that long.
    engine->refuseConnectionsFrom(static_cast<long>(mainText.size()), true);
    clickIn(expert, &expertForm, "buttonSetAsPrimary");

    const WindowId lost = expectLossBox("Not done: Making " + kSecond +
                                        " the primary account.\n"
                                        "The window keeps the change; Apply sends it again.");
    ASSERT_NE(lost, 0u);
    EXPECT_TRUE(engine->refusingConnections());
    savePicture(lost, "account-failure-set-as-primary-lost");

    ASSERT_NO_FATAL_FAILURE(waitForTheEngineBack(lost, expert));
    savePicture(expert, "account-failure-set-as-primary-kept");
    ASSERT_NO_FATAL_FAILURE(applySendsThePrimary(mainText));
}

// The same with an engine that hangs as it reads the write: the user clicks
// "Stop Waiting" in the waiting dialog, and a box says that the change may
// not have been made and that the window keeps it; the next Apply sends Bob
// as the primary account.
TEST_F(ExpertAccountFailures, SetAsPrimaryWithTheWaitStoppedIsToldAndSentByTheNextApply)
{
    const std::string mainText = longTextWithPrimary(kFirst);
    serve(*engine, {{kFirst, "try"}, {kSecond, "try"}}, mainText);
    ASSERT_NO_FATAL_FAILURE(startExpert());
    clickExpertRow(kSecond);
    engine->stallRequestFrom(static_cast<long>(mainText.size()));
    clickIn(expert, &expertForm, "buttonSetAsPrimary");

    const WindowId waiting = waitForWindow(program->pid(), kBoxTitle);
    ASSERT_NE(waiting, 0u) << program->standardError();
    focus(waiting);
    click(waiting,
          stopButtonIn(QString::fromStdString("Making " + kSecond + " the primary account")));
    const QString text = QString::fromStdString(
        "Maybe not done: Making " + kSecond + " the primary account.\n"
        "You stopped waiting for Quorlix Mail, and what it answers later is ignored.\n"
        "The window keeps the change; Apply sends it again.");
    // The box that says so, as the waiting dialog goes (the program's style
    // draws its OK button with an icon: the box is known by its text).
    WindowId told = 0;
    ASSERT_TRUE(waitUntil([&] {
        for (WindowId w : windowsOf(program->pid(), kBoxTitle))
            if (w != waiting)
                told = w;
        return told != 0;
    }));
    ASSERT_NE(told, 0u) << program->standardError();
    expectBoxText(told, text, {});
    savePicture(told, "account-failure-set-as-primary-stopped");
    focus(told);
    key("Return");
    ASSERT_TRUE(waitForNoWindow(program->pid(), kBoxTitle));

    focus(expert);
    ASSERT_NO_FATAL_FAILURE(applySendsThePrimary(mainText));
}

// The expert window's Delete of Bob ("Di&sable", then "&Advanced" in the
// deactivation dialog, then "&Delete" in the warning), the engine gone while
// the warning was open: the box that says that Quorlix Mail no longer
// answers, and that the deletion was not done, comes as soon as the
// deletion failed, without the user closing any dialog. Nothing was taken
// by the engine.
TEST_F(ExpertAccountFailures, DeleteNotDoneIsToldAtOnce)
{
    serve(*engine, {{kAnn, "try"}, {kBob, "try"}}, shippedTemplate("quorlix.conf"));
    ASSERT_NO_FATAL_FAILURE(startExpert());
    clickExpertRow(kBob);
    focus(expert);
    key("alt+s");
    const WindowId deactivation =
        waitForWindow(program->pid(), "^Quorlix Account Deactivation: " + kBob + "$");
    ASSERT_NE(deactivation, 0u) << program->standardError();
    focus(deactivation);
    key("alt+a");  // "&Advanced": delete the account's data
    const WindowId warning = waitForWindow(program->pid(), "^Attention$");
    ASSERT_NE(warning, 0u) << program->standardError();
    // Gone from the next request on (the poller's, taken still).
    engine->refuseConnectionsFrom(1);
    ASSERT_TRUE(waitUntil([&] { return engine->refusingConnections(); }));
    focus(warning);
    key("alt+d");  // "&Delete"

    const WindowId lost =
        expectLossBox("Not done: Deleting the account " + kBob + ".", false);
    ASSERT_NE(lost, 0u);
    EXPECT_TRUE(engine->refusingConnections());
    EXPECT_TRUE(windowsOf(program->pid(), "^Quorlix Account Deactivation").empty());
    savePicture(lost, "account-failure-delete-lost");

    ASSERT_NO_FATAL_FAILURE(waitForTheEngineBack(lost, expert));
    ASSERT_NO_FATAL_FAILURE(cancelAndEnd(expert, &expertForm));
    EXPECT_TRUE(writes(*engine).empty()) << ::testing::PrintToString(writes(*engine));
}

}  // namespace
