// The account poller: what one poll sends, delivery to the active control
// only, a malformed list, stopping, and the end of the program when the
// engine goes away.
#include <gui_test_support/account_test_support.h>

#include <guiaccounts/accountcontrol.h>
#include <guiaccounts/poller.h>

#include <guiforms/maindialogsimple.h>

#include <QElapsedTimer>
#include <QListWidget>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using account_test::processUntil;
using account_test::rowTexts;

class PollerTest : public account_test::EngineFixture {
protected:
    void SetUp() override
    {
        EngineFixture::SetUp();
        form = std::make_unique<MainDialogSimple>();
        simple = std::make_unique<gui::AccountControl>(*ConfigFileManager::instance());
        simple->setup(form.get());
        simple->setDialogs(dialogs.make());
        expert = std::make_unique<gui::AccountControl>(*ConfigFileManager::instance());  // never set up: must stay unused
        loadEngineConfig("a.x");
    }

    void TearDown() override
    {
        if (poller) {
            poller->stop();
            EXPECT_TRUE(poller->wait(3000));
        }
        poller.reset();
        simple.reset();
        expert.reset();
        form.reset();
        EngineFixture::TearDown();
    }

    void startPoller()
    {
        poller = std::make_unique<gui::Poller>(simple.get(), expert.get(), 1);
        poller->start();
    }

    std::unique_ptr<MainDialogSimple> form;
    std::unique_ptr<gui::AccountControl> simple;
    std::unique_ptr<gui::AccountControl> expert;
    std::unique_ptr<gui::Poller> poller;
};

TEST_F(PollerTest, EachPollSendsPollThenStatusAndFeedsTheActiveControl)
{
    listAccounts({{"CK", "a.x"}, {"T1", "b.x"}});
    simple->show();
    const std::size_t before = engine.requests().size();
    const int connectionsBefore = engine.connectionsAccepted();
    startPoller();
    ASSERT_TRUE(processUntil([&] { return form->addresses->count() == 2; }));
    poller->stop();
    ASSERT_TRUE(poller->wait(3000));

    auto requests = engine.requests();
    requests.erase(requests.begin(), requests.begin() + static_cast<long>(before));
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(requests[0].command, CMD_POLL);
    EXPECT_EQ(requests[1].command, CMD_ACCOUNT_STATUS);
    EXPECT_EQ(requests[1].name, "");
    // Then the two account reads; every request on its own connection.
    EXPECT_EQ(engine.connectionsAccepted() - connectionsBefore, static_cast<int>(requests.size()));
    EXPECT_EQ(rowTexts(form->addresses), (QStringList{"a.x", "b.x"}));
}

TEST_F(PollerTest, ListIsDroppedWhenNoControlIsActive)
{
    listAccounts({{"CK", "a.x"}});
    startPoller();
    ASSERT_TRUE(engine.waitForRequests(engine.requests().size() + 2, 3s));
    processUntil([] { return false; }, 200);
    EXPECT_EQ(form->addresses->count(), 0);
    EXPECT_TRUE(sent(CMD_GET_CONFIG, "a.x").empty());
}

TEST_F(PollerTest, MalformedListStillDeliversTheEntriesBeforeTheError)
{
    engine.setConfig("a.x", "TR_GLOBAL_ENCR_STRATEGY=try\n" + account_test::endMarker());
    engine.setAccountListText("CK:a$x,,T1:b$x");
    simple->show();
    ::testing::internal::CaptureStdout();
    startPoller();
    const bool shown = processUntil([&] { return form->addresses->count() == 1; });
    poller->stop();
    poller->wait(3000);
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(shown);
    EXPECT_EQ(rowTexts(form->addresses), QStringList{"a.x"});
    EXPECT_NE(out.find("Account list has wrong format....\n"), std::string::npos);
}

TEST_F(PollerTest, StopWhileSleepingEndsWithinASecondWithoutExchange)
{
    const std::size_t before = engine.requests().size();
    poller = std::make_unique<gui::Poller>(simple.get(), expert.get(), 5);
    poller->start();
    ASSERT_TRUE(processUntil([&] { return poller->running() == 1; }));
    QElapsedTimer timer;
    timer.start();
    poller->stop();
    ASSERT_TRUE(poller->wait(3000));
    EXPECT_LT(timer.elapsed(), 1500);
    EXPECT_EQ(engine.requests().size(), before);

    // A stop that comes before the thread runs is kept as well.
    gui::Poller early(simple.get(), expert.get(), 5);
    early.stop();
    early.start();
    EXPECT_TRUE(early.wait(1500));
}

// An engine that never answers the list: stopAndWait cancels the waiting
// exchange instead of waiting out the channel's time-out, the thread ends
// quietly (no "engine gone" end of the program), and the channel serves
// the next exchange again.
TEST_F(PollerTest, StopAndWaitCancelsAnExchangeTheEngineNeverAnswers)
{
    engine.failRepliesTo(CMD_ACCOUNT_STATUS, engine_double::Fault::Silent);
    const std::size_t before = engine.requests().size();
    startPoller();
    ASSERT_TRUE(engine.waitForRequests(before + 2, 5s));  // poll, then the silent list
    std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(poller->isRunning());

    QElapsedTimer timer;
    timer.start();
    poller->stopAndWait();
    EXPECT_LT(timer.elapsed(), 2000);
    EXPECT_TRUE(poller->isFinished());

    engine.failRepliesTo(CMD_ACCOUNT_STATUS, std::nullopt);
    std::string reply;
    ASSERT_GE(channel->sendCommandWithName(CMD_ACCOUNT_STATUS, std::string(), nullptr, 0), 0);
    EXPECT_EQ(channel->readReply(reply), 257);
}

// An engine that goes away is said on standard error and handed to the
// link once; the poller then asks nothing until the engine is back, and
// polls again after that.
TEST_F(PollerTest, EngineGoneIsHandedOnAndPollingWaitsUntilItIsBack)
{
    listAccounts({{"CK", "a.x"}});
    simple->show();
    // The engine drops the connection in the middle of the list's reply.
    engine.failNextReply(engine_double::Fault::CloseMidHeader);
    ::testing::internal::CaptureStderr();
    startPoller();
    ASSERT_TRUE(processUntil([&] { return !lossWatch.losses().empty(); }, 5000));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Error connecting to quorlix-mail\n");
    EXPECT_EQ(lossWatch.losses(), std::vector<int>{static_cast<int>(gui::EngineLoss::NotRunning)});

    const std::size_t asked = engine.requests().size();
    processUntil([] { return false; }, 2500);
    EXPECT_EQ(engine.requests().size(), asked);
    EXPECT_EQ(form->addresses->count(), 0);

    gui::EngineLink::instance()->reconnected();
    EXPECT_TRUE(processUntil([&] { return form->addresses->count() == 1; }, 5000));
    EXPECT_EQ(lossWatch.losses().size(), 1u);
}

}  // namespace
