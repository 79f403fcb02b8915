// The per-account configuration store: records made on first read,
// bindings that follow the stored record, send-on-change of the merged
// account text, and the refusals of writes that could only do harm.
#include "manager_test_support.h"

#include <configfilemanager/config_file_manager.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

using manager_test::endMarkerLine;
using manager_test::FakeClock;
using manager_test::FakeEngine;

const std::string kAlice = "alice@example.org";

// All thirteen account keys as a record with the defaults writes them.
const std::string kDefaultLines =
    "TR_DECRYPTION_PASSPHRASE_ENABLE=no\n"
    "TR_DECRYPTION_PASSPHRASE_TIMEOUT=0\n"
    "TR_GLOBAL_ENCR_STRATEGY=try\n"
    "TR_GLOBAL_SIGN_STRATEGY=always\n"
    "TR_KEY_ENCRYPT_FROM_TO=yes\n"
    "TR_LOG_SIGNATURES=no\n"
    "TR_MONTHLY_REPORT=no\n"
    "TR_REVOCATION_ENABLE=yes\n"
    "TR_REVOCATION_SPECIAL_PASSPHRASE=no\n"
    "TR_REVOCATION_TRUSTEE_ACCOUNT=\n"
    "TR_REVOCATION_TRUSTEE_REVOCATION=no\n"
    "TR_SIGNING_PASSPHRASE_ENABLE=no\n"
    "TR_SIGNING_PASSPHRASE_TIMEOUT=0\n";

class AccountTest : public ::testing::Test {
 protected:
  void expectWriteRefused(const std::string& name, const std::string& text) {
    try {
      m_manager.writeAccountConfig(name);
      ADD_FAILURE() << "write of " << name << " was accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), text);
    }
  }

  FakeClock m_clock;
  FakeEngine m_engine{&m_clock};
  ConfigFileManager m_manager{m_engine, &m_clock};
};

TEST_F(AccountTest, ReadParsesIntoTheRecordAndWritesSendOnlyOnChange) {
  m_engine.serve(kAlice, "TR_GLOBAL_ENCR_STRATEGY=2\nTR_MONTHLY_REPORT=1\nTR_CERT_AUTO_RENEWAL=yes\n");
  ASSERT_TRUE(m_manager.readAccountConfig(kAlice));
  const m_account_config_t& record = m_manager.getAccountConfig(kAlice);
  EXPECT_EQ(record.m_key_global_strategy, 2);
  EXPECT_TRUE(record.m_monthly_report);
  EXPECT_FALSE(record.m_auto_cert_renewal);  // no key binds it
  EXPECT_EQ(m_manager.accountText(kAlice),
            "TR_GLOBAL_ENCR_STRATEGY=2\nTR_MONTHLY_REPORT=1\nTR_CERT_AUTO_RENEWAL=yes\n");

  // The first write rewrites "2" as "try" and appends the missing keys.
  m_manager.writeAccountConfig(kAlice);
  m_manager.writeAccountConfig(kAlice);
  ASSERT_EQ(m_engine.puts().size(), 1u);
  EXPECT_EQ(m_engine.puts()[0].first, kAlice);
  const std::string sent = m_engine.lastPut();
  EXPECT_EQ(sent.substr(0, 75),
            "TR_GLOBAL_ENCR_STRATEGY=try\nTR_MONTHLY_REPORT=yes\nTR_CERT_AUTO_RENEWAL=yes\n");
  EXPECT_NE(sent.find("TR_LOG_SIGNATURES=no\n"), std::string::npos);

  m_account_config_t edited = record;
  edited.m_signing_passphrase_timeout = 3600;
  m_manager.setAccountConfig(edited, kAlice);
  m_manager.writeAccountConfig(kAlice);
  ASSERT_EQ(m_engine.puts().size(), 2u);
  EXPECT_NE(m_engine.lastPut().find("TR_SIGNING_PASSPHRASE_TIMEOUT=3600\n"), std::string::npos);
  // Each write merges into the text last read, not the text last sent.
  EXPECT_EQ(m_manager.accountText(kAlice),
            "TR_GLOBAL_ENCR_STRATEGY=2\nTR_MONTHLY_REPORT=1\nTR_CERT_AUTO_RENEWAL=yes\n");
}

TEST_F(AccountTest, AWrittenTextThatMatchesTheTextReadIsNotSent) {
  m_engine.serve(kAlice, kDefaultLines + endMarkerLine() + "after the marker\n");
  ASSERT_TRUE(m_manager.readAccountConfig(kAlice));
  m_manager.writeAccountConfig(kAlice);  // lines after the marker are dropped
  ASSERT_EQ(m_engine.puts().size(), 1u);
  EXPECT_EQ(m_engine.lastPut(), kDefaultLines + endMarkerLine());

  m_engine.serve(kAlice, kDefaultLines + endMarkerLine());
  ASSERT_TRUE(m_manager.readAccountConfig(kAlice));
  m_manager.writeAccountConfig(kAlice);
  EXPECT_EQ(m_engine.puts().size(), 1u);
}

// A text received without the end line counts as unchanged when only the
// end line would be added; a changed value is sent, with the end line.
TEST_F(AccountTest, TheEndLineAloneIsNoChange) {
  m_engine.serve(kAlice, kDefaultLines);
  ASSERT_TRUE(m_manager.readAccountConfig(kAlice));
  m_manager.writeAccountConfig(kAlice);
  EXPECT_TRUE(m_engine.puts().empty());

  m_account_config_t record = m_manager.getAccountConfig(kAlice);
  record.m_monthly_report = true;
  m_manager.setAccountConfig(record, kAlice);
  m_manager.writeAccountConfig(kAlice);
  ASSERT_EQ(m_engine.puts().size(), 1u);
  std::string expected = kDefaultLines;
  expected.replace(expected.find("TR_MONTHLY_REPORT=no"), 20, "TR_MONTHLY_REPORT=yes");
  EXPECT_EQ(m_engine.lastPut(), expected + endMarkerLine());
}

TEST_F(AccountTest, AnAccountWhoseTextNeverArrivedIsNotWritten) {
  EXPECT_FALSE(m_manager.readAccountConfig(kAlice));
  EXPECT_EQ(m_engine.m_fetches.size(), 5u);
  EXPECT_EQ(m_manager.getAccountConfig(kAlice), m_account_config_t());
  EXPECT_EQ(m_manager.accountText(kAlice), "");
  const std::string refusal = "The configuration of account " + kAlice +
                              " has not been received from the engine; nothing was sent.";
  expectWriteRefused(kAlice, refusal);

  // A failed later read empties the stored text: no write until a read
  // delivers it again.
  m_engine.serve(kAlice, kDefaultLines);
  ASSERT_TRUE(m_manager.readAccountConfig(kAlice));
  m_engine.silence(kAlice);
  EXPECT_FALSE(m_manager.readAccountConfig(kAlice));
  expectWriteRefused(kAlice, refusal);
  EXPECT_TRUE(m_engine.puts().empty());
}

TEST_F(AccountTest, ASecondReadKeepsTheRecordAndARemovedOneStartsAfresh) {
  m_engine.serve(kAlice, "TR_MONTHLY_REPORT=yes\nTR_SIGNING_PASSPHRASE_TIMEOUT=1h\n");
  ASSERT_TRUE(m_manager.readAccountConfig(kAlice));
  m_engine.serve(kAlice, "TR_MONTHLY_REPORT=no\n");
  ASSERT_TRUE(m_manager.readAccountConfig(kAlice));
  EXPECT_FALSE(m_manager.getAccountConfig(kAlice).m_monthly_report);
  EXPECT_EQ(m_manager.getAccountConfig(kAlice).m_signing_passphrase_timeout, 3600);

  m_manager.removeAccountConfig(kAlice);
  m_manager.removeAccountConfig(kAlice);  // none: nothing happens
  const std::string missing = "Couldn't find configuration for account " + kAlice + "\n";
  for (int call = 0; call < 3; ++call) {
    try {
      if (call == 0) m_manager.getAccountConfig(kAlice);
      if (call == 1) m_manager.setAccountConfig(m_account_config_t(), kAlice);
      if (call == 2) m_manager.writeAccountConfig(kAlice);
      ADD_FAILURE() << "call " << call << " found a removed account";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), missing) << "call " << call;
    }
  }

  // Read again: defaults, and the parser map writes into the new record.
  m_engine.serve(kAlice, "TR_LOG_SIGNATURES=yes\n");
  ASSERT_TRUE(m_manager.readAccountConfig(kAlice));
  m_account_config_t expected;
  expected.m_log_signatures = true;
  EXPECT_EQ(m_manager.getAccountConfig(kAlice), expected);
}

TEST_F(AccountTest, FailedSendIsReportedAndSentAgainByTheNextWrite) {
  m_engine.serve(kAlice, kDefaultLines + endMarkerLine());
  ASSERT_TRUE(m_manager.readAccountConfig(kAlice));
  m_account_config_t edited = m_manager.getAccountConfig(kAlice);
  edited.m_key_global_strategy = 3;
  m_manager.setAccountConfig(edited, kAlice);
  m_engine.m_failPuts = true;
  EXPECT_THROW(m_manager.writeAccountConfig(kAlice), ConfigExchangeFailed);
  expectWriteRefused(kAlice, "Sending the configuration of account " + kAlice +
                                 " failed; it is sent again with the next write.");

  m_engine.m_failPuts = false;
  m_manager.writeAccountConfig(kAlice);
  ASSERT_EQ(m_engine.puts().size(), 1u);
  EXPECT_NE(m_engine.lastPut().find("TR_GLOBAL_ENCR_STRATEGY=never\n"), std::string::npos);
  m_manager.writeAccountConfig(kAlice);
  EXPECT_EQ(m_engine.puts().size(), 1u);
}

TEST_F(AccountTest, AccountsKeepTheirOwnRecordsAndTexts) {
  const std::string bob = "bob@example.org";
  m_engine.serve(kAlice, "TR_MONTHLY_REPORT=yes\n");
  m_engine.serve(bob, "TR_MONTHLY_REPORT=no\nTR_LOG_SIGNATURES=yes\n");
  ASSERT_TRUE(m_manager.readAccountConfig(kAlice));
  ASSERT_TRUE(m_manager.readAccountConfig(bob));
  ASSERT_TRUE(m_manager.readAccountConfig(kAlice));  // a later read moves no record
  EXPECT_TRUE(m_manager.getAccountConfig(kAlice).m_monthly_report);
  EXPECT_FALSE(m_manager.getAccountConfig(kAlice).m_log_signatures);
  EXPECT_FALSE(m_manager.getAccountConfig(bob).m_monthly_report);
  EXPECT_TRUE(m_manager.getAccountConfig(bob).m_log_signatures);
}

}  // namespace
