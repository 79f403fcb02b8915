// What the two main windows send to the engine double, control by control:
// each case changes one control of a freshly opened window and applies, and
// the engine must then hold its configuration text with exactly that line
// changed (settings the window cannot show exactly, the second HTTP proxy
// and an active port without a protocol included). Message boxes and
// dialogs are the real ones, answered by a timer.
#include "window_writes_fixture.h"

using namespace window_writes_test;

namespace {

struct ControlCase {
    const char* control;
    std::function<void(MainDialogAdvanced*)> change;
    std::map<std::string, std::string> lines;  // the lines that must change
};

TEST_F(WindowWritesTest, EachExpertControlSendsOnlyItsOwnLine)
{
    using W = MainDialogAdvanced;
    const ControlCase cases[] = {
        {"stripSignaturesFromIncoming", [](W* w) { w->stripSignaturesFromIncoming->click(); },
         {{"TR_STRIP_SIGNATURES", "yes"}}},
        {"removeOldSignatures", [](W* w) { w->removeOldSignatures->click(); },
         {{"TR_STRIP_OLD_SIGNATURES", "no"}}},
        {"detailedReport", [](W* w) { w->detailedReport->click(); },
         {{"TR_DECRYPTION_REPORT_APPEND", "yes"}}},
        {"logSignatures", [](W* w) { w->logSignatures->click(); },
         {{"TR_LOG_SIGNATURES_REPORTS", "no"}}},
        // A path goes in the file system's encoding, letters intact.
        {"privateKeyringFile",
         [](W* w) { w->privateKeyringFile->setText(QString::fromUtf8("/home/ольга/ключи.db")); },
         {{"TR_KEY_DB_PRIV", "/home/ольга/ключи.db"}}},
        {"outgoing_report_Capability", [](W* w) { w->outgoing_report_Capability->click(); },
         {{"TR_HEADER_REPORT_OUTGOING_CAPABILITIES", "no"}}},
        {"incoming_report_Checkbox", [](W* w) { w->incoming_report_Checkbox->click(); },
         {{"TR_HEADER_REPORT_INCOMING_STATES", "none"}}},
        {"incoming_report_state", [](W* w) { choose(w->incoming_report_state, 3); },
         {{"TR_HEADER_REPORT_INCOMING_STATES", "from-short"}}},
        {"outgoing_report_Checkbox", [](W* w) { w->outgoing_report_Checkbox->click(); },
         {{"TR_HEADER_REPORT_OUTGOING_STATES", "none"}}},
        {"outgoing_report_state", [](W* w) { choose(w->outgoing_report_state, 1); },
         {{"TR_HEADER_REPORT_OUTGOING_STATES", "short"}}},
        {"incoming_report_Capability_checkbox",
         [](W* w) { w->incoming_report_Capability_checkbox->click(); },
         {{"TR_HEADER_REPORT_INCOMING_CAPABILITIES", "never"}}},
        {"incoming_report_Capability_Combo",
         [](W* w) { choose(w->incoming_report_Capability_Combo, 0); },
         {{"TR_HEADER_REPORT_INCOMING_CAPABILITIES", "always"}}},
        {"buttonDefault_report", [](W* w) { w->buttonDefault_report->click(); },
         {{"TR_HEADER_REPORT_INCOMING_STATES", "subject-long"}}},
        {"sup_Checkbox", [](W* w) { w->sup_Checkbox->click(); }, {{"TR_SUP_MODE", "ondemand"}}},
        {"sup_Combo", [](W* w) { choose(w->sup_Combo, 2); }, {{"TR_SUP_MODE", "fullauto"}}},
        {"renewmode_Combo", [](W* w) { choose(w->renewmode_Combo, 1); },
         {{"TR_KEY_RENEWAL_MODE", "automatic"}}},
        {"FPListChecking", [](W* w) { choose(w->FPListChecking, 0); },
         {{"TR_FPL_UPDATE_MODE", "fullauto"}}},
        {"chaincheck_Checkbox", [](W* w) { w->chaincheck_Checkbox->click(); },
         {{"TR_CHAIN_CHECKS", "no"}}},
        {"chaindepth_Combo", [](W* w) { choose(w->chaindepth_Combo, 0); },
         {{"TR_CHAIN_DEPTH", "0"}}},
        {"buttonCacheDefault",
         [](W* w) {
             w->cacheTimeoutSlider->setValue(30);
             w->buttonCacheDefault->click();
             w->networkTimeoutSlider->setValue(3);  // the one change left
         },
         {{"TR_NETWORK_TIMEOUT", "10"}}},
        {"cacheTimeoutSlider", [](W* w) { w->cacheTimeoutSlider->setValue(30); },
         {{"TR_KEY_CACHE_EXPIRY", "810000"}}},
        {"buttonNetTimeoutDefault",
         [](W* w) {
             w->networkTimeoutSlider->setValue(25);
             w->buttonNetTimeoutDefault->click();
             w->cacheTimeoutSlider->setValue(30);  // the one change left
         },
         {{"TR_KEY_CACHE_EXPIRY", "810000"}}},
        {"networkTimeoutSlider", [](W* w) { w->networkTimeoutSlider->setValue(25); },
         {{"TR_NETWORK_TIMEOUT", "600"}}},
        {"display_status_popups_checkbox",
         [](W* w) { w->display_status_popups_checkbox->click(); },
         {{"TR_GUI_DISABLE_STATUS_POPUP", "no"}}},
        {"tray_icon_animation_checkbox", [](W* w) { w->tray_icon_animation_checkbox->click(); },
         {{"TR_GUI_DISABLE_TRAY_ICON", "yes"}}},
        {"imap_upload_Combo", [](W* w) { choose(w->imap_upload_Combo, 1); },
         {{"TR_IMAP_UPLOAD_MODE", "plain"}}},
        {"http_pac_url_Text",
         [](W* w) { w->http_pac_url_Text->setText("http://pac.example.com/proxy.pac"); },
         {{"TR_PROXY_PAC_URL", "http://pac.example.com/proxy.pac"}}},
        {"http_proxy_ip", [](W* w) { w->http_proxy_ip->setText("cache.example.net"); },
         {{"TR_PROXY_HTTP_PROXIES", "cache.example.net:8080, second.example.com:3128"}}},
        {"http_proxy_port", [](W* w) { w->http_proxy_port->setText("3129"); },
         {{"TR_PROXY_HTTP_PROXIES", "proxy.example.com:3129, second.example.com:3128"}}},
        {"http_proxy_ip emptied", [](W* w) { w->http_proxy_ip->clear(); },
         {{"TR_PROXY_HTTP_PROXIES", "second.example.com:3128"}}},
        {"buttonDeleteProxy",
         [](W* w) {
             w->keyServerContainer->topLevelItem(1)->setSelected(true);
             w->buttonDeleteProxy->click();
         },
         {{"TR_PROXIES", "keys.example.com:0"}}},
        {"activeProtocols: POP3 off",
         [](W* w) { switchOff(w->activeProtocols, rowOf(w->activeProtocols, "POP3", 1)); },
         {{"LSP_PORTS", "465,25,2525"}}},
        {"activeProtocols: 2525 off",
         [](W* w) { switchOff(w->activeProtocols, rowOf(w->activeProtocols, "2525", 2)); },
         {{"LSP_PORTS", "465,25,110"}}},
        {"buttonDeleteProtocol",
         [](W* w) {
             w->activeProtocols->setCurrentItem(rowOf(w->activeProtocols, "SSMTP", 1));
             w->buttonDeleteProtocol->click();
         },
         {{"TR_PROTOCOLS", "SMTP=25;POP3=110"}, {"LSP_PORTS", "25,2525,110"}}},
    };
    for (const ControlCase& c : cases) {
        SCOPED_TRACE(c.control);
        openAdvanced();
        BoxAnswerer boxes;
        // Every port shows, 2525 without a protocol of its own.
        ASSERT_NE(rowOf(m_advancedWindow->activeProtocols, "2525", 2), nullptr);
        EXPECT_FALSE(m_advanced->hasChanges());
        c.change(m_advancedWindow.get());
        EXPECT_TRUE(m_advanced->hasChanges());
        EXPECT_TRUE(m_advancedWindow->buttonApply->isEnabled());
        m_advancedWindow->buttonApply->click();

        const auto sent = puts(1);
        ASSERT_EQ(sent.size(), 1u) << ::testing::PrintToString(sent) << boxes.texts.size()
                                   << (boxes.texts.empty() ? "" : boxes.texts[0].toStdString());
        EXPECT_EQ(sent[0].first, "quorlix");
        EXPECT_EQ(sent[0].second, withLines(kEngineText, c.lines));
        EXPECT_TRUE(boxes.texts.empty());
        EXPECT_FALSE(m_advancedWindow->buttonApply->isEnabled());
        EXPECT_FALSE(m_advanced->hasChanges());
    }
}

// A list the user did not touch keeps the engine's own separators (the
// shipped template writes the key servers with ","), in either window,
// when another setting is applied.
TEST_F(WindowWritesTest, UntouchedListsKeepTheirSeparators)
{
    m_engineText = withLines(kEngineText,
                             {{"TR_PROXIES", "proxy1.quorlix.net:0,proxy2.quorlix.net:0"},
                              {"TR_PROXY_HTTP_PROXIES", "proxy.example.com:8080,second.example.com:3128"},
                              {"LSP_PORTS", "465, 25 ,2525;110"}});
    for (const bool simple : {true, false}) {
        SCOPED_TRACE(simple ? "simple" : "expert");
        BoxAnswerer boxes;
        if (simple) {
            openSimple();
            m_simpleWindow->display_status_popups_checkbox->click();
            m_simpleWindow->buttonApply->click();
        } else {
            openAdvanced();
            m_advancedWindow->display_status_popups_checkbox->click();
            m_advancedWindow->buttonApply->click();
        }
        const auto sent = puts(1);
        ASSERT_EQ(sent.size(), 1u) << ::testing::PrintToString(sent);
        EXPECT_EQ(sent[0].second, withLines(m_engineText, {{"TR_GUI_DISABLE_STATUS_POPUP", "no"}}));
        // And again at the next Apply.
        QCheckBox* tray = simple ? m_simpleWindow->tray_icon_animation_checkbox
                                 : m_advancedWindow->tray_icon_animation_checkbox;
        tray->click();
        (simple ? m_simpleWindow->buttonApply : m_advancedWindow->buttonApply)->click();
        const auto again = puts(2);
        ASSERT_EQ(again.size(), 2u) << ::testing::PrintToString(again);
        EXPECT_EQ(again[1].second, withLines(m_engineText, {{"TR_GUI_DISABLE_STATUS_POPUP", "no"},
                                                            {"TR_GUI_DISABLE_TRAY_ICON", "yes"}}));
        EXPECT_TRUE(boxes.texts.empty());
    }
}

// The same with the engine's text as the product ships it.
TEST_F(WindowWritesTest, ShippedTemplateChangesOnlyTheAppliedLine)
{
    std::ifstream in(QUORLIX_SHIPPED_CONF, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    m_engineText = text.str();
    ASSERT_NE(m_engineText.find("TR_PROXIES=proxy1.quorlix.net:0,proxy2.quorlix.net:0"),
              std::string::npos);
    for (const bool simple : {true, false}) {
        SCOPED_TRACE(simple ? "simple" : "expert");
        BoxAnswerer boxes;
        if (simple) {
            openSimple();
            m_simpleWindow->tray_icon_animation_checkbox->click();
            m_simpleWindow->buttonApply->click();
        } else {
            openAdvanced();
            m_advancedWindow->tray_icon_animation_checkbox->click();
            m_advancedWindow->buttonApply->click();
        }
        const auto sent = puts(1);
        ASSERT_GE(sent.size(), 1u);
        EXPECT_EQ(sent[0].first, "quorlix");
        const bool trayOff = m_engineText.find("TR_GUI_DISABLE_TRAY_ICON=no") != std::string::npos;
        EXPECT_EQ(sent[0].second,
                  withLines(m_engineText, {{"TR_GUI_DISABLE_TRAY_ICON", trayOff ? "yes" : "no"}}));
    }
}

// A row added in the protocol dialog (a real dialog, answered by the timer)
// is appended to both lists; the ports keep their order, 2525 included.
TEST_F(WindowWritesTest, AddedProtocolIsAppended)
{
    openAdvanced();
    BoxAnswerer boxes(QString(), [](QDialog* d) {
        auto* dialog = qobject_cast<ProtPortDialog*>(d);
        ASSERT_NE(dialog, nullptr);
        dialog->prot->setCurrentText("SMTP");
        dialog->port->setText("2526");
        dialog->active->setChecked(true);
        dialog->accept();
    });
    m_advancedWindow->buttonAddProtocol->click();
    m_advancedWindow->buttonApply->click();
    const auto sent = puts(1);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].second, withLines(kEngineText, {{"TR_PROTOCOLS", "SMTP=25;POP3=110;SSMTP=465;SMTP=2526"},
                                                      {"LSP_PORTS", "465,25,2525,110,2526"}}));
}

// The writers after the first Apply carry nothing of what the window could
// not show: Set as primary sends its line only.
TEST_F(WindowWritesTest, SetAsPrimaryAfterApplySendsOnlyThePrimary)
{
    openAdvanced();
    BoxAnswerer boxes;
    m_advancedWindow->logSignatures->click();
    m_advancedWindow->buttonApply->click();
    QListWidget* list = m_advancedWindow->addresses;
    list->setCurrentRow(list->row(list->findItems("bob@example.com", Qt::MatchExactly).value(0)));
    m_advancedWindow->buttonSetAsPrimary->click();
    const auto sent = puts(2);
    ASSERT_EQ(sent.size(), 2u);
    const std::string afterApply = withLines(kEngineText, {{"TR_LOG_SIGNATURES_REPORTS", "no"}});
    EXPECT_EQ(sent[0].second, afterApply);
    EXPECT_EQ(sent[1].second, withLines(afterApply, {{"TR_KEY_PRIMARY_ADDRESS", "bob@example.com"}}));
    EXPECT_TRUE(boxes.texts.empty());
}

// A later fill (as after a switch back to expert mode, with the text read
// again) counts as untouched too: no change is reported and Apply sends the
// one edit.
TEST_F(WindowWritesTest, LaterFillIsUntouchedToo)
{
    openAdvanced();
    BoxAnswerer boxes;
    ASSERT_TRUE(ConfigFileManager::instance()->readConfig());
    m_advanced->init(ConfigFileManager::instance()->copyConfiguration());
    EXPECT_FALSE(m_advanced->hasChanges());
    m_advancedWindow->detailedReport->click();
    m_advancedWindow->buttonApply->click();
    const auto sent = puts(1);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].second, withLines(kEngineText, {{"TR_DECRYPTION_REPORT_APPEND", "yes"}}));
}

TEST_F(WindowWritesTest, EachSimpleControlSendsOnlyItsOwnLine)
{
    struct Case {
        const char* control;
        std::function<void(MainDialogSimple*)> change;
        std::string name;  // whose text is sent
        std::map<std::string, std::string> lines;
    };
    using W = MainDialogSimple;
    const Case cases[] = {
        {"display_status_popups_checkbox",
         [](W* w) { w->display_status_popups_checkbox->click(); }, "quorlix",
         {{"TR_GUI_DISABLE_STATUS_POPUP", "no"}}},
        {"tray_icon_animation_checkbox", [](W* w) { w->tray_icon_animation_checkbox->click(); },
         "quorlix", {{"TR_GUI_DISABLE_TRAY_ICON", "yes"}}},
        {"encryptionStrategy", [](W* w) { choose(w->encryptionStrategy, 3); },
         "alice@example.com", {{"TR_GLOBAL_ENCR_STRATEGY", "never"}}},
        {"signingStrategy", [](W* w) { choose(w->signingStrategy, 1); }, "alice@example.com",
         {{"TR_GLOBAL_SIGN_STRATEGY", "never"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.control);
        openSimple();
        BoxAnswerer boxes;
        ASSERT_EQ(m_simpleWindow->addresses->currentItem()->text(), "alice@example.com");
        c.change(m_simpleWindow.get());
        EXPECT_TRUE(m_simpleWindow->buttonApply->isEnabled());
        m_simpleWindow->buttonApply->click();
        const auto sent = puts(1);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].first, c.name);
        const std::string& original = c.name == "quorlix" ? kEngineText : kAccountText;
        EXPECT_EQ(sent[0].second, withLines(original, c.lines));
        EXPECT_TRUE(boxes.texts.empty());
        EXPECT_FALSE(m_simpleWindow->buttonApply->isEnabled());
    }
}

}  // namespace
