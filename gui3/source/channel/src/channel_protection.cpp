// The channel's body protection: each body travels as the first packet of a
// protection context with one shared-key layer under the channel key.
//
// Every failure of the packet protection (a key too short for the cipher, a
// damaged or foreign packet, a failed MAC) becomes an empty result: the
// exchange then fails like any other broken exchange.
#include <guichannel/transformer_interface.h>

#include <orvcrypt/context.h>
#include <orvteli/assert.h>

#include <cipherpp/base64.h>

#include "body_protection.h"

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <limits>

namespace gui {

namespace {

constexpr std::int32_t CHANNEL_ALGORITHM = 4;  // Twofish
constexpr std::int32_t CHANNEL_SUITE = 0x0101;  // CBC with HMAC over SHA-256

// The channel key's bytes, decoded from its Base64 text once per thread:
// every exchange uses the same key, and decoding it again was a good part of
// protecting or opening a small body. Wiped when another text replaces it
// and when the thread ends.
class DecodedChannelKey {
 public:
  ~DecodedChannelKey() { forget(); }

  const std::vector<std::uint8_t>& bytesOf(const std::string& keyText) {
    if (!m_valid || keyText != m_text) {
      forget();
      cte::Base64Decoder decoder;
      decoder.process(keyText.data(), keyText.data() + keyText.size());
      decoder.finish();
      const std::uint8_t* decoded = decoder.output_data();
      m_key.assign(decoded, decoded + decoder.output_size());
      if (decoded != nullptr) {
        std::fill(const_cast<std::uint8_t*>(decoded), const_cast<std::uint8_t*>(decoded) + decoder.output_size(), 0);
      }
      m_text = keyText;
      m_valid = true;
    }
    return m_key;
  }

 private:
  void forget() {
    std::fill(m_key.begin(), m_key.end(), 0);
    std::fill(m_text.begin(), m_text.end(), '\0');
    m_key.clear();
    m_text.clear();
    m_valid = false;
  }

  std::string m_text;
  std::vector<std::uint8_t> m_key;
  bool m_valid = false;
};

const std::vector<std::uint8_t>& channelKey(const std::string& keyText) {
  static thread_local DecodedChannelKey key;
  return key.bytesOf(keyText);
}

class FirstPacketProtection : public BodyProtection {
 public:
  std::optional<std::vector<std::uint8_t>>
  protect(const std::string& keyText, const std::uint8_t* plain,
          std::size_t length) const override {
    if (plain == nullptr || length == 0 ||
        length > std::numeric_limits<std::uint32_t>::max() / 2) {
      return std::nullopt;
    }
    try {
      orvcrypt::Context context(orvcrypt::ROLE_SENDER, false);
      context.set_context_tag(static_cast<std::uint32_t>(std::time(nullptr)));
      context.add_shared_key(channelKey(keyText), CHANNEL_KEY_ID, CHANNEL_ALGORITHM, CHANNEL_SUITE);
      const std::uint32_t plen = context.feed(plain, static_cast<std::uint32_t>(length));
      ORVTELI_ASSERT(plen > 0);
      std::vector<std::uint8_t> packet(plen);
      std::uint32_t written = 0;
      if (context.process(packet.data(), plen, written) != 1 || written > plen) {
        return std::nullopt;
      }
      packet.resize(written);
      return packet;
    } catch (...) {
      return std::nullopt;
    }
  }

  bool open(const std::string& keyText, const std::uint8_t* packet, std::size_t length,
            std::vector<std::uint8_t>& plain) const override {
    if (packet == nullptr || length == 0 || length > std::numeric_limits<std::uint32_t>::max()) {
      return false;
    }
    try {
      orvcrypt::Context context(orvcrypt::ROLE_RECEIVER, false);
      const std::uint32_t total = context.feed(packet, static_cast<std::uint32_t>(length));
      // The whole packet must be here; a total beyond what arrived would
      // only make us allocate what the sender claims.
      if (total == 0 || total > length) return false;
      plain.resize(total);
      std::uint32_t written = 0;
      if (context.process(plain.data(), total, written) != 0) return false;
      // Compared before any key is applied: a reply under another key id is
      // not ours.
      if (context.received_key_id() != CHANNEL_KEY_ID) return false;
      context.set_shared_key_checked(channelKey(keyText), CHANNEL_KEY_ID);
      if (context.process(plain.data(), total, written) != 1 || written > total) {
        std::fill(plain.begin(), plain.end(), 0);
        return false;
      }
      plain.resize(written);
      return true;
    } catch (...) {
      std::fill(plain.begin(), plain.end(), 0);
      return false;
    }
  }
};

}  // namespace

const BodyProtection& channelProtection() {
  static const FirstPacketProtection protection;
  return protection;
}

std::optional<std::vector<std::uint8_t>>
TransformerInterface::encryptMessage(const char* keyText, const std::uint8_t* plain,
                                     std::size_t length) {
  if (keyText == nullptr) return std::nullopt;
  return channelProtection().protect(keyText, plain, length);
}

std::optional<std::vector<std::uint8_t>>
TransformerInterface::decryptMessage(const char* keyText, const std::uint8_t* packet,
                                     std::size_t length) {
  if (keyText == nullptr) return std::nullopt;
  std::vector<std::uint8_t> plain;
  if (!channelProtection().open(keyText, packet, length, plain)) return std::nullopt;
  return plain;
}

}  // namespace gui
