// The passphrase change of both main windows, driven as a user drives it:
// the real Login Settings dialog and the real message boxes, answered by a
// timer, against the engine double. A refused entry keeps the dialog open
// in its one modal run; nothing is lost on the way to the engine.
#include <gui_test_support/account_test_support.h>

#include <guiwindows/maincontroladvanced.h>
#include <guiwindows/maincontrolsimple.h>
#include <guiaccounts/poller.h>

#include <guiforms/loginsettingsdialog.h>
#include <guiforms/maindialogadvanced.h>
#include <guiforms/maindialogsimple.h>

#include <QAbstractButton>
#include <QApplication>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

// The toolkit's warnings while a test runs ("QDialog::exec: Recursive call
// detected" among them).
QStringList g_warnings;
void keepWarning(QtMsgType type, const QMessageLogContext&, const QString& text)
{
    if (type != QtDebugMsg && type != QtInfoMsg)
        g_warnings << text;
}

struct Entry {
    QString oldPass, newPass, repeat;
};

// What the user saw after one entry.
struct Seen {
    QString message;        // the box's text, empty when none came
    bool dialogOpen = false;  // the Login Settings dialog still open under the box
    QString oldLeft, newLeft;  // the fields once the box was answered
};

// One main window with its controller: both kinds behave alike here.
struct Window {
    std::unique_ptr<QWidget> form;
    std::unique_ptr<QObject> control;
    QPushButton* loginButton = nullptr;
    LoginSettingsDialog* login = nullptr;
    std::function<void()> changeNow;  // the dialog's OK handler itself
};

Window makeWindow(bool simple)
{
    Window w;
    if (simple) {
        auto* form = new MainDialogSimple();
        auto* control = new gui::MainControlSimple(*ConfigFileManager::instance());
        control->setup(form);
        w.loginButton = form->buttonLoginSettings;
        w.login = control->loginDialog();
        w.form.reset(form);
        w.control.reset(control);
    } else {
        auto* form = new MainDialogAdvanced();
        auto* control = new gui::MainControlAdvanced(*ConfigFileManager::instance());
        control->setup(form);
        w.loginButton = form->buttonLoginSettings;
        w.login = form->findChild<LoginSettingsDialog*>();
        w.form.reset(form);
        w.control.reset(control);
    }
    return w;
}

class PassphraseDialogTest : public account_test::EngineFixture,
                             public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override
    {
        EngineFixture::SetUp();
        engine.setPassphrase("ninechars");
        g_warnings.clear();
        m_previousHandler = qInstallMessageHandler(keepWarning);
        m_window = makeWindow(GetParam());
        m_window.form->show();
    }
    void TearDown() override
    {
        m_window = Window();
        qInstallMessageHandler(m_previousHandler);
        EngineFixture::TearDown();
    }

    // Opens the dialog with the window's button and types each entry in
    // turn, pressing OK; a message box is answered with its first button and
    // recorded. When the dialog is still open after the last entry, Cancel
    // is pressed. Returns the dialog's result.
    int run(const std::vector<Entry>& entries)
    {
        std::deque<Entry> left(entries.begin(), entries.end());
        m_seen.clear();
        int result = -1;
        QTimer driver;
        QObject::connect(&driver, &QTimer::timeout, [&] {
            // A user's input waits while the program waits for the engine.
            if (gui::EngineWait::active())
                return;
            QWidget* modal = QApplication::activeModalWidget();
            if (auto* box = qobject_cast<QMessageBox*>(modal)) {
                m_seen.back().message = box->text();
                m_seen.back().dialogOpen = m_window.login->isVisible();
                box->buttons().value(0)->click();
                return;
            }
            if (modal != m_window.login)
                return;
            if (!m_seen.empty()) {
                m_seen.back().oldLeft = m_window.login->oldPass->text();
                m_seen.back().newLeft = m_window.login->newPass->text();
            }
            if (left.empty()) {
                m_window.login->buttonCancel->click();
                return;
            }
            const Entry e = left.front();
            left.pop_front();
            m_seen.push_back({});
            m_window.login->oldPass->setText(e.oldPass);
            m_window.login->newPass->setText(e.newPass);
            m_window.login->newPassRepeat->setText(e.repeat);
            // Clicked from the dialog's own loop, not inside this tick: a
            // timer does not fire again while its own slot still runs, and
            // the boxes that follow need it.
            QMetaObject::invokeMethod(m_window.login->buttonOk, &QAbstractButton::click,
                                      Qt::QueuedConnection);
        });
        QObject::connect(m_window.login, &QDialog::finished, [&](int r) { result = r; });
        driver.start(10);
        // A dialog that never closes fails the test instead of hanging it.
        QTimer::singleShot(10000, m_window.login, &QDialog::reject);
        m_window.loginButton->click();
        return result;
    }

    std::vector<std::string> passphraseChanges()
    {
        std::vector<std::string> out;
        for (const auto& r : sent(CMD_CHANGE_PASSPHRASE))
            out.push_back(r.oldPassphrase + " -> " + r.newPassphrase);
        return out;
    }

    Window m_window;
    std::vector<Seen> m_seen;
    QtMessageHandler m_previousHandler = nullptr;
};

INSTANTIATE_TEST_SUITE_P(BothWindows, PassphraseDialogTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "Simple" : "Expert");
                         });

TEST_P(PassphraseDialogTest, RefusedEntriesKeepTheDialogOpenUntilTheChangeGoesThrough)
{
    const QString cyrillic = QString::fromUtf8("пароль-12345");
    const QString latin = QString::fromUtf8("neues Paßwort");
    const int result = run({
        {"ninechars", "abcdefgh", "abcdefgX"},
        {"ninechars", "sevench", "sevench"},
        {"ninechars", QString(100, 'x'), QString(100, 'x')},
        {"ninechars", cyrillic, cyrillic},
        {cyrillic, "abcdefghij", "abcdefghij"},
        {"wrong old 1", "abcdefghij", "abcdefghij"},
        {"ninechars", latin, latin},
    });
    EXPECT_EQ(result, QDialog::Accepted);

    const QString latin1Only = "Passphrases can only hold Latin-1 characters (Western European "
                               "letters, digits and punctuation); please choose one without other "
                               "characters";
    struct Expected {
        QString message, oldLeft;
    };
    const std::vector<Expected> expected{
        {"New passphrase doesn't match its repetition", "ninechars"},
        {"Passphrase has to be at least eight characters long", "ninechars"},
        {"Passphrase must not be longer than 99 characters", "ninechars"},
        {latin1Only, "ninechars"},
        {latin1Only, cyrillic},
        {"Wrong passphrase entered.", ""},  // sent: every field emptied
        {"", ""},
    };
    ASSERT_EQ(m_seen.size(), expected.size());
    for (std::size_t i = 0; i + 1 < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(m_seen[i].message, expected[i].message);
        EXPECT_TRUE(m_seen[i].dialogOpen) << "the dialog stays open under the message";
        EXPECT_EQ(m_seen[i].oldLeft, expected[i].oldLeft);
        EXPECT_EQ(m_seen[i].newLeft, "");
    }
    EXPECT_EQ(m_seen.back().message, "");
    EXPECT_FALSE(m_window.login->isVisible());

    // The non-Latin-1 entries never left; the accepted one arrived whole,
    // as Latin-1 bytes.
    EXPECT_EQ(passphraseChanges(),
              (std::vector<std::string>{"wrong old 1 -> abcdefghij",
                                        "ninechars -> neues Pa\xDFwort"}));
    // Lengths in two characters each, a blank before a single digit.
    EXPECT_EQ(sent(CMD_CHANGE_PASSPHRASE).back().payload, " 9ninechars13neues Pa\xDFwort");
    EXPECT_EQ(engine.passphrase(), "neues Pa\xDFwort");
    EXPECT_TRUE(lossWatch.losses().empty());
    EXPECT_TRUE(g_warnings.filter("Recursive").isEmpty()) << g_warnings.join("\n").toStdString();
}

TEST_P(PassphraseDialogTest, EngineRefusingTheRequestIsShown)
{
    engine.scriptNextReplyCode("0262");
    const int result = run({{"ninechars", "abcdefghij", "abcdefghij"}});
    EXPECT_EQ(result, QDialog::Rejected);  // still open afterwards: Cancel
    ASSERT_EQ(m_seen.size(), 1u);
    EXPECT_EQ(m_seen[0].message, "Quorlix Mail does not permit changing the passphrase now; the "
                                 "passphrase was not changed.");
    EXPECT_TRUE(m_seen[0].dialogOpen);
    EXPECT_EQ(passphraseChanges().size(), 1u);
}

// A failed exchange is not the end of the program: its line goes to
// standard error, the loss to the link (once), the secrets out of the
// fields, and the poller that runs meanwhile asks nothing more.
TEST_P(PassphraseDialogTest, FailedReplyIsHandedOnWhileThePollerRuns)
{
    engine.failRepliesTo(CMD_CHANGE_PASSPHRASE, engine_double::Fault::CloseMidHeader);
    gui::Poller poller(nullptr, nullptr, 1);
    poller.start();
    m_window.login->oldPass->setText("ninechars");
    m_window.login->newPass->setText("abcdefghij");
    m_window.login->newPassRepeat->setText("abcdefghij");
    ::testing::internal::CaptureStderr();
    m_window.login->buttonOk->click();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Receiving data from quorlix-mail failed\n");
    EXPECT_EQ(lossWatch.losses(), std::vector<int>{static_cast<int>(gui::EngineLoss::NotRunning)});
    EXPECT_TRUE(m_window.login->oldPass->text().isEmpty());
    EXPECT_TRUE(m_window.login->newPass->text().isEmpty());
    const std::size_t asked = engine.requests().size();
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(engine.requests().size(), asked);  // nothing while the engine is lost
    EXPECT_TRUE(poller.isRunning());
    poller.stopAndWait();
}

}  // namespace
