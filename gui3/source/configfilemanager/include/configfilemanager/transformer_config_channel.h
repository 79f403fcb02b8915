// ConfigChannel over the engine command channel gui::TransformerInterface:
// CMD_GET_CONFIG with its reply read, and CMD_PUT_CONFIG.
#ifndef CONFIGFILEMANAGER_TRANSFORMER_CONFIG_CHANNEL_H
#define CONFIGFILEMANAGER_TRANSFORMER_CONFIG_CHANNEL_H

#include <configfilemanager/config_channel.h>

namespace gui {
class TransformerInterface;
}

class TransformerConfigChannel : public ConfigChannel {
 public:
  // Uses the given channel, or gui::TransformerInterface::instance() at each
  // call when none is given. The channel must outlive this object.
  explicit TransformerConfigChannel(gui::TransformerInterface* channel = nullptr);

  // Both greet the engine first when the channel has not done so yet (a
  // refused greeting throws std::runtime_error with the channel's text).
  // Without any channel instance both fail (nullopt, false).
  std::optional<std::string> getConfig(const std::string& name) override;
  bool putConfig(const std::string& name, const std::string& text) override;
  bool cancelled() override;

 private:
  gui::TransformerInterface* channel() const;

  gui::TransformerInterface* m_channel;
};

#endif  // CONFIGFILEMANAGER_TRANSFORMER_CONFIG_CHANNEL_H
