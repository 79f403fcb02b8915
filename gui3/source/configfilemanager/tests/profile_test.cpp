// Profile files: export of the merged engine text into an owner-only file,
// import of a profile into the working copy, and the refusals that keep a
// missing text from ever reaching the engine.
#include "manager_test_support.h"

#include <configfilemanager/config_file_manager.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace {

using manager_test::endMarkerLine;
using manager_test::FakeEngine;
using manager_test::contents;
using manager_test::writeFile;

// Text after the end marker ("old tail") is absent from the exported profile in the first test, so
// export drops everything past the marker.
const std::string kEngineText =
    "# engine\nTR_PROXY_PASS=secret\nTR_CHAIN_DEPTH=1\n" + endMarkerLine() + "old tail\n";

// ScratchDir gives each test a fresh directory under /tmp, which is removed afterwards; path()
// names files inside it.
class ProfileTest : public ::testing::Test, protected manager_test::ScratchDir {
 protected:
  ProfileTest() : ScratchDir("cmb-profile") {}

  void readEngine() {
    m_engine.serve("quorlix", kEngineText);
    ASSERT_TRUE(m_manager.readConfig());
  }
  // Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the
  // file-type bits, so a regular file with mode 0100600 yields 0600; a failed stat is reported and
  // leaves the zeroed st, giving 0.
  static unsigned mode(const std::string& file) {
    struct stat st {};
    EXPECT_EQ(::stat(file.c_str(), &st), 0);
    return st.st_mode & 07777;
  }

  FakeEngine m_engine;
  ConfigFileManager m_manager{m_engine};
};

TEST_F(ProfileTest, ExportWritesTheMergedTextReadableByTheOwnerOnly) {
  readEngine();
  const std::string fresh = path("fresh.prfl");
  const std::string existing = path("existing.prfl");
  // A longer file with wider permissions checks that export truncates it to the shorter text and
  // narrows it to 0600.
  writeFile(existing, std::string(5000, 'x'));
  ASSERT_EQ(::chmod(existing.c_str(), 0644), 0);

  m_manager.m_config.m_chain_depth = 3;  // pending, m_modified not needed
  for (const std::string& file : {fresh, existing}) {
    m_manager.exportProfile(file);
    EXPECT_EQ(contents(file),
              "# engine\nTR_PROXY_PASS=secret\nTR_CHAIN_DEPTH=3\n" + endMarkerLine());
    EXPECT_EQ(mode(file), 0600u) << file;
  }
  EXPECT_TRUE(m_engine.puts().empty());
}

TEST_F(ProfileTest, ExportFailuresAreReported) {
  const std::string file = path("never.prfl");
  try {
    m_manager.exportProfile(file);
    FAIL() << "export without an engine text was accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(),
                 "The engine configuration has not been received from the engine yet; no "
                 "profile was written.");
  }
  // A nonzero access() result shows the refused export created no file.
  EXPECT_NE(::access(file.c_str(), F_OK), 0);

  readEngine();
  try {
    // The message ends with the system's error text for the failed create.
    m_manager.exportProfile(path("missing/dir.prfl"));
    FAIL() << "export into a missing folder was accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Cannot create profile '" + path("missing/dir.prfl") +
                                         "': No such file or directory.");
  }
}

TEST_F(ProfileTest, ExportThenImportRoundTrips) {
  readEngine();
  const std::string file = path("round.prfl");
  m_manager.exportProfile(file);
  const std::string stored = m_manager.configText();
  m_manager.m_config.m_chain_depth = 9;
  // A result of 1 means every value was taken; the stored text becomes the file's, and the working
  // copy's 9 is replaced by the file's 1.
  EXPECT_EQ(m_manager.importProfile(file), 1);
  EXPECT_EQ(m_manager.configText(), stored);
  EXPECT_EQ(m_manager.m_config.m_chain_depth, 1);
}

TEST_F(ProfileTest, ImportTakesTheFileLinesAndReportsRefusedValues) {
  struct Case {
    const char* file;
    std::string content;
    std::string storedText;
    int result;
  };
  // The stored text is the file content as it stands, except that a missing final line break is
  // added; carriage returns and lines after the marker stay, and a refused value makes the result
  // 0.
  const Case cases[] = {
      {"empty", "", "", 1},
      {"no final break", "TR_CHAIN_DEPTH=4", "TR_CHAIN_DEPTH=4\n", 1},
      {"crlf", "TR_PROXY_PAC_URL=http://x.org/p\r\nTR_CHAIN_DEPTH=4\r\n",
       "TR_PROXY_PAC_URL=http://x.org/p\r\nTR_CHAIN_DEPTH=4\r\n", 1},
      {"after marker", "TR_CHAIN_DEPTH=4\n" + endMarkerLine() + "TR_CHAIN_DEPTH=5\n",
       "TR_CHAIN_DEPTH=4\n" + endMarkerLine() + "TR_CHAIN_DEPTH=5\n", 1},
      {"one refused", "TR_CHAIN_DEPTH=4\nTR_CONNECTION_TYPE=sideways\nTR_NETWORK_TIMEOUT=7\n",
       "TR_CHAIN_DEPTH=4\nTR_CONNECTION_TYPE=sideways\nTR_NETWORK_TIMEOUT=7\n", 0},
  };
  for (const Case& c : cases) {
    FakeEngine engine;
    ConfigFileManager manager(engine);
    writeFile(path(c.file), c.content);
    EXPECT_EQ(manager.importProfile(path(c.file)), c.result) << c.file;
    EXPECT_EQ(manager.configText(), c.storedText) << c.file;
    // Only cases that set the depth check it.
    if (c.content.find("TR_CHAIN_DEPTH=4") != std::string::npos) {
      EXPECT_EQ(manager.m_config.m_chain_depth, 4) << c.file;
    }
  }
  // The values around a refused one are taken; carriage returns stay.
  FakeEngine engine;
  ConfigFileManager manager(engine);
  EXPECT_EQ(manager.importProfile(path("one refused")), 0);
  // The refused sideways leaves the field at 1, while the timeout on the following line is still
  // taken.
  EXPECT_EQ(manager.m_config.m_connection_type, 1);
  EXPECT_EQ(manager.m_config.m_network_timeout, 7);
  EXPECT_EQ(manager.importProfile(path("crlf")), 1);
  // Only line feeds split lines, so the carriage return ends up inside the stored URL.
  EXPECT_EQ(manager.m_config.m_http_pac_url, "http://x.org/p\r");
}

TEST_F(ProfileTest, AnUnreadableProfileChangesNothing) {
  readEngine();
  m_manager.m_config.m_chain_depth = 6;
  // m_dir is a directory: reading it as a profile fails just as an absent file does.
  for (const std::string& file : {path("absent.prfl"), m_dir}) {
    try {
      m_manager.importProfile(file);
      ADD_FAILURE() << "unreadable " << file << " was imported";
    } catch (const std::runtime_error& e) {
      const std::string text = e.what();
      EXPECT_NE(text.find("profile '" + file + "': "), std::string::npos) << text;
      EXPECT_NE(text.find("The configuration was not changed."), std::string::npos) << text;
    }
    // Neither the stored text nor the unsaved depth of 6 is touched by the failed import.
    EXPECT_EQ(m_manager.configText(), kEngineText);
    EXPECT_EQ(m_manager.m_config.m_chain_depth, 6);
  }
}

TEST_F(ProfileTest, AnImportedProfileIsSentByTheNextWrite) {
  // Never read from the engine: the imported text is whole, so it may go.
  const std::string file = path("import.prfl");
  writeFile(file, "TR_PROXY_PASS=other\nTR_CHAIN_DEPTH=2\n");
  // The imported text counts as received, so writeConfig does not refuse as it does before any
  // read, and the sent text gains the end marker.
  ASSERT_EQ(m_manager.importProfile(file), 1);
  m_manager.m_modified = 1;
  m_manager.writeConfig();
  ASSERT_EQ(m_engine.puts().size(), 1u);
  EXPECT_EQ(m_engine.lastPut(), "TR_PROXY_PASS=other\nTR_CHAIN_DEPTH=2\n" + endMarkerLine());
}

}  // namespace
