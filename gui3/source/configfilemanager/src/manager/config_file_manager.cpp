// The configuration manager: fetch with retries, parse, digest; merge, send
// only on change; the per-account store; profile files.
#include <configfilemanager/config_file_manager.h>

#include <configfilemanager/bindings.h>
#include <configfilemanager/transformer_config_channel.h>

#include <cipherpp/hash.h>
#include <guichannel/transformer_interface.h>
#include <platformfiles/files.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <thread>
#include <vector>

const char* const ENGINE_CONFIG_NAME = "quorlix";

namespace {

const char kUnknownWriteError[] = "Unknown exception encountered at writeConfig!";

class SystemClock : public ConfigFileManager::Clock {
 public:
  std::int64_t seconds() override {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  void sleepSeconds(int seconds) override {
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
  }
};

SystemClock& systemClock() {
  static SystemClock clock;
  return clock;
}

ConfigFileManager* g_instance = nullptr;

// Runs a write step and reports any failure as std::runtime_error, the type
// the windows catch.
template <class Step>
void reportAsRuntimeError(Step step) {
  try {
    step();
  } catch (const ConfigValueRefused&) {
    throw;  // names its key; the windows name the field from it
  } catch (const ConfigExchangeFailed&) {
    throw;  // the engine is not there: the windows say so
  } catch (const std::exception& e) {
    throw std::runtime_error(e.what());
  } catch (...) {
    throw std::runtime_error(kUnknownWriteError);
  }
}

std::string systemError(const std::string& what, const std::string& file, int error) {
  return what + " '" + file + "': " + std::strerror(error) + ".";
}

// The whole file, or an exception with the reason it cannot be read.
std::string readWholeFile(const std::string& file) {
  const platformfiles::unique_fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    throw std::runtime_error(systemError("Cannot open profile", file, errno) +
                             " The configuration was not changed.");
  }
  std::string content;
  if (!platformfiles::read_all(fd.get(), content)) {
    throw std::runtime_error(systemError("Cannot read profile", file, errno) +
                             " The configuration was not changed.");
  }
  return content;
}

// Every line of content followed by "\n", a last line without one included.
std::string asProfileText(const std::string& content) {
  std::string text;
  text.reserve(content.size() + 1);
  std::size_t pos = 0;
  while (pos < content.size()) {
    std::size_t end = content.find('\n', pos);
    if (end == std::string::npos) end = content.size();
    text.append(content, pos, end - pos);
    text += '\n';
    pos = end + 1;
  }
  return text;
}

// Writes text to file through a temporary file of a fresh name in the same
// folder that is renamed over it, so that a failure at any step leaves the
// old file as it was. The file is the owner's only: a profile holds the
// engine's proxy password and keys.
void writeFileReplacing(const std::string& file, const std::string& text) {
  using platformfiles::file_failure;
  const file_failure failure = platformfiles::replace_path(file, text);
  const char* what = "Cannot write profile";
  bool oldFileKept = true;
  switch (failure.step) {
    case file_failure::none: return;
    case file_failure::open:
    case file_failure::kind:
    case file_failure::owner:
    case file_failure::writable:
    case file_failure::bad_name:
    case file_failure::create: what = "Cannot create profile"; oldFileKept = false; break;
    case file_failure::attributes: what = "Cannot restrict profile"; break;
    case file_failure::write:
    case file_failure::read:
    case file_failure::sync:
    case file_failure::close: break;
    case file_failure::place: what = "Cannot replace profile"; break;
    case file_failure::sync_folder: oldFileKept = false; break;
  }
  throw std::runtime_error(systemError(what, file, failure.error) +
                           (oldFileKept ? " The existing file was not changed." : ""));
}

}  // namespace

ConfigFileManager* ConfigFileManager::instance() {
  if (!g_instance) {
    static TransformerConfigChannel channel;
    g_instance = new ConfigFileManager(channel);
  }
  return g_instance;
}

void ConfigFileManager::destroyInstance() {
  delete g_instance;
  g_instance = nullptr;
}

ConfigFileManager::ConfigFileManager(ConfigChannel& channel, Clock* clock)
    : m_config(),
      m_modified(0),
      m_savedConfig(),
      m_parsers(),
      m_changedValues(),
      m_configText(),
      m_configHash(),
      m_received(),
      m_engine{channel, clock ? clock : &systemClock()} {
  bindEngineKeys(m_parsers, m_config);
}

ConfigFileManager::~ConfigFileManager() = default;

std::unique_lock<std::recursive_mutex> ConfigFileManager::lock() {
  return std::unique_lock<std::recursive_mutex>(m_mutex);
}

// Tries at once and then every 2 seconds while no more than 9 whole seconds
// have passed: five tries when the engine is not there at all.
std::optional<std::string> ConfigFileManager::EngineSource::fetch(const std::string& name) {
  const std::int64_t start = clock->seconds();
  for (;;) {
    std::optional<std::string> text = channel.getConfig(name);
    if (text) {
      // A zero byte would end the text where the engine hands it on: what
      // follows it would be lost by the next write. Held as a whole or not
      // at all.
      const std::size_t nul = text->find('\0');
      if (nul != std::string::npos) {
        const long line =
            1 + static_cast<long>(std::count(text->begin(), text->begin() + nul, '\n'));
        throw ConfigTextRefused(
            "The configuration " + name + " that Quorlix Mail sent holds a NUL byte in line " +
            std::to_string(line) +
            ", which would cut off the lines after it. It was not taken, and nothing is "
            "written back to it.");
      }
      return text;
    }
    if (channel.cancelled()) return std::nullopt;
    clock->sleepSeconds(2);
    // Only the last try counts: a slow first answer is no failure.
    if (clock->seconds() - start > 9 || channel.cancelled()) return std::nullopt;
  }
}

bool ConfigFileManager::readConfig() {
  // Held over the fetch: a write merged into the text read before must not
  // be overtaken by a text read before that write.
  std::lock_guard<std::recursive_mutex> guard(m_mutex);
  std::optional<std::string> text;
  try {
    text = m_engine.fetch(ENGINE_CONFIG_NAME);
  } catch (const ConfigTextRefused&) {
    // The text held before may no longer be what the engine has: no write
    // may send it over the engine's configuration.
    m_configText = ConfigText();
    m_configHash = ConfigDigest();
    m_received.config = false;
    m_changedValues.clear();
    throw;
  }
  if (!text) return false;

  m_configText.m_text = *text;
  m_received.config = true;
  // Values recorded against the text read before would otherwise be merged
  // over what the engine holds now.
  m_changedValues.clear();
  // No field is reset first: a key the text lacks keeps its value.
  std::vector<ConfigParseError> errors;
  m_configText.parse(m_parsers, errors, CONFIG_LINE_SEPARATOR);
  m_configHash = getHash(m_configText);
  m_modified = 0;
  m_savedConfig = m_config;
  return true;
}

void ConfigFileManager::writeConfig() {
  std::lock_guard<std::recursive_mutex> guard(m_mutex);
  if (m_modified == 0) return;
  if (!m_received.config) {
    throw std::runtime_error(
        "The engine configuration has not been received from the engine yet; nothing was "
        "sent. Read the configuration again before changing it.");
  }
  ChangedValues changed = m_changedValues;
  try {
    collectCheckedChangedValues(m_config, m_savedConfig, changed);
  } catch (const ConfigValueRefused&) {
    // The refused value leaves the working record with everything else that
    // was put there since the last write: otherwise every later write (of
    // another window, of the poller) would carry it and fail the same way.
    m_config = m_savedConfig;
    throw;
  }
  reportAsRuntimeError([this, &changed] {
    // Merged into a copy: a failure leaves the stored text as it was.
    ConfigText merged = m_configText;
    merged.merge(changed, CONFIG_LINE_SEPARATOR);
    const ConfigDigest digest = getHash(merged);
    // The values are kept from here on, also when the send fails below, so
    // that the next write sends them again.
    m_changedValues.swap(changed);
    m_configText.m_text.swap(merged.m_text);
    if (digest != m_configHash) {
      if (!m_engine.channel.putConfig(ENGINE_CONFIG_NAME, m_configText.m_text)) {
        throw ConfigExchangeFailed(
            "Sending the engine configuration failed; the change is sent again with the next "
            "write.");
      }
      m_configHash = digest;
    }
    m_savedConfig = m_config;
  });
}

m_configuration ConfigFileManager::change(const std::function<void(m_configuration&)>& edit) {
  std::lock_guard<std::recursive_mutex> guard(m_mutex);
  m_configuration edited = m_config;
  edit(edited);
  // What a failed write may have changed, put back whole: a change that was
  // not sent leaves no trace that a later write of another window (or of
  // the poller) would carry.
  const m_configuration before = m_config;
  const std::int32_t modifiedBefore = m_modified;
  const ChangedValues changedBefore = m_changedValues;
  const std::string textBefore = m_configText.m_text;
  try {
    m_config = edited;
    m_modified = 1;
    writeConfig();
  } catch (...) {
    m_config = before;
    m_modified = modifiedBefore;
    m_changedValues = changedBefore;
    m_configText.m_text = textBefore;
    throw;
  }
  return edited;
}

void ConfigFileManager::checkConfiguration(const m_configuration& candidate) {
  std::lock_guard<std::recursive_mutex> guard(m_mutex);
  // A configuration that writeConfig cannot send at all is refused here
  // too, so that a window sends nothing (its accounts neither).
  if (!m_received.config) {
    throw std::runtime_error(
        "The engine configuration has not been received from the engine yet; nothing was "
        "sent. Read the configuration again before changing it.");
  }
  ChangedValues scratch;
  collectCheckedChangedValues(candidate, m_savedConfig, scratch, ValueCheck::WrittenAndReadBack);
}

void ConfigFileManager::changedValues() {
  std::lock_guard<std::recursive_mutex> guard(m_mutex);
  collectChangedValues(m_config, m_savedConfig, m_changedValues);
}

ConfigDigest ConfigFileManager::getHash(const ConfigText& text) {
  ConfigDigest digest;
  if (text.m_text.empty()) return digest;
  try {
    cipherpp::Hash hash(cipherpp::HASH_DOUBLE_SHA256);
    hash.update(text.m_text.data(), text.m_text.size());
    const std::uint8_t* bytes = hash.final();
    digest.assign(bytes, bytes + hash.digestSize());
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("The digest of a configuration could not be made: ") +
                             e.what());
  }
  return digest;
}

ConfigDigest ConfigFileManager::getAccountHash(const ConfigText& text) {
  if (text.m_endMarker.empty()) return getHash(text);
  ConfigText without = text;
  without.m_text.clear();
  std::size_t at = 0;
  bool dropped = false;
  while (at < text.m_text.size()) {
    std::size_t end = text.m_text.find('\n', at);
    const std::size_t next = end == std::string::npos ? text.m_text.size() : end + 1;
    if (end == std::string::npos) end = text.m_text.size();
    std::string line = text.m_text.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!dropped && line == text.m_endMarker) {
      dropped = true;  // only the first: what follows it still counts
    } else {
      without.m_text.append(text.m_text, at, next - at);
    }
    at = next;
  }
  return getHash(without);
}

void ConfigFileManager::setTransformerAddress(const std::string& host, int port) {
  std::lock_guard<std::recursive_mutex> guard(m_mutex);
  if (gui::TransformerInterface* channel = gui::TransformerInterface::instance()) {
    channel->setHostPort(host, port);
  }
}

bool ConfigFileManager::readAccountConfig(const std::string& name) {
  {
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    m_accountConfigMems[name] = ConfigText();
    m_received.accounts.erase(name);

    auto record = m_accountConfigs.find(name);
    if (record == m_accountConfigs.end()) {
      record = m_accountConfigs.emplace(name, m_account_config_t()).first;
      ChangedValues& values = m_accountChangedValues[name];
      ParserMap& parsers = m_accountParsers[name];
      values.clear();
      parsers.clear();
      bindAccountKeys(parsers, record->second);
      changedAccountValues(values, record->second);
    }
  }

  const std::optional<std::string> text = m_engine.fetch(name);
  if (!text) return false;

  std::lock_guard<std::recursive_mutex> guard(m_mutex);
  // Removed while the text was on its way: nothing to parse it into.
  if (m_accountConfigs.count(name) == 0) return false;

  ConfigText received;
  received.m_text = *text;
  std::vector<ConfigParseError> errors;
  received.parse(m_accountParsers[name], errors, CONFIG_LINE_SEPARATOR);
  m_accountHashes[name] = getAccountHash(received);
  m_accountConfigMems[name] = std::move(received);
  m_received.accounts.insert(name);
  return true;
}

void ConfigFileManager::writeAccountConfig(const std::string& name) {
  std::lock_guard<std::recursive_mutex> guard(m_mutex);
  reportAsRuntimeError([this, &name] {
    const auto record = m_accountConfigs.find(name);
    if (record == m_accountConfigs.end()) {
      throw std::runtime_error("Couldn't find configuration for account " + name + "\n");
    }
    if (m_received.accounts.count(name) == 0) {
      throw std::runtime_error("The configuration of account " + name +
                               " has not been received from the engine; nothing was sent.");
    }
    // Checked into a copy: a refused value never enters the account's
    // values (ConfigValueRefused passes on as it is).
    ChangedValues values = m_accountChangedValues[name];
    checkedAccountValues(values, record->second);
    m_accountChangedValues[name] = values;
    ConfigText merged = m_accountConfigMems[name];
    merged.merge(values, CONFIG_LINE_SEPARATOR);
    const ConfigDigest digest = getAccountHash(merged);
    ConfigDigest& stored = m_accountHashes[name];
    if (digest != stored) {
      if (!m_engine.channel.putConfig(record->first, merged.m_text)) {
        throw ConfigExchangeFailed("Sending the configuration of account " + name +
                                 " failed; it is sent again with the next write.");
      }
      stored = digest;
    }
  });
}

m_account_config_t ConfigFileManager::changeAccount(
    const std::string& name, const std::function<void(m_account_config_t&)>& edit) {
  std::lock_guard<std::recursive_mutex> guard(m_mutex);
  m_account_config_t& record = getAccountConfig(name);
  m_account_config_t edited = record;
  edit(edited);
  // A change that was not sent leaves no trace in the model: a later write
  // (of the other window, of the poller) would otherwise carry it, and the
  // window that still shows it as unsaved would be out of step.
  const m_account_config_t before = record;
  const ChangedValues changedBefore = m_accountChangedValues[name];
  try {
    record = edited;
    writeAccountConfig(name);
  } catch (...) {
    record = before;
    m_accountChangedValues[name] = changedBefore;
    throw;
  }
  return edited;
}

m_account_config_t& ConfigFileManager::getAccountConfig(const std::string& name) {
  std::lock_guard<std::recursive_mutex> guard(m_mutex);
  const auto record = m_accountConfigs.find(name);
  if (record == m_accountConfigs.end()) {
    throw std::runtime_error("Couldn't find configuration for account " + name + "\n");
  }
  return record->second;
}

void ConfigFileManager::setAccountConfig(const m_account_config_t& record,
                                         const std::string& name) {
  std::lock_guard<std::recursive_mutex> guard(m_mutex);
  // Assigned in place: the account's parser map keeps pointing at it.
  getAccountConfig(name) = record;
}

void ConfigFileManager::removeAccountConfig(const std::string& name) {
  std::lock_guard<std::recursive_mutex> guard(m_mutex);
  m_accountConfigs.erase(name);
}

void ConfigFileManager::exportProfile(const std::string& file) {
  std::lock_guard<std::recursive_mutex> guard(m_mutex);
  reportAsRuntimeError([this, &file] {
    if (!m_received.config) {
      throw std::runtime_error(
          "The engine configuration has not been received from the engine yet; no profile "
          "was written.");
    }
    // The profile is the stored text with the pending changes merged in. As
    // a write-back does, a successful export keeps the merged text and the
    // changed values; a failed one changes nothing.
    ChangedValues changed = m_changedValues;
    collectCheckedChangedValues(m_config, m_savedConfig, changed);
    ConfigText merged = m_configText;
    merged.merge(changed, CONFIG_LINE_SEPARATOR);
    writeFileReplacing(file, merged.m_text);
    m_changedValues.swap(changed);
    m_configText.m_text.swap(merged.m_text);
  });
}

int ConfigFileManager::importProfile(const std::string& file) {
  std::lock_guard<std::recursive_mutex> guard(m_mutex);
  // Read all of it first: a file that cannot be read leaves everything as
  // it was, rather than an empty text that a write would send.
  const std::string content = readWholeFile(file);
  // A NUL byte would end the text where the engine hands it on, so the
  // configuration after it would be lost once it is sent and read back.
  const std::size_t nul = content.find('\0');
  if (nul != std::string::npos) {
    const long line = 1 + static_cast<long>(std::count(content.begin(), content.begin() + nul, '\n'));
    throw std::runtime_error("Cannot import profile '" + file + "': line " + std::to_string(line) +
                             " holds a NUL byte. The configuration was not changed.");
  }
  const std::string text = asProfileText(content);
  m_configText.m_text = text;
  m_received.config = true;
  std::vector<ConfigParseError> errors;
  m_configText.parse(m_parsers, errors, CONFIG_LINE_SEPARATOR);
  return errors.empty() ? 1 : 0;
}

m_configuration ConfigFileManager::copyConfiguration() {
  std::lock_guard<std::recursive_mutex> guard(m_mutex);
  return m_config;
}

void ConfigFileManager::assignConfiguration(const m_configuration& config) {
  std::lock_guard<std::recursive_mutex> guard(m_mutex);
  m_config = config;
}

std::string ConfigFileManager::configText() {
  std::lock_guard<std::recursive_mutex> guard(m_mutex);
  return m_configText.m_text;
}

ConfigDigest ConfigFileManager::configHash() {
  std::lock_guard<std::recursive_mutex> guard(m_mutex);
  return m_configHash;
}

ChangedValues ConfigFileManager::changedValueMap() {
  std::lock_guard<std::recursive_mutex> guard(m_mutex);
  return m_changedValues;
}

bool ConfigFileManager::accountTextReceived(const std::string& name) {
  std::lock_guard<std::recursive_mutex> guard(m_mutex);
  return m_received.accounts.count(name) != 0;
}

std::optional<std::string> ConfigFileManager::accountText(const std::string& name) {
  std::lock_guard<std::recursive_mutex> guard(m_mutex);
  const auto text = m_accountConfigMems.find(name);
  if (text == m_accountConfigMems.end()) return std::nullopt;
  return text->second.m_text;
}
