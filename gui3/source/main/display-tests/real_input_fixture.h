// What the real-input tests of the configuration program share: the engine
// double serving the shipped configuration and the accounts a test names,
// quorlix-gui started fresh against it on the test's X server, a copy of its
// simple window laid out here to know where the widgets are, clicks on
// them, typing, and what the engine was sent.
#ifndef GUI_DISPLAY_TESTS_REAL_INPUT_FIXTURE_H
#define GUI_DISPLAY_TESTS_REAL_INPUT_FIXTURE_H

#include <gui_test_support/real_display.h>

#include <engine_double/engine_double.h>
#include <guiaccounts/ueberitem.h>
#include <guichannel/transformer_interface.h>
#include <guiforms/loginsettingsdialog.h>
#include <guiforms/maindialogadvanced.h>
#include <guiforms/maindialogsimple.h>
#include <guiforms/recipientspecificdialog.h>

#include <QComboBox>
#include <QCoreApplication>
#include <QGroupBox>
#include <QListWidget>
#include <QMessageBox>
#include <QTabBar>
#include <QTabWidget>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace real_input {

using namespace display_test;
using Accounts = std::vector<std::pair<std::string, std::string>>;

inline const std::string kKey = "BwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyAhIiMkJSYnKCkqKywtLi8wMTIzNDU2";
inline const char kSimpleTitle[] = "^Quorlix Options \\(Simple Mode\\)$";
inline const char kBoxTitle[] = "^Quorlix Mail$";
inline const char kDisableTitle[] = "^Disable Account - Quorlix$";
inline const char kExpertTitle[] = "^Quorlix Options \\(Expert Mode\\)$";
inline const char kProtocolTitle[] = "^Protocol$";
inline const char kConfigurationBoxTitle[] = "^Quorlix Mail Configuration$";
inline const char kRecipientsTitle[] = "^Individual Recipient Strategies$";
inline const std::string kAnn = "ann.example.org";
inline const std::string kBob = "bob.example.org";

inline std::string shippedTemplate(const char* name)
{
    std::ifstream in(std::string(QUORLIX_TEMPLATES) + "/" + name, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The shipped account template with the account's own encryption strategy.
inline std::string accountText(const std::string& strategy)
{
    std::string text = shippedTemplate("quorlix-account.defaults");
    const std::string line = "TR_GLOBAL_ENCR_STRATEGY=try\n";
    const auto at = text.find(line);
    if (at != std::string::npos)
        text.replace(at, line.size(), "TR_GLOBAL_ENCR_STRATEGY=" + strategy + "\n");
    return text;
}

inline std::vector<std::string> linesOf(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

// The lines of after that before lacks, and those of before that after
// lacks: what a write changed.
inline std::pair<std::vector<std::string>, std::vector<std::string>> changedLines(
    const std::string& before, const std::string& after)
{
    std::vector<std::string> a = linesOf(before), b = linesOf(after);
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    std::vector<std::string> added, removed;
    std::set_difference(b.begin(), b.end(), a.begin(), a.end(), std::back_inserter(added));
    std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(removed));
    return {added, removed};
}

// A fresh engine (the double) with the shipped configuration and accounts,
// and the program started fresh against it, with a copy of its window's
// form laid out here to know where its widgets are.
class RealInput : public ::testing::Test {
protected:
    void SetUp() override
    {
        REQUIRE_REAL_DISPLAY();
        engine = std::make_unique<engine_double::EngineDouble>(kKey, gui::CHANNEL_KEY_ID);
        form = std::make_unique<MainDialogSimple>(nullptr, nullptr, Qt::Window);
        layOutUnseen(form.get());
    }

    void TearDown() override
    {
        program.reset();
        if (engine) {
            EXPECT_TRUE(engine->errors().empty())
                << ::testing::PrintToString(engine->errors());
        }
    }

    void serve(engine_double::EngineDouble& e, const Accounts& accounts,
               const std::string& mainText)
    {
        e.setConfig("quorlix", mainText);
        for (const auto& [address, strategy] : accounts)
            e.setConfig(address, accountText(strategy));
        std::vector<std::pair<std::string, std::string>> listed;
        for (const auto& a : accounts)
            listed.emplace_back("CK", a.first);
        e.setAccounts(listed);
        m_accounts = accounts;
    }

    // Starts the program and waits until its window shows every account
    // read; boxes it shows first are answered with Return.
    void start(int boxesFirst = 0)
    {
        program = std::make_unique<GuiProgram>(QUORLIX_GUI_PROGRAM, "127.0.0.1", engine->port(),
                                               kKey);
        for (int i = 0; i < boxesFirst; ++i) {
            const WindowId box = waitForWindow(program->pid(), kBoxTitle);
            ASSERT_NE(box, 0u) << program->standardError();
            focus(box);
            key("Return");
            ASSERT_TRUE(waitForNoWindow(program->pid(), kBoxTitle));
        }
        window = waitForWindow(program->pid(), kSimpleTitle);
        ASSERT_NE(window, 0u) << program->standardError();
        ASSERT_TRUE(waitUntil([&] { return accountsRead(*engine) >= m_accounts.size(); }, 60s));
        ASSERT_EQ(geometryOf(window).size(), form->size());
        focus(window);
    }

    static std::size_t accountsRead(const engine_double::EngineDouble& e)
    {
        std::size_t n = 0;
        for (const auto& r : e.requests())
            n += r.command == CMD_GET_CONFIG && r.name != "quorlix";
        return n;
    }

    // What the engine was sent that changes something: every request but
    // the reads, the handshake and the poller's.
    static std::vector<std::string> writes(const engine_double::EngineDouble& e)
    {
        std::vector<std::string> out;
        for (const std::string& line : userRequests(e))
            if (line.rfind("GET_CONFIG", 0) != 0)
                out.push_back(line);
        return out;
    }

    // Waits until the engine received a request of command (with name).
    bool received(engine_double::EngineDouble& e, int command, const std::string& name)
    {
        return waitUntil([&] {
            for (const auto& r : e.requests())
                if (r.command == command && r.name == name)
                    return true;
            return false;
        });
    }

    // The program's message box of text and buttons once it shows: among
    // the windows of its title (the waiting dialog's too), the one of the
    // box's size (give or take the few pixels by which the program's style
    // may draw a box as wide as its text otherwise; its text is then read);
    // 0 after the deadline.
    WindowId waitForBox(const QString& text, const QStringList& buttons)
    {
        QMessageBox copy(QMessageBox::Critical, QStringLiteral("Quorlix Mail"), text,
                         buttons.isEmpty() ? QMessageBox::Ok : QMessageBox::NoButton);
        for (const QString& button : buttons)
            copy.addButton(button, QMessageBox::AcceptRole);
        layOutUnseen(&copy);
        WindowId box = 0;
        waitUntil(
            [&] {
                for (WindowId w : windowsOf(program->pid(), kBoxTitle)) {
                    const QSize size = geometryOf(w).size();
                    if (size.height() == copy.height() &&
                        std::abs(size.width() - copy.width()) <= 4)
                        box = w;
                }
                return box != 0;
            },
            60s);
        return box;
    }

    // The box that tells that the engine no longer answers, once it shows,
    // with note (what the action that met the loss did and did not do)
    // after its first line, and (with unsentKept) the window's unsent
    // changes kept; its text as the user selects it with the mouse is
    // checked. 0 when it did not show.
    WindowId expectLossBox(const std::string& note, bool unsentKept = true)
    {
        std::string told = "Quorlix Mail is not running, or it no longer answers.\n" + note +
                           "\n\nThe settings of this program were saved.";
        if (unsentKept)
            told += " Your changes in this window that were not sent are kept while you wait "
                    "for Quorlix Mail, and lost if you quit.";
        const QString text = QString::fromStdString(told);
        const QStringList buttons = {"&Wait for Quorlix Mail", "&Quit"};
        const WindowId lost = waitForBox(text, buttons);
        EXPECT_NE(lost, 0u) << program->standardError()
                            << ::testing::PrintToString(userRequests(*engine));
        if (lost != 0)
            expectBoxText(lost, text, buttons);
        return lost;
    }

    // The box's text as the user selects it with the mouse is text.
    static void expectBoxText(WindowId box, const QString& text, const QStringList& buttons)
    {
        const QRect at = boxTextIn(text, buttons);
        ASSERT_FALSE(at.isEmpty());
        EXPECT_EQ(selectedText(box, at.topLeft() + QPoint(1, 1), at.bottomRight() - QPoint(1, 1)),
                  text.toStdString());
    }

    // The engine takes connections again, and the user answers the box that
    // told its loss with "Wait for Quorlix Mail" (Return): back once the
    // program has read the configuration and the accounts anew, in the
    // simple window or the one given.
    void waitForTheEngineBack(WindowId lossBox, WindowId backIn = 0)
    {
        const std::size_t readsBefore = accountsRead(*engine);
        engine->takeConnections();
        focus(lossBox);
        key("Return");
        ASSERT_TRUE(waitUntil([&] { return accountsRead(*engine) >= readsBefore + 2; }, 60s));
        ASSERT_TRUE(waitForNoWindow(program->pid(), kBoxTitle, 30s));
        focus(backIn != 0 ? backIn : window);
    }

    std::string sentText(engine_double::EngineDouble& e, const std::string& name)
    {
        for (const auto& r : e.requests())
            if (r.command == CMD_PUT_CONFIG && r.name == name)
                return r.data;
        return std::string();
    }

    // A click in the middle of the widget; on a check box, on its box (the
    // widget is as wide as its group, its text is not).
    void clickWidget(const char* objectName)
    {
        const QRect r = rectInWindow(form.get(), objectName);
        ASSERT_FALSE(r.isEmpty()) << objectName;
        const bool checkBox = std::string(objectName).find("checkbox") != std::string::npos;
        click(window, checkBox ? QPoint(r.left() + 8, r.center().y()) : r.center());
    }

    // Clicks the account's row (rows are sorted as the program sorts them).
    void clickRow(const std::string& address)
    {
        clickRowIn(window, form.get(), form->addresses, form->paramBox, address);
    }

    // The same in target, whose form copy is formCopy with the list box and
    // the strategies' group given.
    void clickRowIn(WindowId target, QWidget* formCopy, QListWidget* box, QGroupBox* paramBox,
                    const std::string& address)
    {
        if (box->count() == 0) {
            for (const auto& a : m_accounts)
                new widgetutil::UeberItem(box, QString::fromStdString(a.first));
            box->sortItems(Qt::AscendingOrder);
        }
        const auto rows = box->findItems(QString::fromStdString(address), Qt::MatchExactly);
        ASSERT_EQ(rows.size(), 1);
        const QRect r = box->visualItemRect(rows.front());
        click(target, box->viewport()->mapTo(formCopy, r.center()));
        // The selected account's name is the strategy group's title, which
        // moves the controls below it: the copy here follows.
        paramBox->setTitle(QString::fromStdString(address));
        QCoreApplication::processEvents();
    }

    // Opens the combo box with a click and takes its last item in the list
    // that opens ("Never encrypt" for the encryption strategy) with End and
    // Return. A click on the item would be taken for the end of the opening
    // press-and-drag when it follows the opening within the double-click
    // interval, as a test's click does, and the list would stay open.
    void chooseLast(const char* combo)
    {
        const std::vector<WindowId> before = windowsOnDisplay();
        clickWidget(combo);
        const WindowId list = waitForNewWindow(program->pid(), before);
        ASSERT_NE(list, 0u) << combo << " opened no list";
        keys({"End", "Return"});
        ASSERT_TRUE(waitUntil([&] {
            const auto now = windowsOnDisplay();
            return std::find(now.begin(), now.end(), list) == now.end();
        }));
    }

    // Cancel (in the simple window, or in target with its form copy); a save
    // question is answered with Discard. The program must then end, with
    // status 0.
    void cancelAndEnd(WindowId target = 0, QWidget* formCopy = nullptr)
    {
        if (target == 0) {
            clickWidget("buttonCancel");
        } else {
            focus(target);
            click(target, rectInWindow(formCopy, "buttonCancel").center());
        }
        bool asked = false;
        ASSERT_TRUE(waitUntil([&] {
            if (!program->running())
                return true;
            if (!asked && !windowsOf(program->pid(), kBoxTitle).empty()) {
                asked = true;
                focus(windowsOf(program->pid(), kBoxTitle).front());
                key("alt+d");
            }
            return false;
        }, 20s));
        EXPECT_EQ(program->waitForExit(), 0) << program->standardError();
    }

    // Switches to the expert window (its Main tab shown); expertForm is laid
    // out as large as the program's window, to show where its widgets are.
    void openExpert(MainDialogAdvanced& expertForm, WindowId& expert)
    {
        keys({"alt+m", "e"});
        expert = waitForWindow(program->pid(), kExpertTitle);
        ASSERT_NE(expert, 0u) << program->standardError();
        layOutUnseen(&expertForm);
        ASSERT_TRUE(waitUntil([&] { return geometryOf(expert).height() > 0; }, 5s));
        expertForm.resize(geometryOf(expert).size());
        layOutUnseen(&expertForm);
        focus(expert);
    }

    // A click in the middle of the expert window's widget.
    static void clickIn(WindowId expert, QWidget* expertForm, const char* objectName)
    {
        const QRect r = rectInWindow(expertForm, objectName);
        ASSERT_FALSE(r.isEmpty()) << objectName;
        click(expert, r.center());
    }

    // Switches to the expert window and opens the protocol dialog with the
    // Redirector tab's Add; expertForm is laid out as large as the
    // program's window, with that tab shown.
    void openProtocolDialog(MainDialogAdvanced& expertForm, WindowId& expert, WindowId& dialog)
    {
        ASSERT_NO_FATAL_FAILURE(openExpert(expertForm, expert));
        QTabWidget* tabs = expertForm.generalTab;
        const int redirector = tabs->indexOf(expertForm.TabPage_4);
        ASSERT_EQ(tabs->tabText(redirector), "Redirector");
        focus(expert);
        click(expert, tabs->tabBar()->mapTo(&expertForm,
                                            tabs->tabBar()->tabRect(redirector).center()));
        tabs->setCurrentIndex(redirector);  // the copy follows the program's window
        QCoreApplication::processEvents();
        const QRect add = rectInWindow(&expertForm, "buttonAddProtocol");
        ASSERT_FALSE(add.isEmpty());
        click(expert, add.center());
        dialog = waitForWindow(program->pid(), kProtocolTitle);
        ASSERT_NE(dialog, 0u) << program->standardError();
        focus(dialog);
    }

    std::unique_ptr<engine_double::EngineDouble> engine;
    std::unique_ptr<GuiProgram> program;
    std::unique_ptr<MainDialogSimple> form;
    WindowId window = 0;
    Accounts m_accounts;
};

// Types text into the window with the keyboard focus, a key press for each
// character (letters, digits and the few signs an address holds).
inline void typeText(const std::string& text)
{
    std::vector<std::string> names;
    for (const char c : text) {
        switch (c) {
        case '@': names.emplace_back("at"); break;
        case '.': names.emplace_back("period"); break;
        case '=': names.emplace_back("equal"); break;
        case '-': names.emplace_back("minus"); break;
        default: names.emplace_back(1, c); break;
        }
    }
    keys(names);
}

// The recipient strategies dialog opened from the simple window, with a copy

}  // namespace real_input

#endif  // GUI_DISPLAY_TESTS_REAL_INPUT_FIXTURE_H
