// The engine request header and the plain bodies of the command channel.
//
// Every exchange with the engine starts with a 64-byte header of decimal text
// slots (version, interface, datasize, checksum, key_id), followed by the
// protected body. The checksum covers the plain body before protection. These
// helpers build and read the header and the plain bodies byte by byte; they do
// no I/O and take no locks.
#ifndef GUICHANNEL_REQUEST_HEADER_H
#define GUICHANNEL_REQUEST_HEADER_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace gui {

using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t REQUEST_HEADER_SIZE = 64;
constexpr std::size_t HEADER_VERSION_OFFSET = 0;
constexpr std::size_t HEADER_VERSION_SIZE = 4;
constexpr std::size_t HEADER_INTERFACE_OFFSET = 4;
constexpr std::size_t HEADER_INTERFACE_SIZE = 4;
constexpr std::size_t HEADER_DATASIZE_OFFSET = 8;
constexpr std::size_t HEADER_DATASIZE_SIZE = 8;
constexpr std::size_t HEADER_CHECKSUM_OFFSET = 16;
constexpr std::size_t HEADER_CHECKSUM_SIZE = 8;
constexpr std::size_t HEADER_KEY_ID_OFFSET = 24;
constexpr std::size_t HEADER_KEY_ID_SIZE = 33;

constexpr int CHANNEL_HEADER_VERSION = 1;
constexpr int CHANNEL_INTERFACE = 3;

// The datasize slot keeps a terminating zero inside its 8 bytes, so a body
// may have at most seven decimal digits of length.
constexpr std::size_t MAX_BODY_SIZE = 9999999;

// Length of the fixed part of every plain command and reply body: four
// characters, then the four-digit command or reply code.
constexpr std::size_t BODY_PREFIX_SIZE = 8;

// Running checksum of a plain body: every byte is taken as a signed 8-bit
// value and added, and after each addition the sum is replaced by its
// remainder on division by 32768 (truncating, so the sign is kept). The
// result lies between -32767 and 32767; an empty body gives 0.
std::int32_t bodyChecksum(const std::uint8_t* data, std::size_t size);

// The header as sent: version and interface with "%d", datasize with
// "%04d", the checksum with "%08d" filling its 8 bytes, key_id empty, every
// other byte zero. Throws std::length_error when datasize does not fit its
// slot (more than MAX_BODY_SIZE).
std::array<std::uint8_t, REQUEST_HEADER_SIZE>
buildRequestHeader(int version, int interfaceNumber, std::size_t datasize,
                   std::int32_t checksum);

// The numeric slots of a received header.
struct HeaderFields {
  long version = 0;
  long interfaceNumber = 0;
  long datasize = 0;
  long checksum = 0;
};

// Reads the four numeric slots, each strictly inside its own bytes: optional
// leading blanks, an optional sign, at least one digit, then only zero bytes
// to the end of the slot. nullopt when a slot holds anything else.
std::optional<HeaderFields> parseRequestHeader(const std::uint8_t* header);

// Reads a decimal number from exactly the bytes [text, text + size) by the
// rule of parseRequestHeader. Also used for the reply code slot.
std::optional<long> parseSlotNumber(const std::uint8_t* text, std::size_t size);

// The plain command body: "0005", the command code with "%04d", the payload.
// Throws std::length_error when the command code has more than four digits.
Bytes buildCommandBody(int command, const std::uint8_t* payload,
                       std::size_t length);

// The payload of a named command: "%04d" name length, the name, the data.
// Throws std::length_error when the name is longer than 9999 bytes.
Bytes buildNamedPayload(const std::string& name, const std::uint8_t* data,
                        std::size_t length);

// The payload of a passphrase change: "%2d" length of the old passphrase,
// the old passphrase, "%2d" length of the new one, the new one. Throws
// std::length_error when a passphrase is longer than 99 bytes, which its
// two-character length field cannot carry.
std::string buildPassphrasePayload(const std::string& oldPassphrase,
                                   const std::string& newPassphrase);

// Outcome of reading the fixed part of a plain reply.
enum class ReplyStatus { Ok, TooShort, BadCode };

struct ReplyCode {
  ReplyStatus status = ReplyStatus::TooShort;
  long code = 0;
};

// Bytes 0 to 3 of a plain reply are ignored; bytes 4 to 7 hold the reply
// code as decimal text.
ReplyCode parseReplyCode(const std::uint8_t* plain, std::size_t size);

// The content of a configuration reply: after the fixed 8 bytes, a name
// length read from the four bytes at offset 8 (no number there counts as 0),
// the name, then every byte up to the end of the reply. nullopt when the
// reply is too short for the name length slot or the name length is
// negative or does not fit what follows.
std::optional<std::string> parseConfigBytes(const std::uint8_t* plain, std::size_t size);

// As parseConfigBytes, with the content ended by its first zero byte.
std::optional<std::string> parseConfigContent(const std::uint8_t* plain,
                                              std::size_t size);

}  // namespace gui

#endif  // GUICHANNEL_REQUEST_HEADER_H
