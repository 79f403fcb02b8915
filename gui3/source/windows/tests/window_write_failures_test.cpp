// The two main windows when a write fails: a value no write can take, the
// engine's text refused at its read, a save that fails at Cancel, an
// account the model cannot write. A box names what failed, nothing is lost
// and the window stays open with Apply enabled.
#include "window_writes_fixture.h"

using namespace window_writes_test;

namespace {

struct RefusedCase {
    const char* what;
    std::function<void(MainDialogAdvanced*)> enter;
    std::function<void(MainDialogAdvanced*)> undo;
    const char* field;
    const char* reason;
};

// A value no write can take is refused at Apply with a box naming the
// field: nothing is sent, the model keeps nothing of it, Apply stays
// enabled and OK keeps the window open. Set back, the next Apply sends just
// the other change.
TEST_F(WindowWritesTest, RefusedValueIsShownAndLosesNothing)
{
    using W = MainDialogAdvanced;
    const RefusedCase cases[] = {
        {"PAC URL with #",
         [](W* w) { w->http_pac_url_Text->setText("http://pac.example.com/proxy.pac#v2"); },
         [](W* w) { w->http_pac_url_Text->clear(); }, "Automatic Proxy Configuration URL",
         "comment marker"},
        {"PAC URL with NUL",
         [](W* w) {
             w->http_pac_url_Text->setText(QString("http://pac.example.com/") + QChar(0) + "x");
         },
         [](W* w) { w->http_pac_url_Text->clear(); }, "Automatic Proxy Configuration URL",
         "NUL byte"},
        {"proxy host that is no host",
         [](W* w) { w->http_proxy_ip->setText("proxy@example.com"); },
         [](W* w) { w->http_proxy_ip->setText("proxy.example.com"); }, "HTTP Proxy",
         "proxy@example.com"},
        {"proxy port that is no port", [](W* w) { w->http_proxy_port->setText("80a"); },
         [](W* w) { w->http_proxy_port->setText("8080"); }, "HTTP Proxy", "'80a'"},
        {"key database path no file name can hold",
         [](W* w) { w->privateKeyringFile->setText(QString("/keys/") + QChar(0xD800) + ".db"); },
         [](W* w) { w->privateKeyringFile->setText("./PRIVkeys.db"); }, "Private Keys",
         "no file name"},
        {"PAC URL beyond Latin-1",
         [](W* w) { w->http_pac_url_Text->setText(QString::fromUtf8("http://пример.example/p.pac")); },
         [](W* w) { w->http_pac_url_Text->clear(); }, "Automatic Proxy Configuration URL",
         "Latin-1 characters only"},
    };
    for (const RefusedCase& c : cases) {
        SCOPED_TRACE(c.what);
        openAdvanced();
        BoxAnswerer boxes;
        m_advancedWindow->logSignatures->click();
        c.enter(m_advancedWindow.get());
        m_advancedWindow->buttonApply->click();
        m_advancedWindow->buttonOk->click();

        ASSERT_EQ(boxes.texts.size(), 2u);
        for (const QString& text : boxes.texts) {
            EXPECT_TRUE(text.startsWith(QString("The value of \"%1\" cannot be stored: ").arg(c.field)))
                << text.toStdString();
            EXPECT_TRUE(text.contains(c.reason)) << text.toStdString();
        }
        EXPECT_EQ(boxes.captions[0], "Error writing configuration");
        EXPECT_TRUE(puts().empty());
        EXPECT_EQ(m_quits, 0);
        EXPECT_TRUE(m_advancedWindow->isVisible());
        EXPECT_TRUE(m_advancedWindow->buttonApply->isEnabled());
        ConfigFileManager* m = ConfigFileManager::instance();
        EXPECT_TRUE(m->changedValueMap().empty());
        EXPECT_EQ(m->copyConfiguration().m_http_pac_url, "");
        EXPECT_EQ(m->copyConfiguration().m_log_signatures_reports, true);

        c.undo(m_advancedWindow.get());
        m_advancedWindow->buttonOk->click();
        EXPECT_EQ(m_quits, 1);
        m_quits = 0;
        const auto sent = puts(1);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].second, withLines(kEngineText, {{"TR_LOG_SIGNATURES_REPORTS", "no"}}));
    }
}

// After the expert window's Apply was refused, the recipient dialog's Apply
// is not blamed for it: it sends its own line and nothing of the window's.
TEST_F(WindowWritesTest, RecipientApplyAfterARefusedValueSendsItsOwnLine)
{
    openAdvanced();
    BoxAnswerer boxes;
    m_advancedWindow->logSignatures->click();
    m_advancedWindow->http_pac_url_Text->setText("http://pac.example.com/proxy.pac#v2");
    m_advancedWindow->buttonApply->click();
    ASSERT_EQ(boxes.texts.size(), 1u);

    RecipientSpecificDialog dialog;
    gui::RecipientStrategyControl recipients(*ConfigFileManager::instance());
    recipients.setup(&dialog);
    recipients.init(ConfigFileManager::instance()->copyConfiguration());
    dialog.addressToAdd->setText("new@example.org");
    dialog.buttonAddMailEncryption->click();
    dialog.buttonApply->click();
    EXPECT_EQ(boxes.texts.size(), 1u);
    const auto sent = puts(1);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].second, withLines(kEngineText, {{"TR_RCPT_ENCR_STRATEGY", "new@example.org=refuse"}}));
}

// Cancel with "&Save" and a refused value stays in the window too.
TEST_F(WindowWritesTest, CancelWhoseSaveFailsStaysOpen)
{
    openAdvanced();
    BoxAnswerer boxes("&Save");
    m_advancedWindow->http_pac_url_Text->setText("http://pac.example.com/#x");
    m_advancedWindow->buttonCancel->click();
    ASSERT_EQ(boxes.texts.size(), 2u);
    EXPECT_EQ(boxes.texts[0], "Do you want to save your changes?");
    EXPECT_TRUE(boxes.texts[1].contains("Automatic Proxy Configuration URL"));
    EXPECT_EQ(m_quits, 0);
    EXPECT_TRUE(puts().empty());
}

// A write the model cannot make (no engine text in it) is shown; the simple
// window's OK then keeps it open and Apply enabled.
TEST_F(WindowWritesTest, SimpleWindowShowsAFailedWriteAndStaysOpen)
{
    openSimple();
    BoxAnswerer boxes;
    m_simpleWindow->tray_icon_animation_checkbox->click();
    refuseEngineText();  // the model now holds no text of the engine's
    m_simpleWindow->buttonOk->click();
    ASSERT_EQ(boxes.texts.size(), 1u);
    EXPECT_EQ(boxes.captions[0], "Error writing configuration");
    EXPECT_TRUE(boxes.texts[0].contains("has not been received from the engine")) << boxes.texts[0].toStdString();
    EXPECT_EQ(m_quits, 0);
    EXPECT_TRUE(m_simpleWindow->isVisible());
    EXPECT_TRUE(m_simpleWindow->buttonApply->isEnabled());
    EXPECT_TRUE(puts().empty());
}

}  // namespace

namespace {

// A refused Apply sends nothing at all: not the main text, and not the
// account the user edited either (the check comes before any write).
TEST_F(WindowWritesTest, RefusedApplyWithAnEditedAccountSendsNoAccount)
{
    struct Case {
        const char* what;
        bool simple;
        std::function<void(WindowWritesTest&)> refuse;
    };
    const Case cases[] = {
        {"expert window, a value no write can take", false,
         [](WindowWritesTest& t) {
             t.m_advancedWindow->http_pac_url_Text->setText("http://pac.example.com/#x");
         }},
        {"expert window, the engine's text refused at the read", false,
         [](WindowWritesTest& t) { t.refuseEngineText(); }},
        {"simple window, the engine's text refused at the read", true,
         [](WindowWritesTest& t) { t.refuseEngineText(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.simple)
            openSimple();
        else
            openAdvanced();
        QListWidget* rows = c.simple ? m_simpleWindow->addresses : m_advancedWindow->addresses;
        QComboBox* encryption =
            c.simple ? m_simpleWindow->encryptionStrategy : m_advancedWindow->encryptionStrategy;
        const auto bob = rows->findItems("bob@example.com", Qt::MatchExactly);
        ASSERT_EQ(bob.size(), 1);
        rows->setCurrentItem(bob.front());
        choose(encryption, 3);
        c.refuse(*this);
        BoxAnswerer boxes;
        (c.simple ? m_simpleWindow->buttonApply : m_advancedWindow->buttonApply)->click();
        ASSERT_EQ(boxes.texts.size(), 1u);
        EXPECT_EQ(boxes.captions[0], "Error writing configuration");
        EXPECT_TRUE(puts().empty());
    }
}

}  // namespace

namespace {

// The model cannot write Bob's settings (the engine's text of his account
// was refused at its last read): Apply writes Alice's, then says in a box
// that hers were written and his not, with nothing on standard output; his edit stays in the window and
// his record in the model as it was, with Apply enabled. Once his text is
// read whole again, the next Apply sends his changed line alone.
TEST_F(WindowWritesTest, AnAccountTheModelCannotWriteIsNamedAndKeptForTheNextApply)
{
    const std::string bob = "bob@example.com";
    for (const bool simple : {true, false}) {
        SCOPED_TRACE(simple ? "simple window" : "expert window");
        if (simple)
            openSimple();
        else
            openAdvanced();
        QListWidget* rows = simple ? m_simpleWindow->addresses : m_advancedWindow->addresses;
        QComboBox* encryption =
            simple ? m_simpleWindow->encryptionStrategy : m_advancedWindow->encryptionStrategy;
        QPushButton* apply = simple ? m_simpleWindow->buttonApply : m_advancedWindow->buttonApply;
        for (const char* address : {"alice@example.com", "bob@example.com"}) {
            const auto row = rows->findItems(address, Qt::MatchExactly);
            ASSERT_EQ(row.size(), 1);
            rows->setCurrentItem(row.front());
            choose(encryption, 3);  // "Never encrypt"
        }
        ConfigFileManager* m = ConfigFileManager::instance();
        m_engine->setConfig(bob, std::string("TR_GLOBAL_ENCR_STRATEGY=try\n\0", 30) + kAccountText);
        EXPECT_ANY_THROW(m->readAccountConfig(bob));
        m_engine->setConfig(bob, kAccountText);

        BoxAnswerer boxes;
        ::testing::internal::CaptureStdout();
        apply->click();
        const std::string out = ::testing::internal::GetCapturedStdout();
        ASSERT_EQ(boxes.texts.size(), 1u);
        EXPECT_EQ(boxes.captions[0], "Error writing configuration");
        EXPECT_EQ(boxes.texts[0].toStdString(),
                  "The settings of account alice@example.com were written.\n"
                  "The settings of account " + bob + " were not written.\n"
                  "The configuration was not written: The configuration of account " + bob +
                  " has not been received from the engine; nothing was sent.");
        EXPECT_EQ(out.find(bob), std::string::npos) << out;
        EXPECT_TRUE(apply->isEnabled());
        {
            auto lock = m->lock();
            EXPECT_EQ(m->getAccountConfig(bob).m_key_global_strategy, 2);  // "try", as read
        }
        const auto first = puts(1);
        ASSERT_EQ(first.size(), 1u);
        EXPECT_EQ(first[0].first, "alice@example.com");

        ASSERT_TRUE(m->readAccountConfig(bob));
        apply->click();
        EXPECT_EQ(boxes.texts.size(), 1u);
        EXPECT_FALSE(apply->isEnabled());
        const auto both = puts(2);
        ASSERT_EQ(both.size(), 2u);
        EXPECT_EQ(both[1].first, bob);
        EXPECT_EQ(both[1].second, withLines(kAccountText, {{"TR_GLOBAL_ENCR_STRATEGY", "never"}}));
    }
}

}  // namespace
