// An account action whose configuration write the engine refuses, as a user
// meets it on an X server of the test's own: what was not done is said in a
// window, the window keeps it, and the next Apply sends it.
#include "real_input_fixture.h"

#include <QGroupBox>
#include <QLabel>

#include <gtest/gtest.h>

#include <string>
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

}  // namespace
