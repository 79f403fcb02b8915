// How the command channel protects a plain body for the engine and opens
// the engine's protected reply.
//
// The channel's protection makes each body the first packet of a protection
// context under the shared channel key (Twofish in CBC mode with HMAC over
// SHA-256, key identifier CHANNEL_KEY_ID). The exchange code sees only this
// interface, so it knows nothing of packets, layers or keys.
#ifndef GUICHANNEL_BODY_PROTECTION_H
#define GUICHANNEL_BODY_PROTECTION_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace gui {

class BodyProtection {
 public:
  virtual ~BodyProtection() = default;

  // The protected body for a plain body under the channel key given as
  // Base64 text; nullopt on any failure. Never throws.
  virtual std::optional<std::vector<std::uint8_t>>
  protect(const std::string& keyText, const std::uint8_t* plain, std::size_t length) const = 0;

  // The plain body of a protected body into plain (resized to it, its
  // storage reused); false, and plain wiped, when the body cannot be opened
  // (damaged or foreign packet, another key identifier, wrong key, failed
  // MAC). Never throws.
  virtual bool open(const std::string& keyText, const std::uint8_t* packet, std::size_t length,
                    std::vector<std::uint8_t>& plain) const = 0;
};

// The channel's protection: a first packet under the shared channel key.
// Needs the process-wide random generator globalRng.
const BodyProtection& channelProtection();

}  // namespace gui

#endif  // GUICHANNEL_BODY_PROTECTION_H
