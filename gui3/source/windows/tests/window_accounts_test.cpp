// The account areas of both main windows driven through their window
// controllers, over the engine double, with the real message boxes and
// dialogs answered by timers: a revoked account's record, an edit still in
// the combo boxes at a mode switch, and the protocol rows of the expert
// window.
#include <gui_test_support/account_test_support.h>
#include <gui_test_support/controller_test_support.h>

#include <guiaccounts/accountcontrol.h>
#include <guiaccounts/accountcontroladvanced.h>
#include <guishell/guiconfig.h>
#include <guiwindows/maincontroladvanced.h>
#include <guiwindows/maincontrolsimple.h>
#include <guiaccounts/poller.h>
#include <guiaccounts/ueberitem.h>

#include <guiforms/keydeletiondialog.h>
#include <guiforms/maindialogadvanced.h>
#include <guiforms/maindialogsimple.h>
#include <guiforms/protportdialog.h>

#include <QAbstractButton>
#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QGroupBox>
#include <QImage>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QSpinBox>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using account_test::processUntil;
using account_test::rowOf;
using account_test::rowTexts;
using controller_test::BoxAnswers;
using controller_test::ModalCloser;

// --- mode switches through the window controllers ---------------------------

class WindowAccounts : public account_test::EngineFixture {
protected:
    void TearDown() override
    {
        simple.reset();
        simpleWindow.reset();
        expert.reset();
        expertWindow.reset();
        GuiConfig::destroyInstance();
        EngineFixture::TearDown();
    }

    static gui::Prompts realPrompts()
    {
        gui::Prompts p = gui::Prompts::standard();  // real boxes and dialogs
        p.quit = [] {};
        return p;
    }

    void makeSimple()
    {
        simpleWindow = std::make_unique<MainDialogSimple>();
        simple = std::make_unique<gui::MainControlSimple>(*ConfigFileManager::instance());
        simple->setPrompts(realPrompts());
        simple->setup(simpleWindow.get());
        simple->init(ConfigFileManager::instance()->copyConfiguration());
        simple->show();
    }

    void makeExpert()
    {
        expertWindow = std::make_unique<MainDialogAdvanced>();
        expert = std::make_unique<gui::MainControlAdvanced>(*ConfigFileManager::instance());
        expert->setPrompts(realPrompts());
        expert->setup(expertWindow.get());
        expert->init(ConfigFileManager::instance()->copyConfiguration());
        expert->show();
    }

    std::unique_ptr<MainDialogSimple> simpleWindow;
    std::unique_ptr<gui::MainControlSimple> simple;
    std::unique_ptr<MainDialogAdvanced> expertWindow;
    std::unique_ptr<gui::MainControlAdvanced> expert;
};

TEST_F(WindowAccounts, RevokedAccountKeepsItsRealRecord)
{
    loadEngineConfig("a@a.example");
    engine.setConfig("a@a.example", "TR_GLOBAL_ENCR_STRATEGY=try\nTR_GLOBAL_SIGN_STRATEGY=always\n" +
                                account_test::endMarker());
    engine.setConfig("r@r.example", "TR_GLOBAL_ENCR_STRATEGY=refuse\nTR_GLOBAL_SIGN_STRATEGY=never\n" +
                                account_test::endMarker());
    engine.setAccounts({{"CK", "a@a.example"}, {"CK", "r@r.example"}});
    makeExpert();
    gui::AccountControlAdvanced* accounts = expert->accountControl();
    ASSERT_EQ(rowTexts(expertWindow->addresses), (QStringList{"a@a.example", "r@r.example"}));
    ASSERT_EQ(accounts->accountCache().count("r@r.example"), 1u);
    ASSERT_EQ(accounts->accountCache().at("r@r.example").m_key_global_strategy, 0);

    // r@r.example is revoked; the user shows revoked accounts, and the list is read
    // again as at a switch back to this window.
    engine.setAccounts({{"CK", "a@a.example"}, {"RK", "r@r.example"}});
    AccountList list{{"a@a.example", "CK"}, {"r@r.example", "RK"}};
    accounts->updateStates(list);
    expertWindow->viewDisplay_revoked_AddressesAction->trigger();  // View > revoked accounts
    ASSERT_EQ(accounts->showRevoked(), 1);
    ASSERT_NE(rowOf(expertWindow->addresses, "r@r.example"), nullptr);
    ASSERT_EQ(accounts->accountCache().count("r@r.example"), 1u);
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass);
        const m_account_config_t cached = accounts->accountCache().at("r@r.example");
        EXPECT_EQ(cached.m_key_global_strategy, 0);  // refuse
        EXPECT_EQ(cached.m_global_signing, 0);       // never
        BoxAnswers boxes;
        expert->askSaveChanges();
        EXPECT_TRUE(boxes.texts.empty()) << boxes.texts.front().toStdString();
        expert->init(ConfigFileManager::instance()->copyConfiguration());
    }

    // Whatever Apply sends for r@r.example carries its real values.
    {
        BoxAnswers boxes;
        expert->apply();
        EXPECT_TRUE(boxes.texts.empty()) << boxes.texts.front().toStdString();
    }
    for (const auto& request : sent(CMD_PUT_CONFIG, "r@r.example")) {
        EXPECT_NE(request.data.find("TR_GLOBAL_ENCR_STRATEGY=refuse"), std::string::npos);
        EXPECT_NE(request.data.find("TR_GLOBAL_SIGN_STRATEGY=never"), std::string::npos);
    }
    EXPECT_NE(engine.config("r@r.example")->find("TR_GLOBAL_ENCR_STRATEGY=refuse"), std::string::npos);
}

TEST_F(WindowAccounts, StrategyEditOfTheSelectedAccountIsAskedAboutAtAModeSwitch)
{
    struct Case {
        bool expertWindow;
        const char* answer;
        bool written;
    };
    const Case cases[] = {
        {false, "&Save", true},
        {false, "&Discard", false},
        {true, "&Save", true},
        {true, "&Discard", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.expertWindow ? "expert " : "simple ") + c.answer);
        loadEngineConfig("a@a.example");
        listAccounts({{"CK", "a@a.example"}});
        QComboBox* encryption;
        std::function<void()> askSaveChanges;
        if (c.expertWindow) {
            makeExpert();
            encryption = expertWindow->encryptionStrategy;
            askSaveChanges = [this] { expert->askSaveChanges(); };
        } else {
            makeSimple();
            encryption = simpleWindow->encryptionStrategy;
            askSaveChanges = [this] { simple->askSaveChanges(); };
        }
        ASSERT_EQ(encryption->currentIndex(), 2);  // "Try to encrypt", a@a.example selected
        const auto before = sent(CMD_PUT_CONFIG, "a@a.example").size();

        encryption->setCurrentIndex(3);  // "Never encrypt"; a@a.example stays selected
        BoxAnswers boxes;
        boxes.answers = {c.answer};
        askSaveChanges();
        ASSERT_EQ(boxes.texts.size(), 1u);
        // The question names the account whose settings it would write.
        EXPECT_EQ(boxes.texts[0],
                  "Do you want to save your changes?\n\nChanged account settings: a@a.example");

        const auto puts = sent(CMD_PUT_CONFIG, "a@a.example");
        if (c.written) {
            ASSERT_EQ(puts.size(), before + 1);
            EXPECT_NE(puts.back().data.find("TR_GLOBAL_ENCR_STRATEGY=never"), std::string::npos);
        } else {
            EXPECT_EQ(puts.size(), before);
            EXPECT_EQ(encryption->currentIndex(), 2);  // the edit is dropped on the screen too
        }
        simple.reset();
        simpleWindow.reset();
        expert.reset();
        expertWindow.reset();
    }
}

TEST_F(WindowAccounts, EditingAProtocolRowKeepsItsProtocolUnlessAnotherIsChosen)
{
    engine.setConfig("quorlix", "TR_PROTOCOLS=SMTP=25;POP3S=995;SSMTP=465;IMAPS=993\n"
                                "LSP_PORTS=25,995,465,993\n" +
                                    account_test::endMarker());
    ASSERT_TRUE(ConfigFileManager::instance()->readConfig());
    engine.setAccounts({});
    makeExpert();
    QTreeWidget* rows = expertWindow->activeProtocols;
    ProtPortDialog* dialog = expertWindow->findChild<ProtPortDialog*>();
    ASSERT_NE(dialog, nullptr);
    const auto texts = [rows] {
        QStringList out;
        for (int i = 0; i < rows->topLevelItemCount(); ++i)
            out << rows->topLevelItem(i)->text(1) + ":" + rows->topLevelItem(i)->text(2);
        return out;
    };
    const QStringList shown = texts();
    ASSERT_EQ(shown, (QStringList{"SMTP:25", "POP3S:995", "SSMTP:465", "IMAPS:993"}));

    // OK in the dialog without a change, on every row, in an order that
    // leaves the dialog's choice on another protocol each time.
    std::vector<QString> offered;
    {
        ModalCloser closer([&](QWidget* modal) {
            if (modal != dialog)
                return;
            offered.push_back(dialog->prot->currentText());
            dialog->accept();
        });
        for (int row : {2, 1, 0, 3, 1}) {
            rows->setCurrentItem(rows->topLevelItem(row));
            expert->editProtocolEntry();
        }
    }
    EXPECT_EQ(texts(), shown);
    EXPECT_EQ(offered, (std::vector<QString>{"ssmtp", "SPOP3", "SMTP", "IMAPS", "SPOP3"}));

    // Another protocol chosen does change the row.
    ModalCloser chooser([&](QWidget* modal) {
        if (modal != dialog)
            return;
        dialog->prot->setCurrentIndex(dialog->prot->findText("IMAP"));
        dialog->accept();
    });
    rows->setCurrentItem(rows->topLevelItem(1));
    expert->editProtocolEntry();
    EXPECT_EQ(rows->topLevelItem(1)->text(1), "IMAP");
}

// The write of the new primary account that follows a Disable of the
// primary one is refused (the engine's text was refused at its last read,
// so the model writes nothing): a box names the account not made primary,
// the refusal is also on standard output, and the window shows that account
// as the primary one with Apply enabled; a poll says and sends nothing
// more. Once the text is read whole, the next Apply sends it, once.
TEST_F(WindowAccounts, PrimaryNotWrittenAfterADisableIsToldAndSentByTheNextApply)
{
    const std::string refusal =
        "The engine configuration has not been received from the engine yet; nothing was sent. "
        "Read the configuration again before changing it.";
    for (const bool expertMode : {false, true}) {
        SCOPED_TRACE(expertMode ? "expert window" : "simple window");
        ConfigFileManager::destroyInstance();
        engine.setConfig("quorlix", "# quorlix\nTR_KEY_PRIMARY_ADDRESS=p@p.example\n" +
                                        account_test::endMarker());
        ASSERT_TRUE(ConfigFileManager::instance()->readConfig());
        listAccounts({{"CK", "p@p.example"}, {"CK", "q@q.example"}});
        QListWidget* rows;
        QPushButton* apply;
        gui::AccountControl* accounts;
        if (expertMode) {
            makeExpert();
            rows = expertWindow->addresses;
            apply = expertWindow->buttonApply;
            accounts = expert->accountControl();
        } else {
            makeSimple();
            rows = simpleWindow->addresses;
            apply = simpleWindow->buttonApply;
            accounts = simple->accountControl();
        }
        rows->setCurrentItem(rowOf(rows, "p@p.example"));
        ASSERT_FALSE(apply->isEnabled());
        const std::size_t revokes = sent(CMD_REVOKE_ACCOUNT, "p@p.example").size();
        const std::size_t puts = sent(CMD_PUT_CONFIG, "quorlix").size();
        engine.setConfig("quorlix", std::string("# quorlix\n\0\n", 13) + account_test::endMarker());
        EXPECT_ANY_THROW(ConfigFileManager::instance()->readConfig());

        // Disable, confirmed in the simple window's box or with the expert
        // window's "&Disable Account".
        std::vector<QString> told;
        {
            ModalCloser closer([&](QWidget* modal) {
                if (auto* deactivation = qobject_cast<KeyDeletionDialog*>(modal)) {
                    // Queued: the disable runs boxes of its own, which this
                    // timer's next rounds answer.
                    QMetaObject::invokeMethod(deactivation->buttonRevoke, "click",
                                              Qt::QueuedConnection);
                    return;
                }
                auto* box = qobject_cast<QMessageBox*>(modal);
                ASSERT_NE(box, nullptr);
                for (QAbstractButton* b : box->buttons())
                    if (b->text() == "&Disable")
                        return b->click();
                told.push_back(box->text());
                box->buttons().front()->click();
            });
            ::testing::internal::CaptureStdout();
            (expertMode ? expertWindow->buttonRemoveAddress : simpleWindow->buttonRemoveAddress)
                ->click();
            EXPECT_NE(::testing::internal::GetCapturedStdout().find(refusal), std::string::npos);
        }
        EXPECT_EQ(sent(CMD_REVOKE_ACCOUNT, "p@p.example").size(), revokes + 1);
        ASSERT_EQ(told.size(), 1u);
        EXPECT_EQ(told[0].toStdString(), "Not done: Making q@q.example the primary account.\n" +
                                             refusal +
                                             "\nThe window keeps the change; Apply sends it again.");
        EXPECT_TRUE(rowOf(rows, "q@q.example")->m_font.bold());
        EXPECT_FALSE(rowOf(rows, "p@p.example")->m_font.bold());
        EXPECT_TRUE(apply->isEnabled());
        EXPECT_EQ(accounts->hasChanges(), 1);

        AccountList still{{"p@p.example", "CK"}, {"q@q.example", "CK"}};
        {
            BoxAnswers boxes;
            accounts->updateStates(still);
            EXPECT_TRUE(boxes.texts.empty());
        }
        EXPECT_EQ(sent(CMD_PUT_CONFIG, "quorlix").size(), puts);

        engine.setConfig("quorlix", "# quorlix\nTR_KEY_PRIMARY_ADDRESS=p@p.example\n" +
                                        account_test::endMarker());
        ASSERT_TRUE(ConfigFileManager::instance()->readConfig());
        {
            BoxAnswers boxes;
            apply->click();
            EXPECT_TRUE(boxes.texts.empty()) << boxes.texts.front().toStdString();
        }
        const auto written = sent(CMD_PUT_CONFIG, "quorlix");
        ASSERT_EQ(written.size(), puts + 1);
        EXPECT_NE(written.back().data.find("TR_KEY_PRIMARY_ADDRESS=q@q.example\n"),
                  std::string::npos);
        EXPECT_FALSE(apply->isEnabled());
        EXPECT_EQ(accounts->hasChanges(), 0);
        accounts->updateStates(still);
        EXPECT_EQ(sent(CMD_PUT_CONFIG, "quorlix").size(), puts + 1);

        simple.reset();
        simpleWindow.reset();
        expert.reset();
        expertWindow.reset();
    }
}

}  // namespace
