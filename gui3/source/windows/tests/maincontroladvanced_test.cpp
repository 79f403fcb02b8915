// The expert window controller against the engine double: filling the window
// from the engine configuration and gathering it back, applying, the list
// dialogs, the passphrase change and the other action slots. Boxes and
// dialogs are answered through the controller's prompts, so nothing blocks.
#include <gui_test_support/controller_test_support.h>

#include <guiaccounts/accountcontroladvanced.h>
#include <guishell/guiconfig.h>
#include <guiwindows/maincontroladvanced.h>
#include <guiaccounts/ueberitem.h>

#include <configfilemanager/config_file_manager.h>
#include <configfilemanager/transformer_config_channel.h>
#include <engine_double/engine_double.h>
#include <guichannel/transformer_interface.h>
#include <guiforms/keyservereditdialog.h>
#include <guiforms/loginsettingsdialog.h>
#include <guiforms/maindialogadvanced.h>
#include <guiforms/protportdialog.h>
#include <guiforms/skindialog.h>
#include <guiutil/messages.h>

#include <cipherpp/rng.h>

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSlider>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using gui::Prompts;
using gui::MainControlAdvanced;

const std::string kKey = "BwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyAhIiMkJSYnKCkqKywtLi8wMTIzNDU2";

const std::string kEngineText =
    "# quorlix\n"
    "TR_NETWORK_TIMEOUT=30\n"
    "TR_KEY_CACHE_EXPIRY=172800\n"
    "TR_PROXY_HTTP_PROXIES=proxy.example.com:8080;second.example.com:3128\n"
    "TR_PROXY_PAC_URL=\n"
    "TR_FPL_UPDATE_MODE=never\n"
    "TR_IMAP_UPLOAD_MODE=sym\n"
    "TR_SUP_MODE=confirm\n"
    "TR_HEADER_REPORT_INCOMING_STATES=subject-short\n"
    "TR_HEADER_REPORT_OUTGOING_STATES=long\n"
    "TR_PROXIES=keys.example.com:0;pgp.example.org:11371\n"
    "TR_PROTOCOLS=SMTP=25;POP3=110;SSMTP=465\n"
    "LSP_PORTS=25,110,465\n"
    "TR_SMTP_SERVER_AUTH=mail.example.com:25:cram-md5;relay.example.com:465:plain\n"
    "TR_STRIP_SIGNATURES=no\n";

struct Message {
    Prompts::Icon kind;
    QString caption;
    QString text;
    QStringList buttons;
};

class MainControlAdvancedTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ensureGlobalRng(globalRng); }

    void SetUp() override
    {
        m_engine = std::make_unique<engine_double::EngineDouble>(kKey, gui::CHANNEL_KEY_ID);
        m_engine->setConfig("quorlix", kEngineText);
        m_engine->setAccounts({{"CK", "alice@example.com"}, {"CK", "bob@example.com"}});
        m_engine->setConfig("alice@example.com", "# account\n");
        m_engine->setConfig("bob@example.com", "# account\n");
        m_engine->setPassphrase("old secret");
        m_channel = std::make_unique<gui::TransformerInterface>("127.0.0.1", m_engine->port(), kKey);
        ::testing::internal::CaptureStdout();
        m_channel->handshake();
        ::testing::internal::GetCapturedStdout();
        ASSERT_TRUE(ConfigFileManager::instance()->readConfig());

        m_window = std::make_unique<MainDialogAdvanced>();
        m_control = std::make_unique<MainControlAdvanced>(*ConfigFileManager::instance());
        m_control->setup(m_window.get());
        m_control->setPrompts(prompts());
    }

    void TearDown() override
    {
        m_control.reset();
        m_window.reset();
        ConfigFileManager::destroyInstance();
        GuiConfig::destroyInstance();
        m_channel.reset();
        if (m_engine) {
            EXPECT_TRUE(m_engine->errors().empty()) << ::testing::PrintToString(m_engine->errors());
        }
    }

    Prompts prompts()
    {
        Prompts p;
        p.message = [this](Prompts::Icon kind, QWidget*, const QString& caption,
                           const QString& text, const QStringList& buttons, int, int) {
            m_messages.push_back({kind, caption, text, buttons});
            return m_answer;
        };
        p.exec = [this](QDialog* dialog) {
            ++m_execs;
            if (m_dialogScript.empty())
                return static_cast<int>(QDialog::Rejected);
            auto step = m_dialogScript.front();
            m_dialogScript.pop_front();
            return step(dialog);
        };
        p.openFile = [this](QWidget*, const QString&, const QString&, const QString&,
                            const QString&) { return m_chosenFile; };
        p.saveFile = [this](QWidget*, const QString&, const QString&, const QString&,
                            const QString&, QString*) { return m_chosenFile; };
        p.existingDirectory = [this](const QString&) { return m_chosenFile; };
        p.quit = [this] { ++m_quits; };
        return p;
    }

    void initFromManager() { m_control->init(ConfigFileManager::instance()->copyConfiguration()); }

    // The engine configuration text after the requests so far.
    std::string engineText() { return m_engine->config("quorlix").value_or(""); }

    // Waits until the engine has taken count engine configuration texts;
    // the channel does not wait for the engine after such a send.
    bool waitForPuts(int count)
    {
        for (int i = 0; i < 200 && engineTextsSent() < count; ++i)
            std::this_thread::sleep_for(10ms);
        return engineTextsSent() >= count;
    }

    int engineTextsSent()
    {
        int n = 0;
        for (const auto& r : m_engine->requests())
            n += r.command == CMD_PUT_CONFIG && r.name == "quorlix";
        return n;
    }

    int requestsOf(int command)
    {
        int n = 0;
        for (const auto& r : m_engine->requests())
            n += r.command == command;
        return n;
    }

    std::unique_ptr<engine_double::EngineDouble> m_engine;
    std::unique_ptr<gui::TransformerInterface> m_channel;
    std::unique_ptr<MainDialogAdvanced> m_window;
    std::unique_ptr<MainControlAdvanced> m_control;

    std::vector<Message> m_messages;
    int m_answer = 0;
    int m_execs = 0;
    std::deque<std::function<int(QDialog*)>> m_dialogScript;
    QString m_chosenFile;
    controller_test::LossWatch m_lossWatch;
    int m_quits = 0;
};

// --- filling and the first-time apply ---------------------------------------

TEST_F(MainControlAdvancedTest, FirstInitShowsRecordAndChangesNothing)
{
    initFromManager();
    MainDialogAdvanced* w = m_window.get();

    // The sliders stand at the nearest position below; the labels and the
    // combo boxes say the value in effect.
    EXPECT_EQ(w->networkTimeoutSlider->value(), 5);
    EXPECT_EQ(w->networkTimeoutLabel->text(), "30 seconds");
    EXPECT_EQ(w->cacheTimeoutSlider->value(), 20);
    EXPECT_EQ(w->cacheTimeoutLabel->text(), "48 hours");
    EXPECT_EQ(w->http_proxy_ip->text(), "proxy.example.com");
    EXPECT_EQ(w->http_proxy_port->text(), "8080");
    EXPECT_TRUE(w->sup_Checkbox->isChecked());
    EXPECT_TRUE(w->sup_Combo->isEnabled());
    EXPECT_EQ(w->sup_Combo->currentIndex(), 1);
    EXPECT_EQ(w->incoming_report_state->currentIndex(), 1);
    EXPECT_EQ(w->outgoing_report_state->currentIndex(), 0);
    EXPECT_EQ(w->FPListChecking->currentText(), "Never");
    EXPECT_EQ(w->FPListChecking->count(), 4);
    EXPECT_EQ(w->imap_upload_Combo->currentText(), "Plain");  // "sym" is refused: 0 holds
    ASSERT_EQ(w->keyServerContainer->topLevelItemCount(), 2);
    EXPECT_EQ(w->keyServerContainer->topLevelItem(0)->text(1), "default");
    EXPECT_EQ(w->keyServerContainer->topLevelItem(1)->text(1), "11371");
    ASSERT_EQ(w->activeProtocols->topLevelItemCount(), 3);
    EXPECT_EQ(w->activeProtocols->topLevelItem(2)->text(1), "SSMTP");
    EXPECT_FALSE(w->buttonApply->isEnabled());

    // What the window cannot show exactly stays as the engine holds it.
    ConfigFileManager* m = ConfigFileManager::instance();
    const m_configuration c = m->copyConfiguration();
    EXPECT_EQ(m->m_modified, 0);
    EXPECT_EQ(c.m_network_timeout, 30);
    EXPECT_EQ(c.m_key_cache_expiry, 172800u);
    ASSERT_EQ(c.m_http_proxy_vector.size(), 2u);
    EXPECT_EQ(c.m_fpl_update_mode, 'N');
    EXPECT_EQ(c.m_http_pac_url, "");
    EXPECT_EQ(engineTextsSent(), 0);
    EXPECT_FALSE(m_control->hasChanges());
    EXPECT_TRUE(m_messages.empty());
}

TEST_F(MainControlAdvancedTest, EditEnablesApplyWhichSendsOnlyTheEdit)
{
    initFromManager();
    m_window->stripSignaturesFromIncoming->click();
    EXPECT_TRUE(m_window->buttonApply->isEnabled());
    EXPECT_TRUE(m_control->hasChanges());

    m_window->buttonApply->click();
    ASSERT_TRUE(waitForPuts(1));
    std::string expected = kEngineText;
    expected.replace(expected.find("TR_STRIP_SIGNATURES=no"), 22, "TR_STRIP_SIGNATURES=yes");
    expected += "# -- End of configuration file -- Do not edit this file beyond this line\n";
    EXPECT_EQ(engineText(), expected);
    EXPECT_FALSE(m_window->buttonApply->isEnabled());
    EXPECT_FALSE(m_control->hasChanges());
    EXPECT_TRUE(m_messages.empty());
}

// Seconds shown by a slider position and gathered back from it.
TEST_F(MainControlAdvancedTest, TimeoutSlidersMapSecondsToPositionsAndBack)
{
    initFromManager();
    // The window gives back the seconds it shows, also between two
    // positions; a moved slider gives its position's seconds.
    struct Case { int cache; int cachePos; int net; int netPos; };
    const Case cases[] = {
        {9999, 9, 15, 3},
        {10000, 10, 10, 3},
        {2825761, 41, 600, 25},
        {4000000, 41, 625, 25},
        {194481, 21, 576, 24},
        {100, 9, 601, 24},
        {0, 9, 624, 24},
    };
    // The change slots are connected after the first fill, so only a later
    // init that moves a slider enables "&Apply".
    EXPECT_FALSE(m_window->buttonApply->isEnabled());
    for (const Case& c : cases) {
        m_configuration config = ConfigFileManager::instance()->copyConfiguration();
        config.m_key_cache_expiry = static_cast<std::uint32_t>(c.cache);
        config.m_network_timeout = c.net;
        m_control->init(config);
        EXPECT_EQ(m_window->cacheTimeoutSlider->value(), c.cachePos) << c.cache;
        EXPECT_EQ(m_window->networkTimeoutSlider->value(), c.netPos) << c.net;
        m_configuration out = config;
        m_control->gatherSettings(out);
        EXPECT_EQ(out.m_key_cache_expiry, static_cast<std::uint32_t>(c.cache));
        EXPECT_EQ(out.m_network_timeout, c.net);
    }
    EXPECT_TRUE(m_window->buttonApply->isEnabled());

    struct Moved { int position; int net; const char* label; };
    const Moved moves[] = {{3, 10, "10 seconds"}, {8, 64, "1 minute 4 seconds"},
                           {19, 361, "6 minutes 1 second"}, {25, 600, "10 minutes"}};
    for (const Moved& m : moves) {
        m_window->networkTimeoutSlider->setValue(m.position == 3 ? 4 : 3);
        m_window->networkTimeoutSlider->setValue(m.position);
        m_configuration out = ConfigFileManager::instance()->copyConfiguration();
        m_control->gatherSettings(out);
        EXPECT_EQ(out.m_network_timeout, m.net);
        EXPECT_EQ(m_window->networkTimeoutLabel->text().toStdString(), m.label);
    }
}

// "Default" sets the engine's defaults exactly, though neither is a slider
// position, and counts as a change only when it changes the value.
TEST_F(MainControlAdvancedTest, DefaultButtonsSetTheEnginesDefaults)
{
    initFromManager();
    m_configuration config = ConfigFileManager::instance()->copyConfiguration();
    config.m_key_cache_expiry = 10000;
    config.m_network_timeout = 64;
    m_control->init(config);
    m_window->buttonApply->setEnabled(false);

    m_window->buttonNetTimeoutDefault->click();
    m_window->buttonCacheDefault->click();
    m_configuration out = config;
    m_control->gatherSettings(out);
    EXPECT_EQ(out.m_network_timeout, 30);
    EXPECT_EQ(out.m_key_cache_expiry, 172800u);
    EXPECT_EQ(m_window->networkTimeoutLabel->text().toStdString(), "30 seconds");
    EXPECT_EQ(m_window->cacheTimeoutLabel->text().toStdString(), "48 hours");
    EXPECT_EQ(m_window->networkTimeoutSlider->value(), 5);
    EXPECT_EQ(m_window->cacheTimeoutSlider->value(), 20);
    EXPECT_TRUE(m_window->buttonApply->isEnabled());
    EXPECT_EQ(m_configuration().m_network_timeout, 30);
    EXPECT_EQ(m_configuration().m_key_cache_expiry, 172800u);

    m_control->init(out);
    m_window->buttonApply->setEnabled(false);
    m_window->buttonNetTimeoutDefault->click();
    m_window->buttonCacheDefault->click();
    EXPECT_FALSE(m_window->buttonApply->isEnabled());
}

TEST(MainControlAdvancedLabels, TimeoutLabels)
{
    const std::pair<std::uint32_t, const char*> cache[] = {
        {6561, "1 hour 49 minutes 21 seconds"}, {7200, "2 hours"}, {3601, "1 hour 1 second"},
        {160000, "44 hours 26 minutes 40 seconds"}, {172800, "48 hours"},
        {194481, "2 days 6 hours 1 minute 21 seconds"}, {2825761, "32 days 16 hours 56 minutes 1 second"},
        {4000000000u, "46296 days 7 hours 6 minutes 40 seconds"}};
    for (const auto& c : cache)
        EXPECT_EQ(MainControlAdvanced::formatCacheTimeout(c.first).toStdString(), c.second) << c.first;
    const std::pair<int, const char*> net[] = {
        {0, "0 seconds"}, {1, "1 second"}, {9, "9 seconds"}, {30, "30 seconds"}, {60, "1 minute"},
        {64, "1 minute 4 seconds"}, {361, "6 minutes 1 second"}, {400, "6 minutes 40 seconds"},
        {625, "10 minutes 25 seconds"}, {3600, "1 hour"}};
    for (const auto& n : net)
        EXPECT_EQ(MainControlAdvanced::formatNetworkTimeout(n.first).toStdString(), n.second) << n.first;
}

// One field set in the record, shown by init, gathered back.
TEST_F(MainControlAdvancedTest, ModeWidgetsRoundTrip)
{
    initFromManager();
    struct Case {
        const char* what;
        std::function<void(m_configuration&)> set;
        std::function<int(const m_configuration&)> get;
        int expected;
    };
    const Case cases[] = {
        {"incoming 0", [](m_configuration& c) { c.m_header_report_incoming_states = 0; },
         [](const m_configuration& c) { return c.m_header_report_incoming_states; }, 0},
        {"incoming 1", [](m_configuration& c) { c.m_header_report_incoming_states = 1; },
         [](const m_configuration& c) { return c.m_header_report_incoming_states; }, 1},
        {"incoming 4", [](m_configuration& c) { c.m_header_report_incoming_states = 4; },
         [](const m_configuration& c) { return c.m_header_report_incoming_states; }, 4},
        {"outgoing 0", [](m_configuration& c) { c.m_header_report_outgoing_states = 0; },
         [](const m_configuration& c) { return c.m_header_report_outgoing_states; }, 0},
        {"outgoing 1", [](m_configuration& c) { c.m_header_report_outgoing_states = 1; },
         [](const m_configuration& c) { return c.m_header_report_outgoing_states; }, 1},
        {"outgoing 2", [](m_configuration& c) { c.m_header_report_outgoing_states = 2; },
         [](const m_configuration& c) { return c.m_header_report_outgoing_states; }, 2},
        {"capability 0", [](m_configuration& c) { c.m_header_report_incoming_capabilities = 0; },
         [](const m_configuration& c) { return c.m_header_report_incoming_capabilities; }, 0},
        {"capability 2", [](m_configuration& c) { c.m_header_report_incoming_capabilities = 2; },
         [](const m_configuration& c) { return c.m_header_report_incoming_capabilities; }, 2},
        {"sup D", [](m_configuration& c) { c.m_sup_mode = 'D'; },
         [](const m_configuration& c) { return c.m_sup_mode; }, 'D'},
        {"sup N", [](m_configuration& c) { c.m_sup_mode = 'N'; },
         [](const m_configuration& c) { return c.m_sup_mode; }, 'N'},
        {"sup A", [](m_configuration& c) { c.m_sup_mode = 'A'; },
         [](const m_configuration& c) { return c.m_sup_mode; }, 'A'},
        {"renewal A", [](m_configuration& c) { c.m_key_renewal_mode = 'A'; },
         [](const m_configuration& c) { return c.m_key_renewal_mode; }, 'A'},
        {"renewal I", [](m_configuration& c) { c.m_key_renewal_mode = 'I'; },
         [](const m_configuration& c) { return c.m_key_renewal_mode; }, 'I'},
        {"fpl f", [](m_configuration& c) { c.m_fpl_update_mode = 'f'; },
         [](const m_configuration& c) { return c.m_fpl_update_mode; }, 'f'},
        {"fpl P", [](m_configuration& c) { c.m_fpl_update_mode = 'P'; },
         [](const m_configuration& c) { return c.m_fpl_update_mode; }, 'P'},
        {"imap 0", [](m_configuration& c) { c.m_imap_upload_mode = 0; },
         [](const m_configuration& c) { return c.m_imap_upload_mode; }, 0},
        {"imap 1", [](m_configuration& c) { c.m_imap_upload_mode = 1; },
         [](const m_configuration& c) { return c.m_imap_upload_mode; }, 1},
        {"popups off", [](m_configuration& c) { c.m_disable_status_popups = true; },
         [](const m_configuration& c) { return int(c.m_disable_status_popups); }, 1},
        {"chain depth 1", [](m_configuration& c) { c.m_chain_checks = true; c.m_chain_depth = 1; },
         [](const m_configuration& c) { return c.m_chain_depth; }, 1},
    };
    for (const Case& c : cases) {
        m_configuration config = ConfigFileManager::instance()->copyConfiguration();
        c.set(config);
        m_control->init(config);
        m_configuration out = ConfigFileManager::instance()->copyConfiguration();
        m_control->gatherSettings(out);
        EXPECT_EQ(c.get(out), c.expected) << c.what;
    }
    // A report value of 0 disables its combo.
    m_configuration config = ConfigFileManager::instance()->copyConfiguration();
    config.m_header_report_incoming_states = 0;
    config.m_chain_checks = false;
    m_control->init(config);
    EXPECT_FALSE(m_window->incoming_report_Checkbox->isChecked());
    EXPECT_FALSE(m_window->incoming_report_state->isEnabled());
    EXPECT_FALSE(m_window->chaindepth_Combo->isEnabled());
}

TEST_F(MainControlAdvancedTest, ProxyAndPacFieldsGather)
{
    initFromManager();
    // No URL: the field is empty, the example only its placeholder.
    EXPECT_EQ(m_window->http_pac_url_Text->text(), "");
    EXPECT_TRUE(m_window->http_pac_url_Text->placeholderText().startsWith("http://"));

    // A later record without HTTP proxies empties the fields: no proxy of
    // the earlier fill is shown as if it were stored.
    m_configuration empty = ConfigFileManager::instance()->copyConfiguration();
    empty.m_http_proxy_vector.clear();
    m_control->init(empty);
    EXPECT_EQ(m_window->http_proxy_ip->text(), "");
    EXPECT_EQ(m_window->http_proxy_port->text(), "");
    EXPECT_FALSE(m_control->hasChanges());

    struct Case { const char* host; const char* port; std::size_t entries; };
    const Case cases[] = {
        {"proxy.example.com", "8080", 1}, {"proxy.example.com", "", 0},
        {"proxy.example.com", "0", 0},    {"proxy.example.com", "abc", 0},
        {"", "8080", 0},
    };
    for (const Case& c : cases) {
        m_window->http_proxy_ip->setText(c.host);
        m_window->http_proxy_port->setText(c.port);
        m_configuration out = ConfigFileManager::instance()->copyConfiguration();
        m_control->gatherSettings(out);
        EXPECT_EQ(out.m_http_proxy_vector.size(), c.entries) << c.host << ":" << c.port;
        EXPECT_EQ(out.m_http_pac_url, "");
    }
    m_window->http_pac_url_Text->setText("http://wpad.example.net/wpad.dat");
    m_configuration out = ConfigFileManager::instance()->copyConfiguration();
    m_control->gatherSettings(out);
    EXPECT_EQ(out.m_http_pac_url, "http://wpad.example.net/wpad.dat");
    m_window->http_pac_url_Text->clear();
    m_control->gatherSettings(out);
    EXPECT_EQ(out.m_http_pac_url, "");
}

// --- OK, Cancel and saving ---------------------------------------------------

TEST_F(MainControlAdvancedTest, CancelAsksOnlyWithChanges)
{
    initFromManager();
    int cancels = 0;
    QObject::connect(m_control.get(), &MainControlAdvanced::CANCEL, [&] { ++cancels; });

    m_window->buttonCancel->click();
    EXPECT_TRUE(m_messages.empty());
    EXPECT_EQ(cancels, 1);
    EXPECT_EQ(m_quits, 1);

    m_window->logSignatures->click();
    const bool logged = m_window->logSignatures->isChecked();
    m_answer = 2;  // "&Cancel" (Escape): nothing is dropped, the window stays
    m_window->buttonCancel->click();
    ASSERT_EQ(m_messages.size(), 1u);
    EXPECT_EQ(m_messages[0].caption, "Quorlix Mail");
    EXPECT_EQ(m_messages[0].text, "Do you want to save your changes?");
    EXPECT_EQ(m_messages[0].buttons, (QStringList{"&Save", "&Discard", "&Cancel"}));
    EXPECT_EQ(m_quits, 1);
    EXPECT_EQ(m_window->logSignatures->isChecked(), logged);

    m_answer = 1;  // "&Discard": the control shows what it was filled with
    m_window->buttonCancel->click();
    EXPECT_EQ(engineTextsSent(), 0);
    EXPECT_EQ(m_quits, 2);
    EXPECT_EQ(m_window->logSignatures->isChecked(), !logged);
    EXPECT_FALSE(m_control->hasChanges());

    m_window->logSignatures->click();

    m_answer = 0;  // "&Save"
    m_window->buttonCancel->click();
    ASSERT_TRUE(waitForPuts(1));
    const std::string text = m_window->logSignatures->isChecked() ? "yes" : "no";
    EXPECT_NE(engineText().find("TR_LOG_SIGNATURES_REPORTS=" + text), std::string::npos);
    EXPECT_EQ(cancels, 3);
}

TEST_F(MainControlAdvancedTest, OkAppliesThenSignalsAndQuits)
{
    initFromManager();
    bool sentBeforeOk = false;
    QObject::connect(m_control.get(), &MainControlAdvanced::OK,
                     [&] { sentBeforeOk = waitForPuts(1) && m_quits == 0; });
    m_window->buttonOk->click();
    EXPECT_TRUE(sentBeforeOk);
    EXPECT_EQ(m_quits, 1);
}

// --- server list -------------------------------------------------------------

TEST_F(MainControlAdvancedTest, AddServerChecksHostAndPort)
{
    initFromManager();
    auto fill = [](const char* host, const char* port) {
        return [host, port](QDialog* d) {
            auto* dialog = static_cast<KeyServerEditDialog*>(d);
            dialog->specialKSProxy->setText(host);
            dialog->specialPort->setText(port);
            return static_cast<int>(QDialog::Accepted);
        };
    };
    // The row's host and port, or the error said.
    struct Case { const char* host; const char* port; const char* rowHost; const char* rowPort; const char* error; };
    const Case cases[] = {
        {"a.example.com", "0", "a.example.com", "default", nullptr},
        {"b.example.com", "defaults", "b.example.com", "default", nullptr},
        {"c.example.com", "65535", "c.example.com", "65535", nullptr},
        {"d.example.com", " 25 ", "d.example.com", "25", nullptr},
        {"e.example.com", "65536", nullptr, nullptr, "Port: '65536' must be within [0,65535]"},
        {"f.example.com", "-1", nullptr, nullptr, "Port: '-1' must be within [0,65535]"},
        {"g.example.com", "abc", nullptr, nullptr, "Port: 'abc' must be within [0,65535]"},
        {"a..b", "25", nullptr, nullptr, "Host: 'a..b' is not a valid hostname."},
        {"bad host", "25", nullptr, nullptr, "Host: 'bad host' is not a valid hostname."},
    };
    QTreeWidget* list = m_window->keyServerContainer;
    for (const Case& c : cases) {
        m_messages.clear();
        m_execs = 0;
        const int rows = list->topLevelItemCount();
        QString reopenedWith;
        // A reopened dialog is looked at, then rejected.
        m_dialogScript = {fill(c.host, c.port), [&reopenedWith](QDialog* d) {
                              auto* dialog = static_cast<KeyServerEditDialog*>(d);
                              reopenedWith = dialog->specialKSProxy->text() + ":" +
                                             dialog->specialPort->text();
                              return static_cast<int>(QDialog::Rejected);
                          }};
        m_window->buttonAddProxy->click();
        if (c.error) {
            ASSERT_EQ(m_messages.size(), 1u) << c.host;
            EXPECT_EQ(m_messages[0].caption, "Quorlix Mail Configuration");
            EXPECT_EQ(m_messages[0].text, c.error);
            EXPECT_EQ(m_execs, 2) << "the dialog reopens";
            // With what was typed, to be corrected.
            EXPECT_EQ(reopenedWith, QString(c.host) + ":" + c.port);
            EXPECT_EQ(list->topLevelItemCount(), rows);
        } else {
            EXPECT_TRUE(m_messages.empty()) << c.host;
            ASSERT_EQ(list->topLevelItemCount(), rows + 1);
            EXPECT_EQ(list->topLevelItem(rows)->text(0), c.rowHost);
            EXPECT_EQ(list->topLevelItem(rows)->text(1), c.rowPort);
        }
    }
    // A rejected dialog leaves nothing behind for the next one.
    auto* dialog = m_window->findChild<KeyServerEditDialog*>();
    EXPECT_TRUE(dialog->specialKSProxy->text().isEmpty());

    // Duplicates are kept and gathered alike.
    m_dialogScript = {fill("a.example.com", "0")};
    m_window->buttonAddProxy->click();
    m_configuration out = ConfigFileManager::instance()->copyConfiguration();
    m_control->gatherSettings(out);
    ASSERT_EQ(out.m_proxy_vector.size(), 7u);
    EXPECT_EQ(out.m_proxy_vector[2].host, "a.example.com");
    EXPECT_EQ(out.m_proxy_vector[2].port, 0);
    EXPECT_EQ(out.m_proxy_vector[6].host, "a.example.com");
    EXPECT_EQ(out.m_proxy_vector[4].port, 65535);
}

TEST_F(MainControlAdvancedTest, EditServerRowReopensWithTheRefusedTextOnError)
{
    initFromManager();
    QTreeWidget* list = m_window->keyServerContainer;
    list->topLevelItem(1)->setSelected(true);
    QStringList seen;
    m_dialogScript = {
        [&](QDialog* d) {
            auto* dialog = static_cast<KeyServerEditDialog*>(d);
            seen << dialog->specialKSProxy->text() + ":" + dialog->specialPort->text();
            dialog->specialPort->setText("70000");
            return static_cast<int>(QDialog::Accepted);
        },
        [&](QDialog* d) {
            auto* dialog = static_cast<KeyServerEditDialog*>(d);
            seen << dialog->specialKSProxy->text() + ":" + dialog->specialPort->text();
            dialog->specialPort->setText("0");
            return static_cast<int>(QDialog::Accepted);
        }};
    m_window->buttonEditProxy->click();
    // Reopened with the refused text, to be corrected.
    EXPECT_EQ(seen, (QStringList{"pgp.example.org:11371", "pgp.example.org:70000"}));
    ASSERT_EQ(m_messages.size(), 1u);
    EXPECT_EQ(list->topLevelItem(1)->text(1), "default");

    m_window->buttonDeleteProxy->click();
    EXPECT_EQ(list->topLevelItemCount(), 1);
}

// --- protocol list and the SMTP warning -------------------------------------

TEST_F(MainControlAdvancedTest, ProtocolRowsAddEditAndGather)
{
    initFromManager();
    auto add = [](const char* prot, int port, bool active) {
        return [=](QDialog* d) {
            auto* dialog = static_cast<ProtPortDialog*>(d);
            dialog->prot->setCurrentText(prot);
            dialog->port->setValue(port);
            dialog->active->setChecked(active);
            return static_cast<int>(QDialog::Accepted);
        };
    };
    QTreeWidget* list = m_window->activeProtocols;
    m_dialogScript = {add("ssmtp", 465, true)};  // differs in case from "SSMTP": allowed
    m_window->buttonAddProtocol->click();
    EXPECT_TRUE(m_messages.empty());
    m_dialogScript = {add("ssmtp", 465, false)};
    m_window->buttonAddProtocol->click();
    ASSERT_EQ(m_messages.size(), 1u);
    EXPECT_EQ(m_messages[0].text, "Entry already inserted.");
    ASSERT_EQ(list->topLevelItemCount(), 4);

    // Editing shows the row and writes the dialog back.
    list->setCurrentItem(list->topLevelItem(1));
    m_dialogScript = {[](QDialog* d) {
        auto* dialog = static_cast<ProtPortDialog*>(d);
        EXPECT_EQ(dialog->prot->currentText(), "POP3");
        EXPECT_EQ(dialog->port->value(), 110);
        EXPECT_TRUE(dialog->active->isChecked());
        dialog->prot->setCurrentText("IMAP");
        dialog->port->setValue(143);
        dialog->active->setChecked(false);
        return static_cast<int>(QDialog::Accepted);
    }};
    m_window->buttonEditProtocol->click();

    m_configuration out = ConfigFileManager::instance()->copyConfiguration();
    m_control->gatherSettings(out);
    ASSERT_EQ(out.m_protocols.size(), 4u);
    EXPECT_EQ(out.m_protocols[1].protocol, 3);
    EXPECT_EQ(out.m_protocols[1].port, 143);
    EXPECT_EQ(out.m_protocols[3].protocol, 4);
    EXPECT_EQ(out.m_protocols[3].port, 465);
    EXPECT_EQ(out.m_protport_vector, (PortVector{25, 465}));  // each active port once

    list->setCurrentItem(list->topLevelItem(0));
    m_window->buttonDeleteProtocol->click();
    EXPECT_EQ(list->topLevelItemCount(), 3);
}

// A port the configuration cannot store is refused at the dialog's OK, in
// adding and in editing: the dialog reopens with what was typed, and the list
// takes the corrected entry only.
TEST_F(MainControlAdvancedTest, ProtocolPortOutsideOneTo65535IsRefusedAtOk)
{
    initFromManager();
    QTreeWidget* list = m_window->activeProtocols;
    QTreeWidgetItem* edited = list->topLevelItem(1);
    const QString editedText = edited->text(1) + ":" + edited->text(2);
    auto enter = [](int port) {
        return [=](QDialog* d) {
            auto* dialog = static_cast<ProtPortDialog*>(d);
            dialog->prot->setCurrentText("IMAP");
            dialog->port->setValue(port);
            return static_cast<int>(QDialog::Accepted);
        };
    };
    for (int bad : {0, 65536}) {
        for (bool editing : {false, true}) {
            SCOPED_TRACE(testing::Message() << bad << (editing ? " edit" : " add"));
            m_messages.clear();
            m_execs = 0;
            const int rows = list->topLevelItemCount();
            int reopenedWith = -1;
            QString reopenedProtocol;
            m_dialogScript = {enter(bad), [&](QDialog* d) {
                                  auto* dialog = static_cast<ProtPortDialog*>(d);
                                  reopenedWith = dialog->port->value();
                                  reopenedProtocol = dialog->prot->currentText();
                                  return static_cast<int>(QDialog::Rejected);
                              }};
            if (editing) {
                list->setCurrentItem(edited);
                m_window->buttonEditProtocol->click();
            } else {
                m_window->buttonAddProtocol->click();
            }
            ASSERT_EQ(m_messages.size(), 1u);
            EXPECT_EQ(m_messages[0].caption, "Quorlix Mail Configuration");
            EXPECT_EQ(m_messages[0].text, QString("Port: '%1' is not a valid portnumber "
                                                  "[1, 65535].").arg(bad));
            EXPECT_EQ(m_execs, 2) << "the dialog reopens";
            EXPECT_EQ(reopenedWith, bad);
            EXPECT_EQ(reopenedProtocol, "IMAP");
            EXPECT_EQ(list->topLevelItemCount(), rows);
            EXPECT_EQ(edited->text(1) + ":" + edited->text(2), editedText);
        }
    }

    // Corrected after the refusal: the row is added with the valid port.
    m_messages.clear();
    const int rows = list->topLevelItemCount();
    m_dialogScript = {enter(0), enter(65535)};
    m_window->buttonAddProtocol->click();
    ASSERT_EQ(m_messages.size(), 1u);
    ASSERT_EQ(list->topLevelItemCount(), rows + 1);
    EXPECT_EQ(list->topLevelItem(rows)->text(1), "IMAP");
    EXPECT_EQ(list->topLevelItem(rows)->text(2), "65535");
}

TEST_F(MainControlAdvancedTest, DisabledSmtpPortWarnsWithAuthenticationEntries)
{
    initFromManager();
    QTreeWidget* list = m_window->activeProtocols;
    const QString intro =
        "You have disabled at least one SMTP-port. In order to have \nsecure authentification "
        "with your mail servers, please\nre-configure the sending options (SMTP) in your mail "
        "clients\nto use the following authentification methods:\n\n";

    // Switching off POP3 warns about nothing.
    list->topLevelItem(1)->setCheckState(0, Qt::Unchecked);
    m_configuration out = ConfigFileManager::instance()->copyConfiguration();
    m_control->gatherProtocolList(out);
    EXPECT_TRUE(m_messages.empty());

    // Switching off SMTP on 25 lists the authentication entry on 25.
    list->topLevelItem(0)->setCheckState(0, Qt::Unchecked);
    out = ConfigFileManager::instance()->copyConfiguration();
    m_control->gatherProtocolList(out);
    ASSERT_EQ(m_messages.size(), 1u);
    EXPECT_EQ(m_messages[0].caption, "Disabled SMTP Port");
    EXPECT_EQ(m_messages[0].text,
              intro + "Host: mail.example.com\tPort: 25\tAuth Method: CRAM-MD5\n");
    EXPECT_EQ(out.m_protport_vector, (PortVector{465}));

    // Once applied, the same lists warn no more.
    m_control->apply();
    m_messages.clear();
    out = ConfigFileManager::instance()->copyConfiguration();
    m_control->gatherProtocolList(out);
    EXPECT_TRUE(m_messages.empty());
}

TEST_F(MainControlAdvancedTest, SmtpWarningListsEntriesOncePerMatchingPair)
{
    m_configuration config = ConfigFileManager::instance()->copyConfiguration();
    config.m_protocols = {{1, 465}, {4, 465}};
    config.m_protport_vector = {465};
    initFromManager();
    m_control->init(config);
    m_window->activeProtocols->clear();
    m_control->gatherProtocolList(config);
    ASSERT_EQ(m_messages.size(), 1u);
    const QString line = "Host: relay.example.com\tPort: 465\tAuth Method: PLAIN\n";
    EXPECT_TRUE(m_messages[0].text.endsWith(line + line)) << m_messages[0].text.toStdString();
}

// --- other actions -------------------------------------------------------------

TEST_F(MainControlAdvancedTest, SetAsPrimaryWritesAtOnceAndMarksTheRow)
{
    initFromManager();
    QListWidget* addresses = m_window->addresses;
    addresses->setCurrentItem(nullptr);
    m_control->setAsPrimarySlot();  // the account area may disable the button meanwhile
    ASSERT_EQ(m_messages.size(), 1u);
    EXPECT_EQ(m_messages[0].caption, "No account selected");
    EXPECT_EQ(m_messages[0].text, "Please select an account!");
    EXPECT_EQ(engineTextsSent(), 0);

    ASSERT_EQ(addresses->count(), 2);
    for (int round = 0; round < 2; ++round) {  // again: the row stays bold
        addresses->setCurrentRow(0);
        m_window->buttonSetAsPrimary->click();
        ASSERT_TRUE(waitForPuts(1));
        EXPECT_NE(engineText().find("TR_KEY_PRIMARY_ADDRESS=" +
                                    addresses->item(0)->text().toStdString()),
                  std::string::npos);
        auto* row = dynamic_cast<widgetutil::UeberItem*>(addresses->item(0));
        ASSERT_NE(row, nullptr);
        EXPECT_TRUE(row->m_font.bold());
        EXPECT_EQ(m_window->paramBox->title(), addresses->item(0)->text() + " (Primary Account)");
    }
    // Another account takes over; the previous row goes back to normal.
    addresses->setCurrentRow(1);
    m_window->buttonSetAsPrimary->click();
    ASSERT_TRUE(waitForPuts(2));
    EXPECT_FALSE(dynamic_cast<widgetutil::UeberItem*>(addresses->item(0))->m_font.bold());
    EXPECT_TRUE(dynamic_cast<widgetutil::UeberItem*>(addresses->item(1))->m_font.bold());
}

TEST_F(MainControlAdvancedTest, SetAsPrimaryFailureDoesNotLeaveTheSlot)
{
    // A window over a manager that never received the engine text, which
    // refuses to write.
    TransformerConfigChannel channel;
    ConfigFileManager unread(channel);
    m_control.reset();
    m_window = std::make_unique<MainDialogAdvanced>();
    m_control = std::make_unique<MainControlAdvanced>(unread);
    m_control->setup(m_window.get());
    m_control->setPrompts(prompts());
    initFromManager();
    m_window->addresses->setCurrentRow(0);
    EXPECT_NO_THROW(m_window->buttonSetAsPrimary->click());
    ASSERT_EQ(m_messages.size(), 1u);
    EXPECT_EQ(m_messages[0].caption, "Error writing configuration");
    EXPECT_TRUE(m_messages[0].text.contains("has not been received from the engine"))
        << m_messages[0].text.toStdString();
    EXPECT_EQ(m_window->paramBox->title().endsWith(" (Primary Account)"), false);
    m_control.reset();  // before the manager it was handed
}

TEST_F(MainControlAdvancedTest, SlidersDefaultsAndCheckBoxes)
{
    initFromManager();
    MainDialogAdvanced* w = m_window.get();
    // Already at the engine's defaults: "Default" changes nothing.
    w->buttonCacheDefault->click();
    EXPECT_EQ(w->cacheTimeoutLabel->text(), "48 hours");
    w->buttonNetTimeoutDefault->click();
    EXPECT_EQ(w->networkTimeoutLabel->text(), "30 seconds");
    EXPECT_FALSE(w->buttonApply->isEnabled());

    // Report defaults on a window whose report boxes were off.
    m_configuration config = ConfigFileManager::instance()->copyConfiguration();
    config.m_header_report_incoming_states = 0;
    config.m_header_report_outgoing_states = 0;
    config.m_decryption_report_append = true;
    m_control->init(config);
    w->buttonDefault_report->click();
    EXPECT_TRUE(w->incoming_report_state->isEnabled());
    EXPECT_TRUE(w->outgoing_report_state->isEnabled());
    m_configuration out = config;
    m_control->gatherSettings(out);
    EXPECT_EQ(out.m_header_report_incoming_states, 4);
    EXPECT_EQ(out.m_header_report_outgoing_states, 2);
    EXPECT_FALSE(out.m_decryption_report_append);

    // Each check box enables its combo.
    const std::pair<QCheckBox*, QComboBox*> pairs[] = {
        {w->incoming_report_Checkbox, w->incoming_report_state},
        {w->outgoing_report_Checkbox, w->outgoing_report_state},
        {w->incoming_report_Capability_checkbox, w->incoming_report_Capability_Combo},
        {w->sup_Checkbox, w->sup_Combo},
        {w->chaincheck_Checkbox, w->chaindepth_Combo}};
    for (const auto& p : pairs) {
        for (int i = 0; i < 2; ++i) {
            p.first->click();
            EXPECT_EQ(p.second->isEnabled(), p.first->isChecked()) << p.first->objectName().toStdString();
        }
    }
}

TEST_F(MainControlAdvancedTest, ShowRevokedToggleReachesAccountControlAndSettings)
{
    initFromManager();
    EXPECT_EQ(m_control->showRevoked(), 0);
    m_window->viewDisplay_revoked_AddressesAction->trigger();
    EXPECT_EQ(m_control->showRevoked(), 1);
    EXPECT_EQ(GuiConfig::instance()->m_showRevoked, 1);

    // A later init restores the stored state into the action.
    m_window->viewDisplay_revoked_AddressesAction->setChecked(false);
    initFromManager();
    EXPECT_TRUE(m_window->viewDisplay_revoked_AddressesAction->isChecked());
}

TEST_F(MainControlAdvancedTest, ManualUpdateSendsOrSaysTheEngineIsGone)
{
    initFromManager();
    const std::size_t before = m_engine->requests().size();
    m_window->manualUpdate->click();
    // No reply is read for this command: wait until the engine has it.
    ASSERT_TRUE(m_engine->waitForRequests(before + 1, 5s));
    ASSERT_TRUE(m_engine->waitForIdle(2s));
    EXPECT_EQ(requestsOf(CMD_SOFTWARE_UPDATE), 1);
    EXPECT_TRUE(m_lossWatch.losses().empty());

    m_engine.reset();  // nothing listens any more
    ::testing::internal::CaptureStderr();
    m_window->manualUpdate->click();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Sending SUP command failed\n");
    // Not the end of the program: the window goes on and hears of the loss.
    EXPECT_EQ(m_lossWatch.losses(), std::vector<int>{static_cast<int>(gui::EngineLoss::NotRunning)});
}

TEST_F(MainControlAdvancedTest, OpenProfileShowsImportOrError)
{
    initFromManager();
    QTemporaryDir dir;
    const QString good = dir.filePath("good.prfl");
    const QString bad = dir.filePath("bad.prfl");
    {
        QFile f(good);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("TR_NETWORK_TIMEOUT=64\n");
        QFile g(bad);
        ASSERT_TRUE(g.open(QIODevice::WriteOnly));
        g.write("TR_STRIP_SIGNATURES=maybe\n");
    }
    m_chosenFile = good;
    m_control->openProfileSlot();
    EXPECT_TRUE(m_messages.empty());
    EXPECT_EQ(m_window->networkTimeoutSlider->value(), 8);

    for (const QString& file : {bad, dir.filePath("missing.prfl")}) {
        m_messages.clear();
        m_chosenFile = file;
        ::testing::internal::CaptureStderr();
        m_control->openProfileSlot();
        ::testing::internal::GetCapturedStderr();
        ASSERT_EQ(m_messages.size(), 1u) << file.toStdString();
        EXPECT_EQ(m_messages[0].kind, Prompts::Icon::Critical);
        EXPECT_EQ(m_messages[0].caption, "Error");
        EXPECT_EQ(m_messages[0].text, "There were errors reading this profile!");
    }
}

TEST_F(MainControlAdvancedTest, SkinFolderChoiceRefillsTheList)
{
    auto* skins = m_window->findChild<SkinDialog*>();
    QTemporaryDir dir;
    for (const char* name : {"b.so", "A.so", "notes.txt"}) {
        QFile f(dir.filePath(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    m_chosenFile = dir.path();
    skins->buttonChange->click();
    EXPECT_EQ(skins->directory->text(), dir.path());
    ASSERT_EQ(skins->skinContainer->count(), 2);
    EXPECT_EQ(skins->skinContainer->item(0)->text(), "A.so");

    QString critical;
    auto previous = guiutil::setCriticalHandler(
        [&](const QString&, const QString& text) { critical = text; });
    m_chosenFile = dir.filePath("nowhere");
    skins->buttonChange->click();
    guiutil::setCriticalHandler(previous);
    EXPECT_TRUE(critical.startsWith("Directory ")) << critical.toStdString();
    EXPECT_EQ(skins->directory->text(), dir.path());
    EXPECT_EQ(skins->skinContainer->count(), 2);
}

} // namespace
