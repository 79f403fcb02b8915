// Values the configuration cannot hold: a write that meets one sends
// nothing, names the key, and leaves nothing behind that a later write could
// carry; profiles with a NUL byte are refused whole; a failed export leaves
// the file that was there.
#include "manager_test_support.h"

#include <configfilemanager/config_file_manager.h>
#include <configfilemanager/value_refused.h>

#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using manager_test::endMarkerLine;
using manager_test::FakeEngine;
using manager_test::contents;
using manager_test::writeFile;

const std::string kEngineText =
    "# engine\n"
    "TR_PROXY_PAC_URL=\n"
    "TR_PROXY_HTTP_PROXIES=proxy.example.com:8080\n"
    "TR_CHAIN_DEPTH=1\n"
    "TR_RCPT_ENCR_STRATEGY=a@example.com=try\n" +
    endMarkerLine();

class RefusalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_engine.serve("quorlix", kEngineText);
    ASSERT_TRUE(m_manager.readConfig());
  }

  FakeEngine m_engine;
  ConfigFileManager m_manager{m_engine};
};

// Each refused value is refused by the write that meets it, for its own key;
// then the same manager writes another change as if the refused value had
// never been there.
TEST_F(RefusalTest, RefusedValueIsNeitherSentNorKeptForLaterWrites) {
  struct Case {
    const char* what;
    std::function<void(m_configuration&)> set;
    const char* key;
    const char* reasonPart;
  };
  const Case cases[] = {
      {"comment marker in the PAC URL",
       [](m_configuration& c) { c.m_http_pac_url = "http://pac.example.com/p.pac#v2"; },
       "TR_PROXY_PAC_URL", "comment marker"},
      {"NUL in the PAC URL",
       [](m_configuration& c) { c.m_http_pac_url = std::string("http://x.org/a\0b", 16); },
       "TR_PROXY_PAC_URL", "NUL byte"},
      {"line feed in the key database path",
       [](m_configuration& c) { c.m_path_privkeydb = "keys.db\nTR_CHAIN_DEPTH=7"; },
       "TR_KEY_DB_PRIV", "line break"},
      {"list separator in a recipient address",
       [](m_configuration& c) {
         c.m_key_rcpt_specific_strategy = {AddressStrategy{"a@x.org,b@y.org", 2}};
       },
       "TR_RCPT_ENCR_STRATEGY", "list item"},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A key the engine text lacks keeps its value over a read, so every
    // round makes another address primary.
    const std::string address = "user" + std::to_string(++round) + "@example.com";
    const std::size_t putsBefore = m_engine.puts().size();
    const ChangedValues valuesBefore = m_manager.changedValueMap();
    const std::string textBefore = m_manager.configText();

    m_configuration edited = m_manager.copyConfiguration();
    c.set(edited);
    edited.m_chain_depth = 5;  // a valid edit in the same write goes nowhere either
    EXPECT_THROW(m_manager.checkConfiguration(edited), ConfigValueRefused);
    m_manager.assignConfiguration(edited);
    m_manager.m_modified = 1;
    try {
      m_manager.writeConfig();
      ADD_FAILURE() << "the write was accepted";
    } catch (const ConfigValueRefused& e) {
      EXPECT_EQ(e.keyName(), c.key);
      EXPECT_NE(e.reason().find(c.reasonPart), std::string::npos) << e.reason();
      EXPECT_EQ(std::string(e.what()).rfind(std::string("The value of ") + c.key, 0), 0u)
          << e.what();
    }
    EXPECT_EQ(m_engine.puts().size(), putsBefore);
    EXPECT_EQ(m_manager.changedValueMap(), valuesBefore);
    EXPECT_EQ(m_manager.configText(), textBefore);

    // Another writer (the poller making an account primary) goes through,
    // with its own change only.
    m_configuration primary = m_manager.copyConfiguration();
    primary.m_primary_mail_addr = address;
    m_manager.assignConfiguration(primary);
    m_manager.writeConfig();
    ASSERT_EQ(m_engine.puts().size(), putsBefore + 1);
    EXPECT_EQ(m_engine.lastPut(), kEngineText.substr(0, kEngineText.size() - endMarkerLine().size()) +
                                      "TR_KEY_PRIMARY_ADDRESS=" + address + "\n" + endMarkerLine());
    // Back to the engine's state for the next case.
    m_engine.serve("quorlix", kEngineText);
    ASSERT_TRUE(m_manager.readConfig());
  }
}

// What a user typed is also checked as the engine reads it back; a window
// asks before it puts the value into the working record.
TEST_F(RefusalTest, CheckRefusesTypedValuesTheReaderWouldRefuse) {
  m_configuration edited = m_manager.copyConfiguration();
  edited.m_http_proxy_vector = {HostPort{"proxy@example.com", 8080}};
  try {
    m_manager.checkConfiguration(edited);
    ADD_FAILURE() << "the proxy host was accepted";
  } catch (const ConfigValueRefused& e) {
    EXPECT_EQ(e.keyName(), "TR_PROXY_HTTP_PROXIES");
    EXPECT_EQ(e.value(), "proxy@example.com:8080");
  }
  edited.m_http_proxy_vector = {HostPort{"other.example.com", 3128}};
  EXPECT_NO_THROW(m_manager.checkConfiguration(edited));
  EXPECT_EQ(m_manager.copyConfiguration().m_http_proxy_vector.front().host, "proxy.example.com");
}

TEST_F(RefusalTest, RefusedAccountValueSendsNothingAndTheFixedOneGoesThrough) {
  m_engine.serve("bob@example.com", "TR_MONTHLY_REPORT=no\n");
  ASSERT_TRUE(m_manager.readAccountConfig("bob@example.com"));
  m_account_config_t record = m_manager.getAccountConfig("bob@example.com");
  record.m_trustee_account = std::string("carol@example.com\0evil", 22);
  m_manager.setAccountConfig(record, "bob@example.com");
  try {
    m_manager.writeAccountConfig("bob@example.com");
    ADD_FAILURE() << "the write was accepted";
  } catch (const ConfigValueRefused& e) {
    EXPECT_EQ(e.keyName(), "TR_REVOCATION_TRUSTEE_ACCOUNT");
  }
  EXPECT_TRUE(m_engine.puts().empty());

  record.m_trustee_account = "carol@example.com";
  m_manager.setAccountConfig(record, "bob@example.com");
  m_manager.writeAccountConfig("bob@example.com");
  ASSERT_EQ(m_engine.puts().size(), 1u);
  EXPECT_NE(m_engine.lastPut().find("TR_REVOCATION_TRUSTEE_ACCOUNT=carol@example.com\n"),
            std::string::npos);
}

class ProfileFileTest : public RefusalTest, protected manager_test::ScratchDir {
 protected:
  ProfileFileTest() : ScratchDir("cmb-refusal") {}

  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(m_dir.c_str())) {
      while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
      }
      ::closedir(dir);
    }
    return names;
  }
};

TEST_F(ProfileFileTest, ProfileWithNulIsRefusedWhole) {
  const std::string file = path("nul.prfl");
  writeFile(file, std::string("TR_CHAIN_DEPTH=4\nTR_PROXY_PAC_URL=http://x.org/\0p\n", 48));
  const std::string textBefore = m_manager.configText();
  try {
    m_manager.importProfile(file);
    ADD_FAILURE() << "the profile was taken";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Cannot import profile '" + file +
                                         "': line 2 holds a NUL byte. The configuration was "
                                         "not changed.");
  }
  EXPECT_EQ(m_manager.configText(), textBefore);
  EXPECT_EQ(m_manager.copyConfiguration().m_chain_depth, 1);
}

// A write that breaks off (the file size limit, a refused value, a target
// that cannot be replaced) leaves the old profile byte for byte and no
// temporary file beside it.
TEST_F(ProfileFileTest, FailedExportLeavesTheOldFile) {
  const std::string file = path("old.prfl");
  const std::string old = "TR_CHAIN_DEPTH=9\n" + endMarkerLine();
  writeFile(file, old);

  // Too large for the limit: the write fails half way.
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  const sighandler_t previous = ::signal(SIGXFSZ, SIG_IGN);
  m_configuration big = m_manager.copyConfiguration();
  big.m_path_privkeydb = std::string(4096, 'k');
  m_manager.assignConfiguration(big);
  struct rlimit small = saved;
  small.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  EXPECT_THROW(m_manager.exportProfile(file), std::runtime_error);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
  ::signal(SIGXFSZ, previous);
  EXPECT_EQ(contents(file), old);
  EXPECT_EQ(entries(), std::vector<std::string>{"old.prfl"});

  m_configuration refused = m_manager.copyConfiguration();
  refused.m_http_pac_url = "http://pac.example.com/#x";
  m_manager.assignConfiguration(refused);
  EXPECT_THROW(m_manager.exportProfile(file), ConfigValueRefused);
  EXPECT_EQ(contents(file), old);

  refused.m_http_pac_url = "http://pac.example.com/x";
  m_manager.assignConfiguration(refused);
  const std::string folder = path("folder.prfl");
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  EXPECT_THROW(m_manager.exportProfile(folder), std::runtime_error);
  EXPECT_EQ(entries().size(), 2u);

  m_manager.exportProfile(file);
  EXPECT_NE(contents(file).find("TR_PROXY_PAC_URL=http://pac.example.com/x\n"), std::string::npos);
  EXPECT_EQ(entries().size(), 2u);
}

}  // namespace
