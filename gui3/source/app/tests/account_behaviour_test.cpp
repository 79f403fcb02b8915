// The account areas of both windows driven as a user drives them, over the
// engine double, with the real message boxes and dialogs answered by timers:
// disabling the primary account, an error reply to the poll, a revoked
// account's record, an edit still in the combo boxes at a mode switch, the
// protocol rows of the expert window, and a readable selected row.
#include "account_test_support.h"
#include "controller_test_support.h"

#include <guiapp/accountcontrol.h>
#include <guiapp/accountcontroladvanced.h>
#include <guiapp/guiconfig.h>
#include <guiapp/maincontroladvanced.h>
#include <guiapp/maincontrolsimple.h>
#include <guiapp/poller.h>
#include <guiapp/ueberitem.h>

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
using controller_test::ModalCloser;

// Answers every message box that opens with the button labelled as the
// next queued answer ("&OK" when none is queued) and keeps the box texts.
class BoxAnswers {
public:
    BoxAnswers()
        : m_closer([this](QWidget* modal) {
              QMessageBox* box = qobject_cast<QMessageBox*>(modal);
              if (!box)
                  return;
              texts.push_back(box->text());
              const QString wanted = answers.empty() ? QStringLiteral("&OK") : answers.front();
              if (!answers.empty())
                  answers.pop_front();
              for (QAbstractButton* button : box->buttons()) {
                  if (button->text() == wanted || (wanted == "&OK" && button->text() == "OK")) {
                      button->click();
                      return;
                  }
              }
              ADD_FAILURE() << "no button " << wanted.toStdString() << " in: "
                            << box->text().toStdString();
              box->reject();
          })
    {
    }

    std::deque<QString> answers;
    std::vector<QString> texts;

private:
    ModalCloser m_closer;
};

// --- the simple window's account control -----------------------------------

class SimpleAccounts : public account_test::ControlFixture<MainDialogSimple, gui::AccountControl> {
protected:
    void SetUp() override
    {
        ControlFixture::SetUp();
        control->setDialogs(gui::AccountDialogs::defaults());  // real boxes
    }

    void start(const std::vector<std::pair<std::string, std::string>>& accounts,
               const std::string& primary)
    {
        loadEngineConfig(primary);
        listAccounts(accounts);
        control->init(ConfigFileManager::instance()->copyConfiguration());
    }

    std::string primary() { return ConfigFileManager::instance()->copyConfiguration().m_primary_mail_addr; }
};

TEST_F(SimpleAccounts, DisablingThePrimaryAccountMovesThePrimaryOrClearsIt)
{
    struct Case {
        std::vector<std::pair<std::string, std::string>> accounts;
        std::string expected;
    };
    const Case cases[] = {
        {{{"CK", "p@p.example"}, {"CK", "q@q.example"}}, "q@q.example"},  // the disabled one comes first
        {{{"T1", "a@a.example"}, {"CK", "q@q.example"}, {"CK", "p@p.example"}}, "q@q.example"},
        {{{"T1", "a@a.example"}, {"R2", "p@p.example"}}, ""},
        {{{"CK", "p@p.example"}}, ""},  // the only account: no primary is left
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected + " of " + std::to_string(c.accounts.size()));
        ConfigFileManager::destroyInstance();  // no primary address from the case before
        start(c.accounts, "p@p.example");
        form->addresses->setCurrentItem(rowOf(form->addresses, "p@p.example"));
        const auto before = sent(CMD_REVOKE_ACCOUNT, "p@p.example").size();
        {
            BoxAnswers boxes;
            boxes.answers = {"&Disable"};
            control->revokeKey();  // the window's "Di&sable" button
            ASSERT_EQ(boxes.texts.size(), 1u);
            EXPECT_TRUE(boxes.texts[0].startsWith("CAUTION! Here you can disable"));
        }
        EXPECT_EQ(sent(CMD_REVOKE_ACCOUNT, "p@p.example").size(), before + 1);
        EXPECT_EQ(primary(), c.expected);
        // The engine never had a primary address in these cases: a new one
        // is sent, an empty one leaves its text without p@p.example.
        const std::string text = *engine.config("quorlix");
        EXPECT_EQ(text.find("TR_KEY_PRIMARY_ADDRESS=p@p.example"), std::string::npos);
        if (!c.expected.empty()) {
            EXPECT_NE(text.find("TR_KEY_PRIMARY_ADDRESS=" + c.expected + "\n"), std::string::npos);
        }
        // Until the engine reports it, the disabled account is shown waiting
        // for its revocation: grey, and not to be edited or disabled again.
        widgetutil::UeberItem* disabled = rowOf(form->addresses, "p@p.example");
        EXPECT_FALSE(disabled->m_font.bold());
        EXPECT_TRUE(disabled->m_font.italic());
        if (!c.expected.empty()) {
            EXPECT_TRUE(rowOf(form->addresses, QString::fromStdString(c.expected))->m_font.bold());
            EXPECT_EQ(form->addresses->currentItem()->text().toStdString(), c.expected);
            EXPECT_EQ(form->primaryLabel->text(), "Primary Account");
        }

        const QString wasSelected = form->addresses->currentItem()->text();
        form->addresses->setCurrentItem(disabled);
        EXPECT_FALSE(form->paramBox->isEnabled());
        EXPECT_FALSE(form->buttonRemoveAddress->isEnabled());
        EXPECT_EQ(form->accountLabel->text(), "Certificate revocation\n(waiting for confirmation)");
        form->addresses->setCurrentItem(rowOf(form->addresses, wasSelected));

        // Polls that still show the old state, then the revocation, never
        // make the disabled account primary again.
        const auto puts = sent(CMD_PUT_CONFIG, "quorlix").size();
        AccountList still(c.accounts.size());
        for (std::size_t i = 0; i < c.accounts.size(); ++i)
            still[i] = {c.accounts[i].second, c.accounts[i].first};
        control->updateStates(still);
        for (auto& entry : still)
            if (entry.first == "p@p.example")
                entry.second = "R2";
        control->updateStates(still);
        EXPECT_EQ(primary(), c.expected);
        EXPECT_EQ(sent(CMD_PUT_CONFIG, "quorlix").size(), puts);
    }
}

TEST_F(SimpleAccounts, ReplyThatIsNoWholeListKeepsTheRowsAndTheEdits)
{
    struct Case {
        const char* name;
        const char* listText;
        const char* replyCode;  // null: REPLY_OK
        const char* printed;
    };
    const Case cases[] = {
        {"error reply", "", "0262", "Account list not read: quorlix-mail answered 262."},
        // b@b.example comes after the format error: unknown, not gone.
        {"malformed list", "CK:a@a$example,,CK:b@b$example", nullptr, "Account list has wrong format...."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start({{"CK", "a@a.example"}, {"CK", "b@b.example"}}, "a@a.example");
        ASSERT_EQ(rowTexts(form->addresses), (QStringList{"a@a.example", "b@b.example"}));
        // An unsaved edit of b@b.example, kept in the cache when a@a.example is selected.
        form->addresses->setCurrentItem(rowOf(form->addresses, "b@b.example"));
        form->encryptionStrategy->setCurrentIndex(3);
        form->addresses->setCurrentItem(rowOf(form->addresses, "a@a.example"));
        ASSERT_EQ(control->accountCache().at("b@b.example").m_key_global_strategy, 3);

        control->show();
        gui::Poller poller(control.get(), nullptr, 1);
        ::testing::internal::CaptureStdout();
        engine.setAccountListText(c.listText);
        if (c.replyCode)
            engine.scriptNextReplyCode(c.replyCode);
        const std::size_t before = engine.requests().size();
        poller.start();
        const bool polled = engine.waitForRequests(before + 2, 5s);
        poller.stop();
        const bool stopped = poller.wait(5000);
        processUntil([] { return false; }, 100);
        const std::string polledOut = ::testing::internal::GetCapturedStdout();
        ASSERT_TRUE(polled && stopped);
        EXPECT_NE(polledOut.find(c.printed), std::string::npos) << polledOut;

        EXPECT_EQ(rowTexts(form->addresses), (QStringList{"a@a.example", "b@b.example"}));
        EXPECT_EQ(control->accountCache().at("b@b.example").m_key_global_strategy, 3);
        EXPECT_EQ(control->hasChanges(), 1);
        // The edit is still written by the next apply.
        control->apply();
        ASSERT_FALSE(sent(CMD_PUT_CONFIG, "b@b.example").empty());
        EXPECT_NE(engine.config("b@b.example")->find("TR_GLOBAL_ENCR_STRATEGY=never"), std::string::npos);

        // The list read again at a switch to this window meets the same
        // kind of reply and keeps the rows too.
        if (c.replyCode)
            engine.scriptNextReplyCode(c.replyCode);
        ::testing::internal::CaptureStdout();
        control->init(ConfigFileManager::instance()->copyConfiguration());
        const std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(rowTexts(form->addresses), (QStringList{"a@a.example", "b@b.example"}));
        EXPECT_NE(out.find(c.printed), std::string::npos) << out;
        control->hide();
    }
}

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

    template <class Prompts>
    static Prompts realPrompts()
    {
        Prompts p = Prompts::standard();  // real boxes and dialogs
        p.exitProgram = [](int status) { ADD_FAILURE() << "program ended with " << status; };
        p.quit = [] {};
        return p;
    }

    void makeSimple()
    {
        simpleWindow = std::make_unique<MainDialogSimple>();
        simple = std::make_unique<gui::MainControlSimple>();
        simple->setPrompts(realPrompts<gui::SimplePrompts>());
        simple->setup(simpleWindow.get());
        simple->init(ConfigFileManager::instance()->copyConfiguration());
        simple->show();
    }

    void makeExpert()
    {
        expertWindow = std::make_unique<MainDialogAdvanced>();
        expert = std::make_unique<gui::MainControlAdvanced>();
        expert->setPrompts(realPrompts<gui::AdvancedPrompts>());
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
        EXPECT_EQ(boxes.texts[0], "Do you want to save your changes?");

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

// --- the selected row on the highlight ----------------------------------------

double luminance(const QColor& c)
{
    const auto channel = [](double v) {
        v /= 255.0;
        return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(c.red()) + 0.7152 * channel(c.green()) + 0.0722 * channel(c.blue());
}

double contrast(const QColor& a, const QColor& b)
{
    const double la = luminance(a) + 0.05, lb = luminance(b) + 0.05;
    return la > lb ? la / lb : lb / la;
}

TEST_F(SimpleAccounts, SelectedInactiveRowIsReadableOnTheHighlight)
{
    start({{"CK", "active@example.org"}, {"T1", "renewing@example.org"}, {"R2", "going@example.org"}},
          "active@example.org");
    QListWidget* box = form->addresses;
    form->resize(form->sizeHint().expandedTo(QSize(600, 500)));
    form->show();
    box->setFocus();
    for (const QString& selected : {QString("renewing@example.org"), QString("active@example.org")}) {
        SCOPED_TRACE(selected.toStdString());
        box->setCurrentItem(rowOf(box, selected));
        processUntil([] { return false; }, 50);
        QImage image(box->viewport()->size(), QImage::Format_RGB32);
        box->viewport()->render(&image);
        const QString file = QDir::current().filePath(
            QStringLiteral("account_list_selected_%1.png").arg(selected.section('@', 0, 0)));
        EXPECT_TRUE(image.save(file));

        // The row's background is its most common colour; its text the
        // colour farthest from it. Text on the highlight needs a contrast
        // of at least 3:1 to be read.
        const QRect rect = box->visualItemRect(rowOf(box, selected));
        std::map<QRgb, int> counts;
        for (int y = rect.top(); y <= rect.bottom(); ++y)
            for (int x = rect.left(); x <= rect.right(); ++x)
                ++counts[image.pixel(x, y)];
        QRgb background = 0;
        int most = -1;
        for (const auto& [rgb, n] : counts)
            if (n > most)
                most = n, background = rgb;
        double best = 1.0;
        for (const auto& [rgb, n] : counts)
            best = std::max(best, contrast(QColor(rgb), QColor(background)));
        // The style draws the highlight (a shade of the palette's), not the
        // plain base.
        EXPECT_NE(QColor(background), box->palette().color(QPalette::Base));
        EXPECT_GE(best, 3.0) << "see " << file.toStdString();
        // The inactive row stays italic, so its state still shows.
        EXPECT_EQ(rowOf(box, selected)->m_font.italic(), selected.startsWith("renewing"));
    }
}

}  // namespace
