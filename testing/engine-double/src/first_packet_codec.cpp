// The engine's side of the channel protection, written from the wire format
// of the first packet over Crypto++ alone: it shares no code with the packet
// protection it checks, so a misreading of the format cannot hide by being
// made the same way on both ends.
//
// Layout of a first packet under a shared key (all multi-byte header words
// little-endian, block type words and block fields big-endian):
//   0  u32 total length, u32 sequence word (0), u16 version 0x0102,
//      u16 checksum (sum of bytes 0 to 9, modulo 65536)
//  12  shared-key block: 00 04, algorithm, suite, key id length L, key id
//  20+L random padding to a multiple of 4 (the clear part ends before it)
//   S  inner header: 00 02, 16-byte context id, u32 context tag;
//      random padding to the block size
//      u32 payload length, payload, random padding to the block size
//  end 32-byte HMAC-SHA-256 (no padding: 32 is a multiple of 16)
// Twofish in CBC mode with a zero IV runs over the clear part padded with
// zeros (its cipher text is dropped, only the chain is kept), then over the
// range from S to the MAC; the HMAC covers the clear part unpadded and the
// range's plain text. The Twofish key is the first 32 bytes of the shared
// key, the HMAC key all of it. The HMAC is the channel's own form: RFC 2104
// over SHA-256, but with a 256-byte key block instead of SHA-256's 64 (a
// standard HMAC-SHA-256 does not verify), so it is built here from SHA-256.
#include <engine_double/engine_double.h>

#include <cryptopp/base64.h>
#include <cryptopp/filters.h>
#include <cryptopp/modes.h>
#include <cryptopp/osrng.h>
#include <cryptopp/sha.h>
#include <cryptopp/twofish.h>

#include <algorithm>
#include <ctime>
#include <memory>

namespace engine_double {

namespace {

constexpr std::size_t kHeaderSize = 12;
constexpr std::size_t kBlock = 16;
constexpr std::size_t kMacSize = 32;
constexpr std::size_t kInnerHeaderSize = 22;
constexpr std::size_t kCipherKeySize = 32;
constexpr std::uint16_t kVersion = 0x0102;
constexpr std::uint16_t kTwofish = 4;
constexpr std::uint16_t kCbcHmacSuite = 0x0101;

std::size_t paddingFor(std::size_t n, std::size_t block) {
  return n % block == 0 ? 0 : block - n % block;
}

std::uint32_t readLe32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
std::uint16_t readLe16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}
std::uint16_t readBe16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}
void putLe32(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void putBe16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
std::uint16_t headerChecksum(const std::uint8_t* p) {
  unsigned sum = 0;
  for (std::size_t i = 0; i < 10; ++i) sum += p[i];
  return static_cast<std::uint16_t>(sum);
}

Bytes decodeKey(const std::string& keyBase64) {
  std::string decoded;
  CryptoPP::StringSource source(keyBase64, true,
                                new CryptoPP::Base64Decoder(new CryptoPP::StringSink(decoded)));
  return Bytes(decoded.begin(), decoded.end());
}

// What the engine keeps of a channel key between packets, as an engine
// would: the key decoded, Twofish keyed both ways, and the HMAC's two hash
// states after their padded key blocks. One per thread, for the last key
// text it was asked for.
struct KeyedChannel {
  std::string keyBase64;
  Bytes key;
  CryptoPP::CBC_Mode<CryptoPP::Twofish>::Encryption encryption;
  CryptoPP::CBC_Mode<CryptoPP::Twofish>::Decryption decryption;
  CryptoPP::SHA256 innerKeyed, outerKeyed;
};

constexpr std::size_t kPadLength = 256;

// The keyed channel for keyBase64, or null when the key is shorter than the
// cipher's 32 bytes.
KeyedChannel* keyedChannel(const std::string& keyBase64) {
  static thread_local std::unique_ptr<KeyedChannel> last;
  if (last && last->keyBase64 == keyBase64) return last.get();
  last.reset();
  Bytes key = decodeKey(keyBase64);
  if (key.size() < kCipherKeySize) return nullptr;
  auto keyed = std::make_unique<KeyedChannel>();
  keyed->keyBase64 = keyBase64;
  const Bytes zeroIv(kBlock, 0);
  keyed->encryption.SetKeyWithIV(key.data(), kCipherKeySize, zeroIv.data());
  keyed->decryption.SetKeyWithIV(key.data(), kCipherKeySize, zeroIv.data());
  // The channel's own HMAC form: RFC 2104 over SHA-256 with a 256-byte key
  // block.
  Bytes block(kPadLength, 0);
  if (key.size() > kPadLength) {
    CryptoPP::SHA256().CalculateDigest(block.data(), key.data(), key.size());
  } else {
    std::copy(key.begin(), key.end(), block.begin());
  }
  Bytes innerPad(kPadLength), outerPad(kPadLength);
  for (std::size_t i = 0; i < kPadLength; ++i) {
    innerPad[i] = block[i] ^ 0x36;
    outerPad[i] = block[i] ^ 0x5c;
  }
  keyed->innerKeyed.Update(innerPad.data(), innerPad.size());
  keyed->outerKeyed.Update(outerPad.data(), outerPad.size());
  keyed->key = std::move(key);
  last = std::move(keyed);
  return last.get();
}

void appendRandom(Bytes& out, std::size_t n) {
  static thread_local CryptoPP::AutoSeededRandomPool rng;
  const std::size_t at = out.size();
  out.resize(at + n);
  if (n > 0) rng.GenerateBlock(out.data() + at, n);
}

// HMAC over SHA-256 with the channel's 256-byte key block, from the keyed
// hash states.
class ChannelHmac {
 public:
  explicit ChannelHmac(const KeyedChannel& keyed) : m_inner(keyed.innerKeyed), m_outer(keyed.outerKeyed) {}
  void Update(const std::uint8_t* data, std::size_t length) { m_inner.Update(data, length); }
  void Final(std::uint8_t* mac) {
    std::uint8_t innerDigest[CryptoPP::SHA256::DIGESTSIZE];
    m_inner.Final(innerDigest);
    m_outer.Update(innerDigest, sizeof innerDigest);
    m_outer.Final(mac);
  }

 private:
  CryptoPP::SHA256 m_inner;
  CryptoPP::SHA256 m_outer;
};

// The CBC chaining value after the clear part: its last cipher-text block
// when it is enciphered, padded with zeros, from a zero IV.
Bytes chainAfter(KeyedChannel& keyed, const std::uint8_t* clear, std::size_t length) {
  Bytes padded(clear, clear + length);
  padded.resize(length + paddingFor(length, kBlock), 0);
  const Bytes zeroIv(kBlock, 0);
  keyed.encryption.Resynchronize(zeroIv.data());
  Bytes cipherText(padded.size());
  keyed.encryption.ProcessData(cipherText.data(), padded.data(), padded.size());
  return Bytes(cipherText.end() - kBlock, cipherText.end());
}

class FirstPacketCodec : public PacketCodec {
 public:
  Opened open(const std::string& keyBase64, const std::string& keyId,
              const Bytes& packet) const override {
    Opened result;
    auto fail = [&result](const std::string& why) {
      result.error = why;
      return result;
    };
    const std::uint8_t* p = packet.data();
    if (packet.size() < kHeaderSize + 8) return fail("first packet shorter than its header");
    const std::uint32_t total = readLe32(p);
    if (total != packet.size()) {
      return fail("first packet length " + std::to_string(total) + " is not the body's " +
                  std::to_string(packet.size()));
    }
    if (readLe32(p + 4) != 0) return fail("first packet sequence word is not 0");
    if (readLe16(p + 8) != kVersion) return fail("first packet version is not 0x0102");
    if (readLe16(p + 10) != headerChecksum(p)) return fail("first packet header checksum is wrong");

    // The shared-key block.
    if (readBe16(p + 12) != 0x0004) return fail("first block is not a lone shared-key block");
    if (readBe16(p + 14) != kTwofish || readBe16(p + 16) != kCbcHmacSuite) {
      return fail("shared-key block does not name Twofish with CBC and HMAC");
    }
    const std::size_t idLength = readBe16(p + 18);
    const std::size_t clearEnd = 20 + idLength;
    if (clearEnd > packet.size()) return fail("key id runs past the packet");
    const std::string received(p + 20, p + clearEnd);
    if (received != keyId) return fail("key id \"" + received + "\" is not the channel's");
    const std::size_t innerStart = clearEnd + paddingFor(clearEnd, 4);

    // The protected range: from the inner header to the MAC.
    if (packet.size() < innerStart + kMacSize) return fail("first packet has no room for its MAC");
    const std::size_t rangeLength = packet.size() - kMacSize - innerStart;
    if (rangeLength == 0 || rangeLength % kBlock != 0) {
      return fail("protected range is not a whole number of blocks");
    }
    KeyedChannel* keyed = keyedChannel(keyBase64);
    if (keyed == nullptr) return fail("channel key shorter than 32 bytes");

    Bytes plain(rangeLength);
    const Bytes chain = chainAfter(*keyed, p, clearEnd);
    keyed->decryption.Resynchronize(chain.data());
    keyed->decryption.ProcessData(plain.data(), p + innerStart, rangeLength);
    ChannelHmac hmac(*keyed);
    hmac.Update(p, clearEnd);
    hmac.Update(plain.data(), plain.size());
    std::uint8_t mac[kMacSize];
    hmac.Final(mac);
    if (!std::equal(mac, mac + kMacSize, p + innerStart + rangeLength)) return fail("MAC mismatch");

    // The inner header and the payload.
    if (plain[0] != 0x00 || plain[1] != 0x02) return fail("inner header is not type 2 without signers");
    result.contextId.assign(plain.begin() + 2, plain.begin() + 18);
    result.contextTag = readLe32(plain.data() + 18);
    const std::size_t lengthAt = kInnerHeaderSize + paddingFor(kInnerHeaderSize, kBlock);
    const std::size_t payloadLength = readLe32(plain.data() + lengthAt);
    if (lengthAt + 4 + payloadLength + paddingFor(payloadLength + 4, kBlock) != rangeLength) {
      return fail("payload length " + std::to_string(payloadLength) +
                  " does not fill the protected range");
    }
    const auto payload = plain.begin() + static_cast<std::ptrdiff_t>(lengthAt + 4);
    result.plain = Bytes(payload, payload + static_cast<std::ptrdiff_t>(payloadLength));
    return result;
  }

  std::optional<Bytes> seal(const std::string& keyBase64, const std::string& keyId,
                            const Bytes& plain) const override {
    Bytes contextId;
    do {
      contextId.clear();
      appendRandom(contextId, 16);
    } while (std::all_of(contextId.begin(), contextId.end(), [](std::uint8_t b) { return b == 0; }));
    return sealFirstPacket(keyBase64, keyId, plain, contextId,
                           static_cast<std::uint32_t>(std::time(nullptr)));
  }
};

}  // namespace

std::optional<Bytes> sealFirstPacket(const std::string& keyBase64, const std::string& keyId,
                                   const Bytes& plain, const Bytes& contextId,
                                   std::uint32_t contextTag) {
  KeyedChannel* keyed = keyedChannel(keyBase64);
  if (keyed == nullptr || keyId.size() > 0xFFFF || contextId.size() != 16) {
    return std::nullopt;
  }

  Bytes packet(kHeaderSize, 0);
  putBe16(packet, 0x0004);
  putBe16(packet, kTwofish);
  putBe16(packet, kCbcHmacSuite);
  putBe16(packet, static_cast<std::uint16_t>(keyId.size()));
  packet.insert(packet.end(), keyId.begin(), keyId.end());
  const std::size_t clearEnd = packet.size();
  appendRandom(packet, paddingFor(clearEnd, 4));
  const std::size_t innerStart = packet.size();

  Bytes range = {0x00, 0x02};
  range.insert(range.end(), contextId.begin(), contextId.end());
  putLe32(range, contextTag);
  appendRandom(range, paddingFor(kInnerHeaderSize, kBlock));
  putLe32(range, static_cast<std::uint32_t>(plain.size()));
  range.insert(range.end(), plain.begin(), plain.end());
  appendRandom(range, paddingFor(plain.size() + 4, kBlock));

  const std::uint32_t total = static_cast<std::uint32_t>(innerStart + range.size() + kMacSize);
  for (int i = 0; i < 4; ++i) packet[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(total >> (8 * i));
  packet[8] = static_cast<std::uint8_t>(kVersion & 0xFF);
  packet[9] = static_cast<std::uint8_t>(kVersion >> 8);
  const std::uint16_t checksum = headerChecksum(packet.data());
  packet[10] = static_cast<std::uint8_t>(checksum & 0xFF);
  packet[11] = static_cast<std::uint8_t>(checksum >> 8);

  ChannelHmac hmac(*keyed);
  hmac.Update(packet.data(), clearEnd);
  hmac.Update(range.data(), range.size());
  std::uint8_t mac[kMacSize];
  hmac.Final(mac);
  const Bytes chain = chainAfter(*keyed, packet.data(), clearEnd);
  keyed->encryption.Resynchronize(chain.data());
  Bytes cipherText(range.size());
  keyed->encryption.ProcessData(cipherText.data(), range.data(), range.size());
  packet.insert(packet.end(), cipherText.begin(), cipherText.end());
  packet.insert(packet.end(), mac, mac + kMacSize);
  return packet;
}

const PacketCodec& firstPacketCodec() {
  static const FirstPacketCodec codec;
  return codec;
}

}  // namespace engine_double
