// The configuration manager against an engine served from memory: fetch
// with retries, digests, send-on-change, the changed-values map across
// reads, failure reporting, and the two threads' use of one manager.
#include "manager_test_support.h"

#include <configfilemanager/config_file_manager.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <future>
#include <thread>
#include <vector>

namespace {

using manager_test::endMarkerLine;
using manager_test::FakeClock;
using manager_test::FakeEngine;

const std::string kEngineText =
    "# engine configuration\n"
    "TR_USER_DIRECTORY=~/.quorlix\n"
    "TR_THREAD_TIMEOUT = 5m   # thread timeout\n"
    "TR_CHAIN_DEPTH=1\n"
    "TR_PROXY_PASS=secret\n" +
    endMarkerLine();

class ManagerTest : public ::testing::Test {
 protected:
  // Reads kEngineText (or text) and marks the working copy as edited.
  void readAndEdit(const std::string& text = kEngineText) {
    m_engine.serve("quorlix", text);
    ASSERT_TRUE(m_manager.readConfig());
    m_manager.m_modified = 1;
  }

  FakeClock m_clock;
  FakeEngine m_engine{&m_clock};
  ConfigFileManager m_manager{m_engine, &m_clock};
};

TEST_F(ManagerTest, ReadParsesTheTextAndKeepsItWithItsDoubleSha256) {
  m_engine.serve("quorlix", "abc");
  m_manager.m_modified = 1;
  ASSERT_TRUE(m_manager.readConfig());
  // SHA-256 of the SHA-256 digest of "abc".
  EXPECT_EQ(manager_test::hex(m_manager.configHash()),
            "4f8b42c22dd3729b519ba6f68d2da7cc5b2d606d05daed5ad5128cc03e6c6358");
  EXPECT_EQ(m_manager.m_modified, 0);

  m_engine.serve("quorlix", kEngineText);
  ASSERT_TRUE(m_manager.readConfig());
  EXPECT_EQ(m_manager.configText(), kEngineText);
  EXPECT_EQ(m_manager.m_config.m_timeout, 300);
  EXPECT_EQ(m_manager.m_config.m_chain_depth, 1);
  EXPECT_EQ(m_manager.m_config.m_server_timeout, 60);  // absent: keeps its value
  EXPECT_EQ(m_engine.m_fetches.size(), 2u);
}

TEST_F(ManagerTest, SilentEngineGetsFiveTriesOverTenSecondsAndChangesNothing) {
  m_manager.m_config.m_timeout = 42;
  m_manager.m_modified = 1;
  EXPECT_FALSE(m_manager.readConfig());

  std::vector<std::int64_t> offsets;
  for (const auto& fetch : m_engine.m_fetches) {
    EXPECT_EQ(fetch.name, "quorlix");
    offsets.push_back(fetch.at - 1000);
  }
  EXPECT_EQ(offsets, (std::vector<std::int64_t>{0, 2, 4, 6, 8}));
  EXPECT_EQ(m_clock.m_now - 1000, 10);
  EXPECT_EQ(m_manager.m_config.m_timeout, 42);
  EXPECT_EQ(m_manager.m_modified, 1);
  EXPECT_EQ(m_manager.configText(), "");
}

// A slow engine that answers only the third try is no failure.
TEST_F(ManagerTest, AnswerOnALaterTryIsNoFailure) {
  m_engine.serve("quorlix", kEngineText);
  m_engine.m_unansweredFetches = 2;
  EXPECT_TRUE(m_manager.readConfig());
  EXPECT_EQ(m_engine.m_fetches.size(), 3u);
  EXPECT_EQ(m_manager.configText(), kEngineText);
}

TEST_F(ManagerTest, WriteWithoutAReceivedTextIsRefusedAndSendsNothing) {
  EXPECT_FALSE(m_manager.readConfig());
  m_manager.m_config.m_timeout = 600;
  m_manager.m_modified = 1;
  try {
    m_manager.writeConfig();
    FAIL() << "write without a text was accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(),
                 "The engine configuration has not been received from the engine yet; nothing "
                 "was sent. Read the configuration again before changing it.");
  }
  EXPECT_TRUE(m_engine.puts().empty());

  // Once the engine answers, the edit goes out merged into its text.
  m_engine.serve("quorlix", kEngineText);
  ASSERT_TRUE(m_manager.readConfig());
  m_manager.m_config.m_timeout = 600;
  m_manager.m_modified = 1;
  m_manager.writeConfig();
  ASSERT_EQ(m_engine.puts().size(), 1u);
  EXPECT_NE(m_engine.lastPut().find("TR_PROXY_PASS=secret\n"), std::string::npos);
}

TEST_F(ManagerTest, OnlyAChangedTextIsSent) {
  readAndEdit();
  m_manager.writeConfig();  // the text read merges to itself
  EXPECT_TRUE(m_engine.puts().empty());

  m_manager.m_config.m_timeout = 600;
  m_manager.writeConfig();
  ASSERT_EQ(m_engine.puts().size(), 1u);
  EXPECT_EQ(m_engine.puts()[0].first, "quorlix");
  EXPECT_EQ(m_engine.lastPut(),
            "# engine configuration\n"
            "TR_USER_DIRECTORY=~/.quorlix\n"
            "TR_THREAD_TIMEOUT=600   # thread timeout\n"  // a number: its blanks stay
            "TR_CHAIN_DEPTH=1\n"
            "TR_PROXY_PASS=secret\n" +
                endMarkerLine());

  m_manager.writeConfig();  // same text again
  EXPECT_EQ(m_engine.puts().size(), 1u);

  // The key stays in the map: later writes keep rewriting its line.
  m_manager.m_config.m_chain_depth = 3;
  m_manager.writeConfig();
  ASSERT_EQ(m_engine.puts().size(), 2u);
  EXPECT_NE(m_engine.lastPut().find("TR_THREAD_TIMEOUT=600"), std::string::npos);
  EXPECT_NE(m_engine.lastPut().find("TR_CHAIN_DEPTH=3\n"), std::string::npos);
}

TEST_F(ManagerTest, WriteWhileNotModifiedDoesNothingAtAll) {
  m_engine.serve("quorlix", kEngineText);
  ASSERT_TRUE(m_manager.readConfig());
  m_manager.m_config.m_timeout = 600;
  m_manager.writeConfig();
  EXPECT_TRUE(m_engine.puts().empty());
  // The saved copy was not moved on: the change is still seen as one.
  m_manager.changedValues();
  EXPECT_EQ(m_manager.changedValueMap(), (ChangedValues{{"TR_THREAD_TIMEOUT", "600"}}));
}

TEST_F(ManagerTest, AnUntidyEngineTextIsSentOnceThenNoMore) {
  // No end marker, no final line break, a line after the marker.
  for (const std::string& text :
       {std::string("TR_CHAIN_DEPTH=1"), "TR_CHAIN_DEPTH=1\n" + endMarkerLine() + "junk\n"}) {
    FakeEngine engine;
    ConfigFileManager manager(engine, &m_clock);
    engine.serve("quorlix", text);
    ASSERT_TRUE(manager.readConfig());
    manager.m_modified = 1;
    manager.writeConfig();
    manager.writeConfig();
    ASSERT_EQ(engine.puts().size(), 1u) << text;
    EXPECT_EQ(engine.lastPut(), "TR_CHAIN_DEPTH=1\n" + endMarkerLine());
  }
}

TEST_F(ManagerTest, AnEmptyEngineTextTakesTheChangedKeysAndTheEndMarker) {
  readAndEdit("");
  EXPECT_TRUE(m_manager.configHash().empty());
  m_manager.m_config.m_timeout = 600;
  m_manager.m_config.m_chain_checks = false;
  m_manager.writeConfig();
  EXPECT_EQ(m_engine.lastPut(), "TR_CHAIN_CHECKS=no\nTR_THREAD_TIMEOUT=600\n" + endMarkerLine());
}

TEST_F(ManagerTest, FailedSendIsReportedKeepsTheDigestAndIsSentAgain) {
  readAndEdit();
  const ConfigDigest digestRead = m_manager.configHash();
  m_manager.m_config.m_timeout = 600;
  m_engine.m_failPuts = true;
  try {
    m_manager.writeConfig();
    FAIL() << "failed send reported as success";
  } catch (const ConfigExchangeFailed& e) {
    EXPECT_STREQ(e.what(),
                 "Sending the engine configuration failed; the change is sent again with the "
                 "next write.");
  }
  EXPECT_EQ(m_manager.configHash(), digestRead);

  m_engine.m_failPuts = false;
  m_manager.writeConfig();  // no further change: still sent
  ASSERT_EQ(m_engine.puts().size(), 1u);
  EXPECT_NE(m_engine.lastPut().find("TR_THREAD_TIMEOUT=600"), std::string::npos);
  EXPECT_NE(m_manager.configHash(), digestRead);
  m_manager.writeConfig();
  EXPECT_EQ(m_engine.puts().size(), 1u);
}

TEST_F(ManagerTest, AReadThatDeliversATextDropsTheChangesRecordedBefore) {
  readAndEdit();
  m_manager.m_config.m_timeout = 600;
  m_manager.writeConfig();

  // A read that delivers nothing keeps them.
  m_engine.silence("quorlix");
  EXPECT_FALSE(m_manager.readConfig());
  EXPECT_EQ(m_manager.changedValueMap(), (ChangedValues{{"TR_THREAD_TIMEOUT", "600"}}));

  // The engine's own value arrives; an edit of another key must not put
  // the older 600 back.
  m_engine.serve("quorlix", "TR_THREAD_TIMEOUT=900\nTR_CHAIN_DEPTH=1\n" + endMarkerLine());
  ASSERT_TRUE(m_manager.readConfig());
  EXPECT_TRUE(m_manager.changedValueMap().empty());
  EXPECT_EQ(m_manager.m_config.m_timeout, 900);
  m_manager.m_modified = 1;
  m_manager.m_config.m_chain_depth = 3;
  m_manager.writeConfig();
  EXPECT_EQ(m_engine.lastPut(), "TR_THREAD_TIMEOUT=900\nTR_CHAIN_DEPTH=3\n" + endMarkerLine());
}

TEST_F(ManagerTest, AValueThatCannotBeWrittenFailsTheWriteAsRuntimeError) {
  readAndEdit();
  const m_configuration before = m_manager.m_config;
  m_manager.m_config.m_key_rcpt_specific_strategy.push_back({"a.example;b.example", 2});
  EXPECT_THROW(m_manager.writeConfig(), std::runtime_error);
  EXPECT_TRUE(m_engine.puts().empty());
  EXPECT_EQ(m_manager.configText(), kEngineText);
  // Not saved: the list still counts as changed.
  m_manager.m_config = before;
  m_manager.writeConfig();
  EXPECT_TRUE(m_engine.puts().empty());
}

TEST_F(ManagerTest, BindingsFollowTheWorkingCopyAcrossAssignment) {
  m_configuration edited = m_manager.m_config;
  edited.m_timeout = 42;
  m_manager.m_config = edited;
  m_engine.serve("quorlix", "TR_THREAD_TIMEOUT=7\nTR_PROXIES=relay.example:0\n");
  ASSERT_TRUE(m_manager.readConfig());
  EXPECT_EQ(m_manager.m_config.m_timeout, 7);
  ASSERT_EQ(m_manager.m_config.m_proxy_vector.size(), 1u);
  EXPECT_EQ(edited.m_timeout, 42);  // a copy is bound to nothing
  EXPECT_EQ(edited.m_proxy_vector.size(), 2u);

  // The same through the manager's own copy and assignment.
  m_configuration copy = m_manager.copyConfiguration();
  copy.m_chain_depth = 5;
  EXPECT_EQ(m_manager.m_config.m_chain_depth, 1);
  m_manager.assignConfiguration(copy);
  EXPECT_EQ(m_manager.m_config.m_chain_depth, 5);
  m_engine.serve("quorlix", "TR_CHAIN_DEPTH=2\n");
  ASSERT_TRUE(m_manager.readConfig());
  EXPECT_EQ(m_manager.m_config.m_chain_depth, 2);
  EXPECT_EQ(copy.m_chain_depth, 5);
}

// The GUI thread edits and writes while another thread reads the engine
// configuration; the manager's mutex keeps their exchanges and record
// updates apart.
TEST_F(ManagerTest, TwoThreadsNeverOverlapInsideTheManager) {
  m_engine.serve("quorlix", kEngineText);
  m_engine.m_delay = std::chrono::microseconds(200);
  ASSERT_TRUE(m_manager.readConfig());

  std::thread poller([this] {
    for (int i = 0; i < 300; ++i) m_manager.readConfig();
  });
  for (int i = 0; i < 150; ++i) {
    auto guard = m_manager.lock();
    m_configuration copy = m_manager.m_config;
    copy.m_timeout = 1000 + i;
    m_manager.m_config = copy;
    m_manager.m_modified = 1;
    m_manager.writeConfig();
  }
  poller.join();
  EXPECT_EQ(m_engine.m_overlaps.load(), 0);
  EXPECT_GT(m_engine.m_calls.load(), 300);
}

// The poller reads a new account's text from a slow engine: a thread that
// only reads or edits the record meanwhile does not wait for it. The engine
// holds its answer until the edit is done, so an edit that waited for the
// fetch would never end on its own.
TEST_F(ManagerTest, AnAccountsFetchHoldsNobodyUp) {
  readAndEdit();
  m_engine.serve("alice@example.org", "TR_MONTHLY_REPORT=yes\n");
  m_engine.hold();
  std::thread poller([this] { EXPECT_TRUE(m_manager.readAccountConfig("alice@example.org")); });
  const bool held = m_engine.waitUntilHeld(std::chrono::seconds(60));
  std::future<void> edit;
  if (held) {
    edit = std::async(std::launch::async, [this] {
      m_configuration copy = m_manager.copyConfiguration();
      copy.m_timeout = 7;
      m_manager.assignConfiguration(copy);
    });
  }
  const bool edited = held && edit.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  m_engine.release();
  poller.join();
  if (edit.valid()) edit.get();
  ASSERT_TRUE(held) << "the account's text was never asked for";
  EXPECT_TRUE(edited) << "copying and assigning the record waited for the engine's answer";
  EXPECT_EQ(m_manager.copyConfiguration().m_timeout, 7);
  EXPECT_TRUE(m_manager.getAccountConfig("alice@example.org").m_monthly_report);
}

// A text with a zero byte inside is refused as a whole, the engine's and an
// account's alike: the record keeps what it had, nothing is written back
// until a whole text arrives, and the message says where.
TEST_F(ManagerTest, TextWithANulByteIsRefusedWholeAndNothingIsWrittenBack) {
  readAndEdit();
  m_manager.writeConfig();
  const std::string cut = std::string("TR_THREAD_TIMEOUT=42\nTR_CHAIN_DEPTH=0\n\0TR_PROXY_PASS=x\n", 56);
  ASSERT_EQ(cut.size(), 56u);
  m_engine.serve("quorlix", cut);
  try {
    m_manager.readConfig();
    FAIL() << "a cut text was taken";
  } catch (const ConfigTextRefused& e) {
    EXPECT_NE(std::string(e.what()).find("NUL byte in line 3"), std::string::npos) << e.what();
  }
  EXPECT_EQ(m_manager.m_config.m_timeout, 300);  // as read before
  m_manager.m_config.m_timeout = 600;
  m_manager.m_modified = 1;
  EXPECT_THROW(m_manager.writeConfig(), std::runtime_error);
  EXPECT_TRUE(m_engine.puts().empty());

  m_engine.serve("alice@example.org", std::string("TR_MONTHLY_REPORT=yes\n\0x\n", 25));
  EXPECT_THROW(m_manager.readAccountConfig("alice@example.org"), ConfigTextRefused);
  EXPECT_THROW(m_manager.writeAccountConfig("alice@example.org"), std::runtime_error);
  EXPECT_TRUE(m_engine.puts().empty());

  m_engine.serve("quorlix", kEngineText);
  ASSERT_TRUE(m_manager.readConfig());
  m_manager.m_config.m_timeout = 600;
  m_manager.m_modified = 1;
  m_manager.writeConfig();
  EXPECT_EQ(m_engine.puts().size(), 1u);
}

}  // namespace
