// ConfigFileManager: the process-wide model of the engine's configuration
// and of each account's configuration.
//
// It fetches a configuration text from the engine, parses it into a typed
// record, keeps the text and its digest (SHA-256 of SHA-256), and writes
// back by merging the changed values into the text it read, sending the
// text only when its digest differs from that of the text last read or
// sent. It also writes and reads profile files.
//
// Threads: the GUI thread and the account poller both use the manager. Every
// operation below takes the manager's recursive mutex for its whole run, so
// no two overlap (an engine exchange included: a read can hold it for up to
// about ten seconds; an account's fetch runs without the mutex, so that the
// poller reading a new account never holds up a thread that only reads a
// record). Code that touches m_config or m_modified directly, or
// keeps the reference getAccountConfig returns, holds lock() meanwhile;
// since the mutex is recursive it may call the operations while holding it.
//
// Errors: writes and exports report every failure as std::runtime_error and
// never as success; a failed send as its subtype ConfigExchangeFailed. A
// text with a zero byte inside is refused as ConfigTextRefused. A write never sends a text that was not first received
// from the engine (or imported): it would replace the engine's whole
// configuration with the changed keys alone.
#ifndef CONFIGFILEMANAGER_CONFIG_FILE_MANAGER_H
#define CONFIGFILEMANAGER_CONFIG_FILE_MANAGER_H

#include <configfilemanager/account_config.h>
#include <configfilemanager/config_channel.h>
#include <configfilemanager/config_errors.h>
#include <configfilemanager/config_text.h>
#include <configfilemanager/configuration.h>
#include <configfilemanager/value_entries.h>
#include <configfilemanager/value_refused.h>

#include <orvteli/vector.h>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

// A configuration digest: 32 bytes, or none for an empty text.
typedef orvteli::vector<std::uint8_t> ConfigDigest;

// The name of the engine's own configuration on the channel.
extern const char* const ENGINE_CONFIG_NAME;  // "quorlix"

class ConfigFileManager {
 public:
  // Wall-clock seconds and sleeping, for the fetch retries.
  class Clock {
   public:
    virtual ~Clock() = default;
    virtual std::int64_t seconds() = 0;
    virtual void sleepSeconds(int seconds) = 0;
  };

  // The process-wide manager, created on first use over the channel's
  // instance (TransformerConfigChannel). A failing construction passes its
  // exception on; the next call tries again. Not locked: the first call is
  // made at start-up before any other thread runs.
  static ConfigFileManager* instance();
  // Deletes the process-wide manager (the program's cleanup).
  static void destroyInstance();

  // A manager over channel; clock null means the system clock. Both must
  // outlive the manager. Binds the 36 engine keys to m_config.
  explicit ConfigFileManager(ConfigChannel& channel, Clock* clock = nullptr);
  ~ConfigFileManager();

  ConfigFileManager(const ConfigFileManager&) = delete;
  ConfigFileManager& operator=(const ConfigFileManager&) = delete;

  // The manager's mutex, for callers that touch m_config or m_modified.
  std::unique_lock<std::recursive_mutex> lock();

  // Fetches the engine configuration ("quorlix"), trying every 2 seconds
  // for about 10 seconds, parses it into m_config, stores text and digest,
  // drops the changed values recorded before, clears m_modified and saves
  // m_config. Returns false, changing nothing, when no text arrived. A text
  // with a zero byte inside is refused whole with ConfigTextRefused: the
  // record stays, the stored text is dropped and writes are refused until
  // a whole text is read. Refused values are skipped; exceptions of other
  // kinds pass on.
  bool readConfig();

  // While m_modified is set: merges the changed values into the stored text
  // and sends it when its digest changed, then saves m_config. Throws
  // std::runtime_error when no engine text was ever received or imported
  // (nothing sent), ConfigExchangeFailed when the send failed (the digest
  // stays, so the text is sent again by the next write), and
  // std::runtime_error for any other failure. A value that
  // cannot be written or read back (ConfigValueRefused, naming its key)
  // changes nothing: nothing is sent, the changed values and the stored
  // text stay, and m_config goes back to the configuration as last read or
  // written, so that no later write carries the refused value.
  void writeConfig();

  // The one way the windows change the engine configuration: under the
  // manager's lock, edit is applied to a copy of the working record, which
  // is put in as the working record and written (writeConfig, with its
  // checks). Returns the record as written. On any failure (edit's own
  // exceptions included, such as a checkConfiguration the edit calls on
  // what the user typed) the working record, m_modified, the changed values
  // and the stored text are as they were before, nothing else of the change
  // is kept, and the exception passes on.
  m_configuration change(const std::function<void(m_configuration&)>& edit);

  // Throws std::runtime_error (the text of writeConfig's) when no engine
  // configuration text was received, and ConfigValueRefused when a member
  // of candidate that differs from
  // the configuration as last read or written holds a value that writeConfig
  // would refuse, or one that the key's own entry refuses as the engine
  // reads the text back (a proxy host that is no host name). Changes
  // nothing. Windows call it before they put what the user typed into
  // m_config.
  void checkConfiguration(const m_configuration& candidate);

  // Sets m_changedValues[key] for each written-back key whose member
  // differs between m_config and the saved copy.
  void changedValues();

  // Double SHA-256 of the text's bytes; empty for an empty text. Throws
  // std::runtime_error when the hash cannot be made.
  static ConfigDigest getHash(const ConfigText& text);
  // The digest by which an account's text counts as changed: that of the
  // text without its end-marker line, so that a text received without the
  // line and the same text merged (which ends with it) count as equal.
  static ConfigDigest getAccountHash(const ConfigText& text);

  // Moves the engine channel to another address (reconnects and greets).
  void setTransformerAddress(const std::string& host, int port);

  // Accounts ---------------------------------------------------------------
  // Fetches and parses the account's configuration; the first read makes
  // its record with the defaults. Returns false when no text arrived (the
  // record stays; the stored text is then empty and writes are refused
  // until a read succeeds). A text with a zero byte inside is refused the
  // same way, with ConfigTextRefused.
  bool readAccountConfig(const std::string& name);
  // Writes all account keys from the record into the text last read and
  // sends it when its digest changed. Throws std::runtime_error when the
  // account has no record or when no text of it was received, and
  // ConfigExchangeFailed when the send failed (the digest stays, so it is
  // sent again by the next write).
  void writeAccountConfig(const std::string& name);
  // The one way the windows change an account's configuration, as change()
  // is for the engine's: under the manager's lock, edit is applied to a copy
  // of the account's record, which is put in as its record and written
  // (writeAccountConfig, with its checks). Returns the record as written.
  // On any failure (no record: the text of getAccountConfig) the record and
  // the account's changed values are as they were before, and the exception
  // passes on.
  m_account_config_t changeAccount(const std::string& name,
                                   const std::function<void(m_account_config_t&)>& edit);
  // The stored record; std::runtime_error "Couldn't find configuration for
  // account <name>\n" when there is none. Hold lock() while using it.
  m_account_config_t& getAccountConfig(const std::string& name);
  // Copies record into the stored one (same error as above).
  void setAccountConfig(const m_account_config_t& record, const std::string& name);
  // Removes the account's record; nothing when there is none.
  void removeAccountConfig(const std::string& name);

  // Profiles ---------------------------------------------------------------
  // Writes the stored text with the pending changes merged in to file, with
  // mode 0600 (it holds the engine's secrets), through a temporary file in
  // the same folder renamed over it; the stored text becomes the merged
  // text. Sends nothing. Throws std::runtime_error (ConfigValueRefused for a
  // refused value) when no engine text was received or imported yet, or when
  // the file cannot be written; an existing file and the model are then left
  // as they were.
  void exportProfile(const std::string& file);
  // Reads file as the stored text (lines ended by "\n") and parses it into
  // m_config; 1 when every value was accepted, 0 when one was refused.
  // Throws std::runtime_error, changing nothing, when the file cannot be read
  // or holds a NUL byte.
  int importProfile(const std::string& file);

  // The windows' edit cycle, each step under the manager's lock: a copy of
  // the working record, and an edited copy put back as the working record
  // (assigned member by member in place, so m_parsers stay bound to it).
  // Changes that are to be sent go through change().
  m_configuration copyConfiguration();
  void assignConfiguration(const m_configuration& config);

  // Read-only views of the stored state.
  std::string configText();
  ConfigDigest configHash();
  ChangedValues changedValueMap();
  std::optional<std::string> accountText(const std::string& name);
  // Whether the account's text was received from the engine and is held.
  bool accountTextReceived(const std::string& name);

  // Working copy, edited by the windows; m_config's fields are bound to
  // m_parsers, so replace it only by assignment.
  m_configuration m_config;
  // Set to 1 by callers that put edits into m_config; cleared by readConfig.
  std::int32_t m_modified;

 private:
  // The way texts come from the engine: its channel and the clock the
  // fetch retries wait on.
  struct EngineSource {
    ConfigChannel& channel;
    Clock* clock;
    // The text of name, tried until about ten seconds have passed; nullopt
    // when none arrived. Throws ConfigTextRefused for a text with a zero
    // byte inside.
    std::optional<std::string> fetch(const std::string& name);
  };

  // Which stored texts came from the engine (the engine's own also from a
  // profile): only those may be written back over what the engine holds.
  struct ReceivedTexts {
    bool config = false;
    std::set<std::string> accounts;
  };

  m_configuration m_savedConfig;
  ParserMap m_parsers;
  ChangedValues m_changedValues;
  ConfigText m_configText;
  ConfigDigest m_configHash;
  // Node-based maps: records never move, so the per-account parser maps may
  // keep their members' addresses.
  std::map<std::string, m_account_config_t> m_accountConfigs;
  std::map<std::string, ChangedValues> m_accountChangedValues;
  std::map<std::string, ParserMap> m_accountParsers;
  std::map<std::string, ConfigText> m_accountConfigMems;
  std::map<std::string, ConfigDigest> m_accountHashes;

  ReceivedTexts m_received;
  EngineSource m_engine;
  std::recursive_mutex m_mutex;
};

#endif  // CONFIGFILEMANAGER_CONFIG_FILE_MANAGER_H
