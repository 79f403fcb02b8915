// The manager's one change step: edit, check, write, or nothing at all.
// Whatever fails (the edit itself, the check, the send), the manager is left
// as it was, and the next change sends its own edit only.
#include "manager_test_support.h"

#include <configfilemanager/config_file_manager.h>
#include <configfilemanager/value_refused.h>

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

namespace {

using manager_test::endMarkerLine;
using manager_test::FakeEngine;

// The body without its end marker line; the expected puts below reuse these exact lines, so a
// change to TR_CHAIN_DEPTH must show up as a rewrite of that one line, with the comment line and
// TR_THREAD_TIMEOUT left where they stand.
const std::string kBody =
    "# engine\n"
    "TR_CHAIN_DEPTH=1\n"
    "TR_THREAD_TIMEOUT=300\n";
const std::string kEngineText = kBody + endMarkerLine();

class ChangeTest : public ::testing::Test {
 protected:
  // Every test starts from a manager that has already read the served text; ASSERT_TRUE stops the
  // test if the read fails, because change needs a received text to merge into.
  void SetUp() override {
    m_engine.serve("quorlix", kEngineText);
    ASSERT_TRUE(m_manager.readConfig());
  }

  FakeEngine m_engine;
  // Members are built in declaration order, so m_engine already exists when the manager is built
  // over it; swapping these two fields would hand the manager an unbuilt engine.
  ConfigFileManager m_manager{m_engine};
};

TEST_F(ChangeTest, AChangeIsCheckedWrittenAndReturnedAsWritten) {
  const m_configuration written =
      m_manager.change([](m_configuration& c) { c.m_chain_depth = 4; });
  EXPECT_EQ(written.m_chain_depth, 4);
  EXPECT_EQ(m_manager.copyConfiguration(), written);
  // Exactly one put: a successful change sends once, and the test then compares the sent text in
  // full.
  ASSERT_EQ(m_engine.puts().size(), 1u);
  EXPECT_EQ(m_engine.lastPut(), "# engine\nTR_CHAIN_DEPTH=4\nTR_THREAD_TIMEOUT=300\n" + endMarkerLine());
}

// The same three checks for every way a change can fail: the manager holds
// what it held before, and a later change carries nothing of the failed one.
TEST_F(ChangeTest, AFailedChangeLeavesNothingBehind) {
  // failSend makes the fake engine's put fail, so that one case fails at the send, after the edit
  // and the check have passed.
  struct Case {
    const char* what;
    std::function<void(m_configuration&)> edit;
    bool failSend;
  };
  const Case cases[] = {
      {"the edit throws",
       [](m_configuration& c) {
         // Each case changes m_timeout before it fails, so a partial edit that leaked into the
         // manager would appear as 999 in the record snapshot or in the later put.
         c.m_timeout = 999;
         throw std::runtime_error("edit failed");
       },
       false},
      {"the edit's own check refuses what was typed",
       [this](m_configuration& c) {
         c.m_timeout = 999;
         c.m_http_proxy_vector = {HostPort{"proxy@example.com", 8080}};
         // checkConfiguration is expected to throw runtime_error for this proxy entry; the throw
         // comes from inside the edit, as it would from a window's own check.
         m_manager.checkConfiguration(c);
       },
       false},
      {"a value that cannot be written",
       [](m_configuration& c) {
         c.m_timeout = 999;
         // The '#' is refused when the value is merged into the text, because the reader would cut
         // the value at that character; this case fails after the edit has returned.
         c.m_http_pac_url = "http://pac.example.com/p.pac#v2";
       },
       false},
      {"the send fails", [](m_configuration& c) { c.m_timeout = 999; }, true},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The record, the modified flag, the changed-value map, the text and the put count are all
    // taken before the attempt, and each one must match afterwards.
    const m_configuration recordBefore = m_manager.copyConfiguration();
    const std::int32_t modifiedBefore = m_manager.m_modified;
    const ChangedValues valuesBefore = m_manager.changedValueMap();
    const std::string textBefore = m_manager.configText();
    const std::size_t putsBefore = m_engine.puts().size();

    m_engine.m_failPuts = c.failSend;
    EXPECT_THROW(m_manager.change(c.edit), std::runtime_error);
    // Put failure is switched off right after the attempt, so the follow-up change below can send.
    m_engine.m_failPuts = false;

    EXPECT_EQ(m_manager.copyConfiguration(), recordBefore);
    EXPECT_EQ(m_manager.m_modified, modifiedBefore);
    EXPECT_EQ(m_manager.changedValueMap(), valuesBefore);
    EXPECT_EQ(m_manager.configText(), textBefore);
    EXPECT_EQ(m_engine.puts().size(), putsBefore);

    // Each round uses its own depth (11, 12, 13, 14), so a follow-up put cannot match one left
    // over from an earlier round.
    const int depth = 10 + ++round;
    m_manager.change([depth](m_configuration& r) { r.m_chain_depth = depth; });
    ASSERT_EQ(m_engine.puts().size(), putsBefore + 1);
    // TR_THREAD_TIMEOUT is still 300 here: the 999 from the failed edit reached neither the record
    // nor the text.
    EXPECT_EQ(m_engine.lastPut(), "# engine\nTR_CHAIN_DEPTH=" + std::to_string(depth) +
                                      "\nTR_THREAD_TIMEOUT=300\n" + endMarkerLine());
  }
}

TEST_F(ChangeTest, WithoutAReceivedTextNothingIsChanged) {
  // This engine has served nothing, and the manager never reads, so it has no text for change to
  // merge into.
  FakeEngine silent;
  ConfigFileManager manager{silent};
  const m_configuration before = manager.copyConfiguration();
  EXPECT_THROW(manager.change([](m_configuration& c) { c.m_chain_depth = 4; }), std::runtime_error);
  EXPECT_EQ(manager.copyConfiguration(), before);
  EXPECT_EQ(manager.m_modified, 0);
  EXPECT_TRUE(silent.puts().empty());
}

// An account's change fails the same ways and leaves the same nothing: the
// record and its values as before, so that the next change of the account
// sends its own edit only, over the text as last read.
TEST_F(ChangeTest, AFailedAccountChangeLeavesNothingBehind) {
  const std::string name = "ann@example.org";
  const std::string text = "TR_GLOBAL_ENCR_STRATEGY=try\nTR_MONTHLY_REPORT=no\n" + endMarkerLine();
  m_engine.serve(name, text);
  ASSERT_TRUE(m_manager.readAccountConfig(name));
  struct Case {
    const char* what;
    std::function<void(m_account_config_t&)> edit;
    bool failSend;
  };
  const Case cases[] = {
      {"the edit throws",
       [](m_account_config_t& r) {
         r.m_monthly_report = 1;
         throw std::runtime_error("edit failed");
       },
       false},
      {"a value that cannot be written",
       [](m_account_config_t& r) {
         r.m_monthly_report = 1;
         // The '#' makes the merge refuse the trustee value, so the account text is never
         // rewritten.
         r.m_trustee_account = "trustee#1@example.org";
       },
       false},
      {"the send fails", [](m_account_config_t& r) { r.m_monthly_report = 1; }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    m_account_config_t before;
    {
      // The lock is held only inside these braces; it is released before changeAccount is called.
      auto lock = m_manager.lock();
      before = m_manager.getAccountConfig(name);
    }
    const std::size_t putsBefore = m_engine.puts().size();
    m_engine.m_failPuts = c.failSend;
    EXPECT_THROW(m_manager.changeAccount(name, c.edit), std::runtime_error);
    m_engine.m_failPuts = false;
    {
      auto lock = m_manager.lock();
      EXPECT_TRUE(m_manager.getAccountConfig(name) == before);
    }
    EXPECT_EQ(m_engine.puts().size(), putsBefore);
    // The account text still equals the text as read: no failed case rewrote it.
    EXPECT_EQ(m_manager.accountText(name), text);
  }
  const m_account_config_t written =
      m_manager.changeAccount(name, [](m_account_config_t& r) { r.m_key_global_strategy = 3; });
  EXPECT_EQ(written.m_key_global_strategy, 3);
  // One put in total: none of the three failed cases sent anything.
  ASSERT_EQ(m_engine.puts().size(), 1u);
  const std::string sent = m_engine.lastPut();
  // The written value 3 comes out as "never" in place of the "try" that was read.
  EXPECT_NE(sent.find("TR_GLOBAL_ENCR_STRATEGY=never\n"), std::string::npos) << sent;
  // Monthly report is still "no", so the failed edits' m_monthly_report = 1 did not carry over.
  EXPECT_NE(sent.find("TR_MONTHLY_REPORT=no\n"), std::string::npos) << sent;
  // The trustee key was absent from the text that was read, so the merge appends it; its value is
  // empty, not the refused '#' value.
  EXPECT_NE(sent.find("TR_REVOCATION_TRUSTEE_ACCOUNT=\n"), std::string::npos) << sent;
  // An account that was never read has no record and no text, so changeAccount throws.
  EXPECT_THROW(m_manager.changeAccount("nobody@example.org", [](m_account_config_t&) {}),
               std::runtime_error);
}

}  // namespace
