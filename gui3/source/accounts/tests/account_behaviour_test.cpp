// The simple window's account area driven as a user drives it, over the
// engine double, with the real message boxes answered by timers: disabling
// the primary account, an error reply to the poll, and a readable selected
// row.
#include <gui_test_support/account_test_support.h>
#include <gui_test_support/controller_test_support.h>

#include <guiaccounts/accountcontrol.h>
#include <guiaccounts/accountcontroladvanced.h>
#include <guishell/guiconfig.h>
#include <guiaccounts/poller.h>
#include <guiaccounts/ueberitem.h>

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

// --- the simple window's account control -----------------------------------

class SimpleAccounts : public account_test::ControlFixture<MainDialogSimple, gui::AccountControl> {
protected:
    void SetUp() override
    {
        ControlFixture::SetUp();
        control->setDialogs(gui::Prompts::standard());  // real boxes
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
        // No primary address from the case before: a fresh manager, and a
        // control and window handed that one.
        control.reset();
        form.reset();
        ConfigFileManager::destroyInstance();
        form = std::make_unique<MainDialogSimple>();
        control = std::make_unique<gui::AccountControl>(*ConfigFileManager::instance());
        control->setup(form.get());
        control->setDialogs(gui::Prompts::standard());  // real boxes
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
        const QString file = controller_test::picturesFolder().filePath(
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
