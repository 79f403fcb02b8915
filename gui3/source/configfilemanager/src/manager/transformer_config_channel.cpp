// The production link of the configuration model to the engine.
#include <configfilemanager/transformer_config_channel.h>

#include <guichannel/transformer_interface.h>

TransformerConfigChannel::TransformerConfigChannel(gui::TransformerInterface* channel)
    : m_channel(channel) {}

gui::TransformerInterface* TransformerConfigChannel::channel() const {
  return m_channel ? m_channel : gui::TransformerInterface::instance();
}

std::optional<std::string> TransformerConfigChannel::getConfig(const std::string& name) {
  gui::TransformerInterface* const link = channel();
  if (!link) return std::nullopt;
  link->handshake();
  // A request that never left holds no connection: reading a reply then
  // would wait on nothing.
  if (link->sendCommandWithName(CMD_GET_CONFIG, name, nullptr, 0) < 0) return std::nullopt;
  std::string text, whole;
  if (link->readData(text, &whole) < 0) return std::nullopt;
  // Zero bytes at the end close the text; one before more text is left in,
  // for the model to refuse the text that it would cut.
  whole.erase(whole.find_last_not_of('\0') + 1);
  return whole;
}

bool TransformerConfigChannel::cancelled() {
  gui::TransformerInterface* const link = channel();
  return link && link->exchangesCancelled();
}

bool TransformerConfigChannel::putConfig(const std::string& name, const std::string& text) {
  gui::TransformerInterface* const link = channel();
  if (!link) return false;
  link->handshake();
  return link->sendCommandWithName(CMD_PUT_CONFIG, name, text.data(), text.size()) >= 0;
}
