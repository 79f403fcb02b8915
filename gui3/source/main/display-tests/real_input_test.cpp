// The program as a user meets it: quorlix-gui started fresh on an X server
// of the test's own, against the engine double, driven by mouse clicks and
// key presses through the server; each scenario checks the exact list of
// what the engine was sent.
#include "real_input_fixture.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace display_test;
using namespace real_input;

// One scenario: the accounts and the main text the engine starts with, what
// the user does, and exactly what the engine must have been sent.
struct Scenario {
    const char* name;
    Accounts accounts;
    bool mainTextRefused;  // the engine's main text holds a zero byte
    std::function<void(RealInput&)> act;
    std::function<std::vector<std::string>()> expected;
};

void PrintTo(const Scenario& scenario, std::ostream* out)
{
    *out << scenario.name;
}

class RealInputScenario : public RealInput, public ::testing::WithParamInterface<Scenario> {
public:
    // The test's helpers, for the scenarios' actions.
    using RealInput::chooseLast;
    using RealInput::clickRow;
    using RealInput::clickWidget;
    using RealInput::received;
    using RealInput::sentText;
    using RealInput::engine;
    using RealInput::program;
    using RealInput::window;
    using RealInput::serve;
    using RealInput::accountsRead;
    using RealInput::writes;
};

Accounts thousandAccounts()
{
    Accounts accounts;
    for (int i = 0; i < 1000; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "user%04d.example.org", i);
        accounts.emplace_back(name, i % 2 ? "never" : "try");
    }
    return accounts;
}

const Accounts kTwo = {{kAnn, "try"}, {kBob, "never"}};

// Ticks "Display Status Pop-ups" and applies: the main text with that one
// line changed, and no account.
void applyOneMainSetting(RealInput& t, engine_double::EngineDouble& e, const std::string& before)
{
    auto& s = static_cast<RealInputScenario&>(t);
    s.clickWidget("display_status_popups_checkbox");
    s.clickWidget("buttonApply");
    ASSERT_TRUE(s.received(e, CMD_PUT_CONFIG, "quorlix"));
    const auto [added, removed] = changedLines(before, s.sentText(e, "quorlix"));
    EXPECT_EQ(added, std::vector<std::string>{"TR_GUI_DISABLE_STATUS_POPUP=no"});
    EXPECT_EQ(removed, std::vector<std::string>{"TR_GUI_DISABLE_STATUS_POPUP=yes"});
}

// of its form laid out here to know where its widgets are.
struct RecipientDialog {
    WindowId window = 0;
    std::unique_ptr<RecipientSpecificDialog> form;

    void open(RealInput& t);
    // A click in the middle of the dialog's widget.
    void clickWidget(const char* objectName)
    {
        const QRect r = rectInWindow(form.get(), objectName);
        ASSERT_FALSE(r.isEmpty()) << objectName;
        click(window, r.center());
    }
};

const std::vector<Scenario> kScenarios = {
    {"OneMainSetting", kTwo, false,
     [](RealInput& t) {
         auto& s = static_cast<RealInputScenario&>(t);
         applyOneMainSetting(t, *s.engine, shippedTemplate("quorlix.conf"));
     },
     [] { return std::vector<std::string>{"PUT_CONFIG quorlix"}; }},

    {"OneAccountStrategy", kTwo, false,
     [](RealInput& t) {
         auto& s = static_cast<RealInputScenario&>(t);
         s.clickRow(kBob);
         s.chooseLast("encryptionStrategy");  // bob: never -> never: no change
         s.clickRow(kAnn);
         s.chooseLast("encryptionStrategy");  // ann: try -> never
         s.clickWidget("buttonApply");
         ASSERT_TRUE(s.received(*s.engine, CMD_PUT_CONFIG, kAnn));
         const auto [added, removed] =
             changedLines(accountText("try"), s.sentText(*s.engine, kAnn));
         EXPECT_EQ(added, std::vector<std::string>{"TR_GLOBAL_ENCR_STRATEGY=never"});
         EXPECT_EQ(removed, std::vector<std::string>{"TR_GLOBAL_ENCR_STRATEGY=try"});
     },
     [] { return std::vector<std::string>{"PUT_CONFIG " + kAnn}; }},

    // Nothing selected: Disable (Alt+S) does nothing, and Apply after a
    // main setting leaves the first account alone.
    {"DisableWithoutSelection", kTwo, false,
     [](RealInput& t) {
         auto& s = static_cast<RealInputScenario&>(t);
         key("alt+s");
         applyOneMainSetting(t, *s.engine, shippedTemplate("quorlix.conf"));
     },
     [] { return std::vector<std::string>{"PUT_CONFIG quorlix"}; }},

    {"DisableWithSelection", kTwo, false,
     [](RealInput& t) {
         auto& s = static_cast<RealInputScenario&>(t);
         s.clickRow(kBob);
         key("alt+s");
         const WindowId question = waitForWindow(s.program->pid(), kDisableTitle);
         ASSERT_NE(question, 0u);
         savePicture(question, "real-input-disable-question");
         focus(question);
         key("alt+d");
         ASSERT_TRUE(s.received(*s.engine, CMD_REVOKE_ACCOUNT, kBob));
     },
     [] { return std::vector<std::string>{"REVOKE_ACCOUNT " + kBob}; }},

    // ann set to "never" and applied; the engine goes away and comes back
    // with ann at "try"; one main setting then goes out alone, and the
    // window shows ann as the engine has it.
    {"EngineLostAndBack", kTwo, false,
     [](RealInput& t) {
         auto& s = static_cast<RealInputScenario&>(t);
         s.clickRow(kAnn);
         s.chooseLast("encryptionStrategy");
         s.clickWidget("buttonApply");
         ASSERT_TRUE(s.received(*s.engine, CMD_PUT_CONFIG, kAnn));
         ASSERT_EQ(s.writes(*s.engine), std::vector<std::string>{"PUT_CONFIG " + kAnn});

         const std::uint16_t port = s.engine->port();
         s.engine.reset();
         const WindowId lost = waitForWindow(s.program->pid(), kBoxTitle, 30s);
         ASSERT_NE(lost, 0u) << s.program->standardError();
         s.engine = std::make_unique<engine_double::EngineDouble>(kKey, gui::CHANNEL_KEY_ID, port);
         s.serve(*s.engine, kTwo, shippedTemplate("quorlix.conf"));
         focus(lost);
         key("Return");  // Wait for Quorlix Mail
         ASSERT_TRUE(waitUntil([&] { return s.accountsRead(*s.engine) >= 2; }, 30s));
         ASSERT_TRUE(waitForNoWindow(s.program->pid(), kBoxTitle, 20s));
         focus(s.window);
         savePicture(s.window, "real-input-engine-back");
         applyOneMainSetting(t, *s.engine, shippedTemplate("quorlix.conf"));
     },
     [] { return std::vector<std::string>{"PUT_CONFIG quorlix"}; }},

    // The engine's main text is refused (a zero byte in it): an Apply with
    // an account and a main setting changed sends nothing at all.
    {"RefusedApply", kTwo, true,
     [](RealInput& t) {
         auto& s = static_cast<RealInputScenario&>(t);
         s.clickRow(kAnn);
         s.chooseLast("encryptionStrategy");
         s.clickWidget("display_status_popups_checkbox");
         s.clickWidget("buttonApply");
         // The refusal is told in a box; nothing went out.
         const WindowId told = waitForWindow(s.program->pid(), "^Error writing configuration$");
         ASSERT_NE(told, 0u);
         savePicture(told, "real-input-refused-apply");
         focus(told);
         key("Return");
         ASSERT_TRUE(waitForNoWindow(s.program->pid(), "^Error writing configuration$"));
         focus(s.window);
     },
     [] { return std::vector<std::string>{}; }},

    // An address the list cannot store ("=" in it) is refused at Add, and
    // stays in the field for correction; OK then has nothing to send (the
    // tables are unchanged, so the engine's text is too).
    {"RecipientAddressRefusedAtAdd", kTwo, false,
     [](RealInput& t) {
         RecipientDialog d;
         ASSERT_NO_FATAL_FAILURE(d.open(t));
         const pid_t pid = static_cast<RealInputScenario&>(t).program->pid();
         ASSERT_NO_FATAL_FAILURE(d.clickWidget("addressToAdd"));
         typeText("a=b@example.org");
         key("Return");
         const WindowId told = waitForWindow(pid, kConfigurationBoxTitle);
         ASSERT_NE(told, 0u) << "'a=b@example.org' was not refused at Add";
         savePicture(told, "real-input-recipient-refused");
         focus(told);
         key("Return");
         ASSERT_TRUE(waitForNoWindow(pid, kConfigurationBoxTitle));
         focus(d.window);
         savePicture(d.window, "real-input-recipient-refused-field");
         ASSERT_NO_FATAL_FAILURE(d.clickWidget("buttonOk"));
         ASSERT_TRUE(waitForNoWindow(pid, kRecipientsTitle))
             << "OK did not close the dialog";
     },
     [] { return std::vector<std::string>{}; }},

    // Esc after adding a row takes the row back as Cancel does: reopened,
    // the dialog's OK has nothing to send.
    {"RecipientEscapeDropsAddedRow", kTwo, false,
     [](RealInput& t) {
         RecipientDialog d;
         ASSERT_NO_FATAL_FAILURE(d.open(t));
         const pid_t pid = static_cast<RealInputScenario&>(t).program->pid();
         ASSERT_NO_FATAL_FAILURE(d.clickWidget("addressToAdd"));
         typeText("zed@example.org");
         key("Return");
         savePicture(d.window, "real-input-recipient-added");
         key("Escape");
         ASSERT_TRUE(waitForNoWindow(pid, kRecipientsTitle)) << "Esc did not close the dialog";
         focus(static_cast<RealInputScenario&>(t).window);

         ASSERT_NO_FATAL_FAILURE(d.open(t));
         savePicture(d.window, "real-input-recipient-reopened");
         ASSERT_NO_FATAL_FAILURE(d.clickWidget("buttonOk"));
         ASSERT_TRUE(waitForNoWindow(pid, kRecipientsTitle))
             << "OK did not close the dialog";
     },
     [] { return std::vector<std::string>{}; }},

    {"ThousandAccountsOneCheckBox", thousandAccounts(), false,
     [](RealInput& t) {
         auto& s = static_cast<RealInputScenario&>(t);
         applyOneMainSetting(t, *s.engine, shippedTemplate("quorlix.conf"));
     },
     [] { return std::vector<std::string>{"PUT_CONFIG quorlix"}; }},
};

void RecipientDialog::open(RealInput& t)
{
    auto& s = static_cast<RealInputScenario&>(t);
    s.clickWidget("buttonRecipientStrategy");
    window = waitForWindow(s.program->pid(), kRecipientsTitle);
    ASSERT_NE(window, 0u) << s.program->standardError();
    if (!form) {
        form = std::make_unique<RecipientSpecificDialog>(nullptr, nullptr, false);
        layOutUnseen(form.get());
    }
    ASSERT_EQ(geometryOf(window).size(), form->size());
    focus(window);
}

TEST_P(RealInputScenario, SendsExactlyWhatTheUserChose)
{
    const Scenario& scenario = GetParam();
    std::string mainText = shippedTemplate("quorlix.conf");
    if (scenario.mainTextRefused)
        mainText.insert(mainText.find("TR_THREAD_TIMEOUT"), std::string(1, '\0'));
    serve(*engine, scenario.accounts, mainText);
    ASSERT_NO_FATAL_FAILURE(start(scenario.mainTextRefused ? 1 : 0));
    savePicture(window, QStringLiteral("real-input-%1-start").arg(scenario.name));

    ASSERT_NO_FATAL_FAILURE(scenario.act(*this));
    savePicture(window, QStringLiteral("real-input-%1-end").arg(scenario.name));
    ASSERT_NO_FATAL_FAILURE(cancelAndEnd());
    // The program has ended: this is everything it sent.
    EXPECT_EQ(writes(*engine), scenario.expected());
}

INSTANTIATE_TEST_SUITE_P(Table, RealInputScenario, ::testing::ValuesIn(kScenarios),
                         [](const ::testing::TestParamInfo<Scenario>& info) {
                             return std::string(info.param.name);
                         });

// Expert window, Redirector tab, Add: port 0 is refused at the protocol
// dialog's OK, in a box over the window, and the dialog comes back with what
// was typed; the corrected port is added, and only that row goes out.
TEST_F(RealInput, ProtocolDialogRefusesPortZeroAtItsOk)
{
    const std::string mainText = shippedTemplate("quorlix.conf");
    serve(*engine, kTwo, mainText);
    ASSERT_NO_FATAL_FAILURE(start());
    MainDialogAdvanced expertForm(nullptr, nullptr, Qt::Window);
    WindowId expert = 0;
    WindowId dialog = 0;
    ASSERT_NO_FATAL_FAILURE(openProtocolDialog(expertForm, expert, dialog));
    keys({"ctrl+a", "0", "Return"});  // port 0, OK (the default button)
    const WindowId told = waitForWindow(program->pid(), kConfigurationBoxTitle);
    ASSERT_NE(told, 0u) << program->standardError();
    EXPECT_FALSE(savePicture(told, "real-input-protocol-port-refused").isEmpty());
    EXPECT_FALSE(savePicture(expert, "real-input-protocol-port-refused-window").isEmpty());
    focus(told);
    key("Return");
    ASSERT_TRUE(waitForNoWindow(program->pid(), kConfigurationBoxTitle));

    // Back with the refused port selected: typing replaces it.
    dialog = waitForWindow(program->pid(), kProtocolTitle);
    ASSERT_NE(dialog, 0u);
    EXPECT_FALSE(savePicture(dialog, "real-input-protocol-dialog-back").isEmpty());
    focus(dialog);
    keys({"2", "5", "2", "5", "Return"});
    ASSERT_TRUE(waitForNoWindow(program->pid(), kProtocolTitle));
    EXPECT_TRUE(windowsOf(program->pid(), kConfigurationBoxTitle).empty());
    EXPECT_FALSE(savePicture(expert, "real-input-protocol-added").isEmpty());

    focus(expert);
    click(expert, rectInWindow(&expertForm, "buttonApply").center());
    ASSERT_TRUE(received(*engine, CMD_PUT_CONFIG, "quorlix"));
    const auto [added, removed] = changedLines(mainText, sentText(*engine, "quorlix"));
    // The list goes out whole, each protocol under the name the engine writes.
    EXPECT_EQ(added, std::vector<std::string>{"TR_PROTOCOLS=SMTP=25;SMTP=587;SSMTP=465;POP3=110;"
                                              "SPOP3=995;IMAP=143;IMAP=220;SIMAP=993;SMTP=2525"});
    EXPECT_EQ(removed, std::vector<std::string>{"TR_PROTOCOLS=SMTP=25;SMTP=587;SSMTP=465;"
                                                "POP3=110;POP3S=995;IMAP=143;IMAP=220;IMAPS=993"});
    EXPECT_EQ(writes(*engine), std::vector<std::string>{"PUT_CONFIG quorlix"});
}

// Ann's, Bob's and Carol's encryption strategies changed, and "Display
// Status Pop-ups", and Apply: the engine takes Ann's text, and refuses
// every connection from the moment it sees it coming (as one does that goes
// away amid the accounts, or that takes none of Bob's text): neither Bob's
// nor Carol's settings nor the pop-up setting are written. The one box that
// says that Quorlix Mail no longer answers says too that Ann's settings were
// written and Bob's and Carol's not, in the window's order; the window keeps
// their edits with Apply enabled, and nothing of it goes to standard output.
// Once the engine takes connections again and the user has waited for it,
// the next Apply sends Bob's, Carol's and the pop-up's changed lines alone,
// and nothing of Ann's again.
TEST_F(RealInput, AccountsNotWrittenAtApplyAreToldAndSentByTheNextApply)
{
    const std::string kCarol = "carol.example.org";
    const Accounts three = {{kAnn, "try"}, {kBob, "try"}, {kCarol, "try"}};
    const std::string mainText = shippedTemplate("quorlix.conf");
    serve(*engine, three, mainText);
    // Ann's text is a megabyte long (comment lines, kept as they are): the
    // engine sees it coming from its first bytes, while the program still
    // sends it, and refuses the next connection, Bob's, whenever the
    // program makes it.
    std::string annText;
    for (int i = 0; i < 16384; ++i)
        annText += "# kept as it is, line after line, by every write of the account\n";
    annText += accountText("try");
    engine->setConfig(kAnn, annText);
    ASSERT_NO_FATAL_FAILURE(start());
    for (const std::string& address : {kCarol, kAnn, kBob}) {
        clickRow(address);
        chooseLast("encryptionStrategy");  // try -> never
    }
    clickWidget("display_status_popups_checkbox");
    engine->refuseConnectionsFrom(static_cast<long>(annText.size()));
    clickWidget("buttonApply");

    // After the wait for the connections the engine refused, one box says
    // what was written and what was not.
    const WindowId lost =
        expectLossBox("The settings of account " + kAnn + " were written.\n"
                      "The settings of accounts " + kBob + ", " + kCarol + " were not written.");
    ASSERT_NE(lost, 0u);
    ASSERT_TRUE(engine->refusingConnections());
    savePicture(lost, "real-input-account-not-written");
    EXPECT_TRUE(windowsOf(program->pid(), "^Error writing configuration$").empty());

    ASSERT_NO_FATAL_FAILURE(waitForTheEngineBack(lost));
    savePicture(window, "real-input-account-kept");

    // Apply is still enabled, and sends Bob's, Carol's and the pop-up's
    // changed lines alone.
    clickWidget("buttonApply");
    ASSERT_TRUE(received(*engine, CMD_PUT_CONFIG, "quorlix"));
    for (const std::string& address : {kBob, kCarol}) {
        SCOPED_TRACE(address);
        const auto [added, removed] =
            changedLines(accountText("try"), sentText(*engine, address));
        EXPECT_EQ(added, std::vector<std::string>{"TR_GLOBAL_ENCR_STRATEGY=never"});
        EXPECT_EQ(removed, std::vector<std::string>{"TR_GLOBAL_ENCR_STRATEGY=try"});
    }
    const auto [added, removed] = changedLines(mainText, sentText(*engine, "quorlix"));
    EXPECT_EQ(added, std::vector<std::string>{"TR_GUI_DISABLE_STATUS_POPUP=no"});
    EXPECT_EQ(removed, std::vector<std::string>{"TR_GUI_DISABLE_STATUS_POPUP=yes"});
    ASSERT_NO_FATAL_FAILURE(cancelAndEnd());
    EXPECT_EQ(writes(*engine),
              (std::vector<std::string>{"PUT_CONFIG " + kAnn, "PUT_CONFIG " + kBob,
                                        "PUT_CONFIG " + kCarol, "PUT_CONFIG quorlix"}));
    // Said in the window, not on standard output.
    EXPECT_EQ(program->standardOutput().find(kBob), std::string::npos) << program->standardOutput();
    EXPECT_EQ(program->standardOutput().find(kCarol), std::string::npos)
        << program->standardOutput();
}

// A port above 65535 typed in the protocol dialog stays as typed and is
// refused at OK with a word, in a box over the window; the dialog comes back
// with it, and closed with Escape it adds nothing.
TEST_F(RealInput, ProtocolDialogRefusesAPortAbove65535)
{
    serve(*engine, kTwo, shippedTemplate("quorlix.conf"));
    ASSERT_NO_FATAL_FAILURE(start());
    MainDialogAdvanced expertForm(nullptr, nullptr, Qt::Window);
    WindowId expert = 0;
    WindowId dialog = 0;
    ASSERT_NO_FATAL_FAILURE(openProtocolDialog(expertForm, expert, dialog));
    keys({"ctrl+a", "7", "0", "0", "0", "0", "Return"});
    const WindowId told = waitForWindow(program->pid(), kConfigurationBoxTitle);
    ASSERT_NE(told, 0u) << "70000 was taken without a word";
    const QString text = QStringLiteral("Port: '70000' is not a valid portnumber [1, 65535].");
    const QRect at = boxTextIn(text);
    ASSERT_FALSE(at.isEmpty());
    EXPECT_EQ(selectedText(told, at.topLeft() + QPoint(1, 1), at.bottomRight() - QPoint(1, 1)),
              text.toStdString());
    EXPECT_FALSE(savePicture(told, "real-input-protocol-port-70000-refused").isEmpty());
    focus(told);
    key("Return");
    ASSERT_TRUE(waitForNoWindow(program->pid(), kConfigurationBoxTitle));

    dialog = waitForWindow(program->pid(), kProtocolTitle);
    ASSERT_NE(dialog, 0u);
    EXPECT_FALSE(savePicture(dialog, "real-input-protocol-port-70000-back").isEmpty());
    focus(dialog);
    key("Escape");
    ASSERT_TRUE(waitForNoWindow(program->pid(), kProtocolTitle));
    EXPECT_TRUE(windowsOf(program->pid(), kConfigurationBoxTitle).empty());
    EXPECT_TRUE(writes(*engine).empty());
}

// The passphrase dialog keeps no secret once it closes: what was typed
// before Esc, before Cancel and before an accepted change is gone when the
// dialog opens again, so what the user types next is all the engine gets.
TEST_F(RealInput, PassphraseFieldsAreEmptyWhenTheDialogOpensAgain)
{
    serve(*engine, kTwo, shippedTemplate("quorlix.conf"));
    engine->setPassphrase("ninechars");
    ASSERT_NO_FATAL_FAILURE(start());
    const char kLoginTitle[] = "^Login Passphrase$";

    const auto changes = [&] {
        std::vector<std::string> out;
        for (const auto& r : engine->requests())
            if (r.command == CMD_CHANGE_PASSPHRASE)
                out.push_back(r.oldPassphrase + " -> " + r.newPassphrase);
        return out;
    };
    // Opens the dialog with the window's button; the keys then go to it,
    // after End: a text left in the field would stay in front of them,
    // selected or not.
    WindowId dialog = 0;
    const auto open = [&] {
        focus(window);
        clickWidget("buttonLoginSettings");
        dialog = waitForWindow(program->pid(), kLoginTitle);
        ASSERT_NE(dialog, 0u) << program->standardError();
        focus(dialog);
        key("End");
    };
    // Typed, then Esc; typed, then a click on Cancel (the buttons have no
    // accelerator).
    LoginSettingsDialog copy(nullptr, nullptr, false);
    layOutUnseen(&copy);
    const QRect cancel = rectInWindow(&copy, "buttonCancel");
    ASSERT_FALSE(cancel.isEmpty());
    for (const bool escape : {true, false}) {
        SCOPED_TRACE(escape ? "Esc" : "Cancel");
        ASSERT_NO_FATAL_FAILURE(open());
        ASSERT_EQ(geometryOf(dialog).size(), copy.size());
        typeText("leftover1");
        if (escape)
            key("Escape");
        else
            click(dialog, cancel.center());
        ASSERT_TRUE(waitForNoWindow(program->pid(), kLoginTitle));
    }

    // Two changes in a row, each typed into a dialog that opened empty.
    const std::vector<std::vector<std::string>> entries = {
        {"ninechars", "abcdefghij"},
        {"abcdefghij", "ninechars2"},
    };
    for (std::size_t i = 0; i < entries.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_NO_FATAL_FAILURE(open());
        savePicture(dialog, QStringLiteral("real-input-passphrase-open-%1").arg(i));
        typeText(entries[i][0]);
        key("Tab");
        typeText(entries[i][1]);
        key("Tab");
        typeText(entries[i][1]);
        key("Return");
        ASSERT_TRUE(waitUntil([&] { return changes().size() > i; }));
        ASSERT_EQ(changes().back(), entries[i][0] + " -> " + entries[i][1]);
        ASSERT_TRUE(waitForNoWindow(program->pid(), kLoginTitle));
    }
    EXPECT_EQ(engine->passphrase(), "ninechars2");

    ASSERT_NO_FATAL_FAILURE(cancelAndEnd());
    EXPECT_EQ(writes(*engine),
              (std::vector<std::string>{"CHANGE_PASSPHRASE", "CHANGE_PASSPHRASE"}));
}

}  // namespace
