// The configuration manager end to end: over the real command channel and
// its packet protection to the engine double on loopback, which checks
// every request against the wire format.
#include "manager_test_support.h"

#include <configfilemanager/config_file_manager.h>
#include <configfilemanager/transformer_config_channel.h>

#include <cipherpp/rng.h>
#include <engine_double/engine_double.h>
#include <guichannel/transformer_interface.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

namespace {

using namespace std::chrono_literals;

// A fixed 48-byte channel key; the double and the channel share it.
const std::string kKey = "BwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyAhIiMkJSYnKCkqKywtLi8wMTIzNDU2";

const std::string kEngineText = "# quorlix\nTR_THREAD_TIMEOUT=5m\nTR_PROXY_PASS=secret\n" +
                                manager_test::endMarkerLine();

class ManagerEngineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ensureGlobalRng(globalRng); }

  void SetUp() override {
    m_engine.setConfig("quorlix", kEngineText);
    m_channel = std::make_unique<gui::TransformerInterface>("127.0.0.1", m_engine.port(), kKey);
    ::testing::internal::CaptureStdout();
    m_channel->handshake();
    ::testing::internal::GetCapturedStdout();
  }

  void TearDown() override {
    m_channel.reset();
    EXPECT_TRUE(m_engine.errors().empty()) << ::testing::PrintToString(m_engine.errors());
  }

  engine_double::EngineDouble m_engine{kKey, gui::CHANNEL_KEY_ID};
  std::unique_ptr<gui::TransformerInterface> m_channel;
  manager_test::FakeClock m_clock;
};

TEST_F(ManagerEngineTest, ReadChangeWriteAndReadBack) {
  TransformerConfigChannel link(m_channel.get());
  ConfigFileManager manager(link, &m_clock);
  ASSERT_TRUE(manager.readConfig());
  EXPECT_EQ(manager.m_config.m_timeout, 300);
  EXPECT_EQ(manager.configText(), kEngineText);

  manager.m_config.m_timeout = 600;
  manager.m_modified = 1;
  manager.writeConfig();
  ASSERT_TRUE(m_engine.waitForRequests(3, 60s));
  EXPECT_EQ(m_engine.config("quorlix"),
            "# quorlix\nTR_THREAD_TIMEOUT=600\nTR_PROXY_PASS=secret\n" +
                manager_test::endMarkerLine());
  manager.writeConfig();  // unchanged: nothing more goes out

  ConfigFileManager second(link, &m_clock);
  ASSERT_TRUE(second.readConfig());
  EXPECT_EQ(second.m_config.m_timeout, 600);

  const auto requests = m_engine.requests();
  ASSERT_EQ(requests.size(), 4u);  // hello, get, put, get
  EXPECT_EQ(requests[1].command, CMD_GET_CONFIG);
  EXPECT_EQ(requests[1].name, "quorlix");
  EXPECT_EQ(requests[2].command, CMD_PUT_CONFIG);
  EXPECT_EQ(requests[2].name, "quorlix");
  EXPECT_EQ(requests[3].command, CMD_GET_CONFIG);
}

TEST_F(ManagerEngineTest, AccountReadChangeWriteAndReadBack) {
  const std::string alice = "alice@example.org";
  m_engine.setConfig(alice, "TR_GLOBAL_ENCR_STRATEGY=warn\n");
  TransformerConfigChannel link(m_channel.get());
  ConfigFileManager manager(link, &m_clock);
  ASSERT_TRUE(manager.readAccountConfig(alice));
  m_account_config_t record = manager.getAccountConfig(alice);
  EXPECT_EQ(record.m_key_global_strategy, 1);
  record.m_monthly_report = true;
  manager.setAccountConfig(record, alice);
  manager.writeAccountConfig(alice);
  ASSERT_TRUE(m_engine.waitForRequests(3, 60s));

  ConfigFileManager second(link, &m_clock);
  ASSERT_TRUE(second.readAccountConfig(alice));
  EXPECT_EQ(second.getAccountConfig(alice), record);
}

// A request that could not be sent is not followed by a reply read: the
// fetch fails at once (a reply read would wait for the channel's 60 s read
// limit; half of that is the bound, far above the normal time on a busy
// machine) and the engine sees nothing of it. The channel refuses a name
// too long for its four-digit length field and a body too long for the
// header's datasize slot before sending anything.
TEST_F(ManagerEngineTest, AnUnsentRequestIsNotFollowedByAReplyRead) {
  TransformerConfigChannel link(m_channel.get());
  const auto start = std::chrono::steady_clock::now();
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(link.getConfig(std::string(10000, 'a')), std::nullopt);
  EXPECT_FALSE(link.putConfig("quorlix", std::string(10000000, 'x')));
  ::testing::internal::GetCapturedStdout();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_EQ(link.getConfig("quorlix"), kEngineText);
  EXPECT_EQ(m_engine.requests().size(), 2u);  // hello, get
}

}  // namespace
