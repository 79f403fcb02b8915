// The configuration model's only way to the engine: fetch a configuration
// text by name and store one by name. ConfigFileManager is given one of
// these; the program passes TransformerConfigChannel, tests a fake.
#ifndef CONFIGFILEMANAGER_CONFIG_CHANNEL_H
#define CONFIGFILEMANAGER_CONFIG_CHANNEL_H

#include <optional>
#include <string>

class ConfigChannel {
 public:
  virtual ~ConfigChannel() = default;

  // One fetch of the configuration text called name ("quorlix" for the
  // engine, else an account name): the text without the zero bytes that
  // may close it (a zero byte inside it stays, for the model to refuse), or
  // nullopt when the request could not be sent or no reply was read. When
  // the request was not sent no reply is waited for.
  virtual std::optional<std::string> getConfig(const std::string& name) = 0;

  // Sends text as the new configuration called name; the engine gives no
  // reply. False when the request could not be sent.
  virtual bool putConfig(const std::string& name, const std::string& text) = 0;

  // Whether exchanges are cancelled for now (someone stopped waiting for
  // the engine): a fetch then gives up instead of trying again.
  virtual bool cancelled() { return false; }
};

#endif  // CONFIGFILEMANAGER_CONFIG_CHANNEL_H
