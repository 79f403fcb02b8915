// Building and reading the engine request header and the plain bodies.
//
// Every slot is written with snprintf into a scratch buffer and copied in, so
// no terminating zero ever lands outside its slot, and every slot is read
// only within its own bytes: a neighbouring slot or the reply data that
// follows a reply code never becomes part of a number.
#include <guichannel/request_header.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace gui {

namespace {

bool isBlank(std::uint8_t c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

bool isDigit(std::uint8_t c) { return c >= '0' && c <= '9'; }

// Writes text into a slot; the caller has made sure that it fits.
void putSlot(std::uint8_t* slot, const char* text, std::size_t length) {
  std::memcpy(slot, text, length);
}

void appendDecimal(Bytes& out, const char* format, long value, std::size_t maxChars,
                   const char* what) {
  char text[32];
  const int n = std::snprintf(text, sizeof text, format, value);
  if (n < 0 || static_cast<std::size_t>(n) > maxChars) {
    throw std::length_error(what);
  }
  out.insert(out.end(), text, text + n);
}

}  // namespace

std::int32_t bodyChecksum(const std::uint8_t* data, std::size_t size) {
  // The sum of the signed bytes, reduced with a truncating "% 32768" after
  // every byte, so the sign is kept and the result depends on where the
  // reductions fall. A reduction only changes anything when the sum reaches
  // +-32768; as long as the bytes ahead cannot take it there (each moves it
  // by at most 128) they are added plainly, and only near the bound is it
  // checked byte by byte.
  std::int32_t sum = 0;
  std::size_t i = 0;
  while (i < size) {
    const std::int32_t room = 32767 - (sum < 0 ? -sum : sum);
    std::size_t safe = static_cast<std::size_t>(room) / 128;
    if (safe == 0) {
      sum += static_cast<std::int8_t>(data[i++]);
      if (sum >= 32768) {
        sum -= 32768;
      } else if (sum <= -32768) {
        sum += 32768;
      }
      continue;
    }
    if (safe > size - i) safe = size - i;
    std::int32_t part = 0;
    for (std::size_t k = 0; k < safe; ++k) part += static_cast<std::int8_t>(data[i + k]);
    sum += part;
    i += safe;
  }
  return sum;
}

std::array<std::uint8_t, REQUEST_HEADER_SIZE>
buildRequestHeader(int version, int interfaceNumber, std::size_t datasize,
                   std::int32_t checksum) {
  if (datasize > MAX_BODY_SIZE) {
    throw std::length_error("Body too long for the request header");
  }
  std::array<std::uint8_t, REQUEST_HEADER_SIZE> header{};
  char text[16];

  int n = std::snprintf(text, sizeof text, "%d", version);
  if (n < 0 || static_cast<std::size_t>(n) >= HEADER_VERSION_SIZE) {
    throw std::length_error("Header version does not fit its slot");
  }
  putSlot(&header[HEADER_VERSION_OFFSET], text, static_cast<std::size_t>(n));

  n = std::snprintf(text, sizeof text, "%d", interfaceNumber);
  if (n < 0 || static_cast<std::size_t>(n) >= HEADER_INTERFACE_SIZE) {
    throw std::length_error("Header interface does not fit its slot");
  }
  putSlot(&header[HEADER_INTERFACE_OFFSET], text, static_cast<std::size_t>(n));

  n = std::snprintf(text, sizeof text, "%04lu", static_cast<unsigned long>(datasize));
  putSlot(&header[HEADER_DATASIZE_OFFSET], text, static_cast<std::size_t>(n));

  // "%08d" of a value between -32767 and 32767 is always exactly 8 characters;
  // its terminating zero is the first byte of the empty key_id.
  n = std::snprintf(text, sizeof text, "%08d", static_cast<int>(checksum));
  if (n != static_cast<int>(HEADER_CHECKSUM_SIZE)) {
    throw std::length_error("Checksum does not fit its slot");
  }
  putSlot(&header[HEADER_CHECKSUM_OFFSET], text, HEADER_CHECKSUM_SIZE);
  return header;
}

std::optional<long> parseSlotNumber(const std::uint8_t* text, std::size_t size) {
  std::size_t i = 0;
  while (i < size && isBlank(text[i])) ++i;
  bool negative = false;
  if (i < size && (text[i] == '-' || text[i] == '+')) {
    negative = text[i] == '-';
    ++i;
  }
  const std::size_t firstDigit = i;
  long value = 0;
  // A slot has at most 8 bytes, so the value cannot overflow a long.
  while (i < size && isDigit(text[i])) {
    value = value * 10 + (text[i] - '0');
    ++i;
  }
  if (i == firstDigit) return std::nullopt;
  for (; i < size; ++i) {
    if (text[i] != 0) return std::nullopt;
  }
  return negative ? -value : value;
}

std::optional<HeaderFields> parseRequestHeader(const std::uint8_t* header) {
  const auto version = parseSlotNumber(header + HEADER_VERSION_OFFSET, HEADER_VERSION_SIZE);
  const auto iface = parseSlotNumber(header + HEADER_INTERFACE_OFFSET, HEADER_INTERFACE_SIZE);
  const auto datasize = parseSlotNumber(header + HEADER_DATASIZE_OFFSET, HEADER_DATASIZE_SIZE);
  const auto checksum = parseSlotNumber(header + HEADER_CHECKSUM_OFFSET, HEADER_CHECKSUM_SIZE);
  if (!version || !iface || !datasize || !checksum) return std::nullopt;
  HeaderFields fields;
  fields.version = *version;
  fields.interfaceNumber = *iface;
  fields.datasize = *datasize;
  fields.checksum = *checksum;
  return fields;
}

Bytes buildCommandBody(int command, const std::uint8_t* payload, std::size_t length) {
  if (command < 0) throw std::length_error("Negative command code");
  Bytes body;
  body.reserve(BODY_PREFIX_SIZE + length);
  appendDecimal(body, "%04ld", 5, 4, "Body marker does not fit");
  appendDecimal(body, "%04ld", command, 4, "Command code has more than four digits");
  if (length > 0) body.insert(body.end(), payload, payload + length);
  return body;
}

Bytes buildNamedPayload(const std::string& name, const std::uint8_t* data,
                        std::size_t length) {
  Bytes payload;
  payload.reserve(4 + name.size() + length);
  appendDecimal(payload, "%04ld", static_cast<long>(name.size()), 4,
                "Name too long for its four-digit length field");
  payload.insert(payload.end(), name.begin(), name.end());
  if (length > 0) payload.insert(payload.end(), data, data + length);
  return payload;
}

std::string buildPassphrasePayload(const std::string& oldPassphrase,
                                   const std::string& newPassphrase) {
  Bytes payload;
  appendDecimal(payload, "%2ld", static_cast<long>(oldPassphrase.size()), 2,
                "Passphrase too long: at most 99 characters");
  payload.insert(payload.end(), oldPassphrase.begin(), oldPassphrase.end());
  appendDecimal(payload, "%2ld", static_cast<long>(newPassphrase.size()), 2,
                "Passphrase too long: at most 99 characters");
  payload.insert(payload.end(), newPassphrase.begin(), newPassphrase.end());
  return std::string(payload.begin(), payload.end());
}

ReplyCode parseReplyCode(const std::uint8_t* plain, std::size_t size) {
  ReplyCode result;
  if (size < BODY_PREFIX_SIZE) {
    result.status = ReplyStatus::TooShort;
    return result;
  }
  const auto code = parseSlotNumber(plain + 4, 4);
  if (!code) {
    result.status = ReplyStatus::BadCode;
    return result;
  }
  result.status = ReplyStatus::Ok;
  result.code = *code;
  return result;
}

std::optional<std::string> parseConfigBytes(const std::uint8_t* plain, std::size_t size) {
  constexpr std::size_t nameLengthOffset = BODY_PREFIX_SIZE;
  constexpr std::size_t nameOffset = nameLengthOffset + 4;
  if (size < nameOffset) return std::nullopt;

  // Like "%4d": blanks, an optional sign and the digits that follow, within
  // the four bytes; no number there counts as a name length of 0.
  const std::uint8_t* slot = plain + nameLengthOffset;
  std::size_t i = 0;
  while (i < 4 && isBlank(slot[i])) ++i;
  bool negative = false;
  if (i < 4 && (slot[i] == '-' || slot[i] == '+')) {
    negative = slot[i] == '-';
    ++i;
  }
  long nameLength = 0;
  while (i < 4 && isDigit(slot[i])) {
    nameLength = nameLength * 10 + (slot[i] - '0');
    ++i;
  }
  if (negative) nameLength = -nameLength;
  if (nameLength < 0 || static_cast<std::size_t>(nameLength) > size - nameOffset) {
    return std::nullopt;
  }
  const std::uint8_t* content = plain + nameOffset + static_cast<std::size_t>(nameLength);
  return std::string(content, plain + size);
}

std::optional<std::string> parseConfigContent(const std::uint8_t* plain, std::size_t size) {
  std::optional<std::string> content = parseConfigBytes(plain, size);
  if (content) content->resize(std::strlen(content->c_str()));
  return content;
}

}  // namespace gui
