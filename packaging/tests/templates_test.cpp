// The templates of the user folder, read as the configuration model reads
// the engine's configuration and an account's: every value is taken, none
// refused, and they hold the model's defaults.
#include <configfilemanager/account_config.h>
#include <configfilemanager/bindings.h>
#include <configfilemanager/config_keys.h>
#include <configfilemanager/config_text.h>
#include <configfilemanager/configuration.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>

namespace {

std::string read(const std::string& name) {
  std::ifstream in(std::string(QUORLIX_TEMPLATES) + "/" + name, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string describe(const std::vector<ConfigParseError>& errors) {
  std::string out;
  for (const ConfigParseError& e : errors) out += e.key + "=" + e.value + ": " + e.message + "\n";
  return out;
}

// The template `name` read through parsers; EXPECTs that no value is refused.
ConfigText parsed(const std::string& name, const ParserMap& parsers) {
  ConfigText text;
  text.m_text = read(name);
  std::vector<ConfigParseError> errors;
  text.parse(parsers, errors, CONFIG_LINE_SEPARATOR);
  EXPECT_TRUE(errors.empty()) << describe(errors);
  return text;
}

TEST(Templates, TheEngineConfigurationReadsWithoutARefusalAndHoldsTheDefaults) {
  m_configuration read_back;
  ParserMap parsers;
  bindEngineKeys(parsers, read_back);
  const ConfigText text = parsed("quorlix.conf", parsers);
  // Every key the model writes back is set, to the model's default.
  const m_configuration defaults;
  for (const ConfigKey key : engineWrittenKeys()) {
    const std::string name = ConfigKeyNames[key];
    EXPECT_NE(text.m_text.find("\n" + name + "="), std::string::npos) << name << " is not set";
    EXPECT_EQ(engineValueText(key, read_back), engineValueText(key, defaults)) << name;
  }
  // No key ships with the template.
  EXPECT_EQ(text.m_text.find("KEY="), std::string::npos);
}

TEST(Templates, TheAccountDefaultsReadWithoutARefusalAndHoldTheDefaults) {
  m_account_config_t record;
  record.m_key_global_strategy = 0;  // changed, so the read must set it back
  record.m_encrypt_from_to = false;
  ParserMap parsers;
  bindAccountKeys(parsers, record);
  const ConfigText text = parsed("quorlix-account.defaults", parsers);
  EXPECT_TRUE(record == m_account_config_t());
  for (const ConfigKey key : accountKeys())
    EXPECT_NE(text.m_text.find(std::string(ConfigKeyNames[key]) + "="), std::string::npos) << ConfigKeyNames[key];
}

// Both templates end with the end line, as every text the program merges
// does: an account made from the template and written back unchanged gives
// the same text, and so is not sent.
TEST(Templates, BothEndWithTheEndLine) {
  for (const char* name : {"quorlix.conf", "quorlix-account.defaults"}) {
    const std::string text = read(name);
    const std::string last = std::string(CONFIG_END_MARKER) + "\n";
    ASSERT_GE(text.size(), last.size()) << name;
    EXPECT_EQ(text.substr(text.size() - last.size()), last) << name;
  }
}

TEST(Templates, TheKeyDatabaseStartsEmpty) {
  struct stat st {};
  ASSERT_EQ(::stat((std::string(QUORLIX_TEMPLATES) + "/AUTHkey.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
}

}  // namespace
