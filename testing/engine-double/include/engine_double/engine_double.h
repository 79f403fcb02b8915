// A stand-in for the mail engine's command port, for tests of the
// configuration program's command channel.
//
// It listens on 127.0.0.1 on a port of its own choosing, checks every
// request it receives against the wire format (header slot by slot, the
// protected body opened with the shared channel key, the plain body's
// framing), records what it received, and answers as the engine does. Faults
// can be scripted for the next reply. Everything that is not as the wire
// format demands, and any request that arrives while another exchange is
// still open, is recorded in errors(): a test asserts that list is empty.
//
// It is written from the wire format alone and shares no code with the
// channel, so that a test over loopback checks both ends against the format.
#ifndef ENGINE_DOUBLE_ENGINE_DOUBLE_H
#define ENGINE_DOUBLE_ENGINE_DOUBLE_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace engine_double {

using Bytes = std::vector<std::uint8_t>;

// Opens a request's protected body and seals a reply's plain body under the
// shared key (Base64 text) and its 16-character key identifier.
class PacketCodec {
 public:
  struct Opened {
    std::optional<Bytes> plain;  // set when the packet was opened
    std::string error;           // why not, otherwise
    Bytes contextId;             // the inner header's 16 bytes, once opened
    std::uint32_t contextTag = 0;  // the inner header's tag (the sender's clock)
  };
  virtual ~PacketCodec() = default;
  virtual Opened open(const std::string& keyBase64, const std::string& keyId,
                      const Bytes& packet) const = 0;
  virtual std::optional<Bytes> seal(const std::string& keyBase64, const std::string& keyId,
                                    const Bytes& plain) const = 0;
};

// The engine's codec: a first packet with one shared-key layer (Twofish,
// CBC with HMAC over SHA-256), written from the wire format over Crypto++
// directly; it shares no code with the project's packet protection.
const PacketCodec& firstPacketCodec();

// The codec's sealing with the inner header's context id (16 bytes) and
// context tag given, for tests of what a strict engine refuses; nullopt
// for a key shorter than 32 bytes or an id of another length.
std::optional<Bytes> sealFirstPacket(const std::string& keyBase64, const std::string& keyId,
                                     const Bytes& plain, const Bytes& contextId,
                                     std::uint32_t contextTag);

// One request as the double understood it.
struct Request {
  int command = 0;
  std::string payload;  // the plain body after its 8-byte prefix
  std::string name;     // named commands: the name
  std::string data;     // CMD_PUT_CONFIG: the text
  std::string oldPassphrase;  // CMD_CHANGE_PASSPHRASE
  std::string newPassphrase;
  long datasize = 0;    // the header's datasize
  long checksum = 0;    // the header's checksum
};

// Faults for the next reply only.
enum class Fault {
  CloseMidHeader, // send 30 bytes of the header, then close
  CloseMidReply,  // send the header and half of the body, then close
  WrongMac,       // protect the reply under another key with the same key id
  WrongChecksum,  // header checksum one more than the plain reply's
  Silent,         // send nothing and keep the connection open
};

class EngineDouble {
 public:
  // Starts listening and serving at once, on a port of its own choosing or
  // on the given one (an engine started again where an earlier one was).
  EngineDouble(std::string keyBase64, std::string keyId);
  EngineDouble(std::string keyBase64, std::string keyId, const PacketCodec& codec);
  EngineDouble(std::string keyBase64, std::string keyId, std::uint16_t port);
  ~EngineDouble();

  EngineDouble(const EngineDouble&) = delete;
  EngineDouble& operator=(const EngineDouble&) = delete;

  std::uint16_t port() const;

  // Answer to CMD_HELLO (257 at start).
  void setHelloReply(int code);
  // Texts served by CMD_GET_CONFIG and replaced by CMD_PUT_CONFIG, by name.
  void setConfig(const std::string& name, const std::string& text);
  std::optional<std::string> config(const std::string& name) const;
  // The account list served by CMD_ACCOUNT_STATUS: (state code, address)
  // pairs, sent as "code:address" items separated by commas with every "."
  // of an address written as "$".
  void setAccounts(const std::vector<std::pair<std::string, std::string>>& accounts);
  // The account-list reply text as it is, for malformed lists.
  void setAccountListText(const std::string& text);
  // CMD_CHANGE_PASSPHRASE answers 257 and takes the new passphrase when the
  // old one matches, else 260.
  void setPassphrase(const std::string& passphrase);
  std::string passphrase() const;

  // From the first request whose header announces at least datasize bytes
  // of body, the double refuses every connection: as an engine does that
  // went away while a client sent it, or that takes no more. That request
  // is still read and recorded; connections it took but had not read a
  // request from yet are dropped unread. The connections taken from now on get a
  // small receive buffer, so that a client sending such a request is still
  // sending when the double reads its header: the client's next connection
  // is refused for sure. With thatOneToo, that request is not read beyond
  // its header either, nor recorded, nor taken: its connection is closed
  // while the client still sends a large one (a configuration text), as an
  // engine that went away while it read it, and the client's sending fails.
  void refuseConnectionsFrom(long datasize, bool thatOneToo = false);
  // The first request whose header announces at least datasize bytes of
  // body is not read beyond its header, nor recorded, and its connection is
  // kept open until the client closes it: a client sending a large request
  // (a configuration text) waits, as with an engine that hangs. Every other
  // connection is served. The small receive buffer is as above.
  void stallRequestFrom(long datasize);
  // Takes connections again as at start, on the same port.
  void takeConnections();
  // Whether the request of refuseConnectionsFrom has come.
  bool refusingConnections() const;

  void failNextReply(Fault fault);
  // Every reply to command gets fault until cleared (nullopt); ahead of the
  // faults queued for the next reply. Silent makes a slow engine that never
  // answers that command while it serves every other.
  void failRepliesTo(int command, std::optional<Fault> fault);
  // The four characters of the next reply's code slot (bytes 4 to 7).
  void scriptNextReplyCode(const std::string& fourCharacters);
  // Every reply waits this long before it is sent.
  void setReplyDelay(std::chrono::milliseconds delay);

  // Whether a request that cannot be opened with the double's key gets a
  // reply sealed under that key (as an engine that now uses another key
  // answers) instead of a dropped connection (off at start). Either way the
  // request is recorded as an error.
  void answerUnreadableRequests(bool answer);

  // Whether the first request must be HELLO after exactly one connection
  // that carried nothing, as the program's handshake makes them (on at
  // start). Tests that write requests by hand switch it off.
  void requireHandshake(bool required);

  std::vector<Request> requests() const;
  std::vector<std::string> errors() const;
  // Connections accepted so far, empty ones included.
  int connectionsAccepted() const;
  // Waits until at least count requests were recorded; false on time-out.
  bool waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const;
  // Waits until every accepted connection has been closed by its client.
  bool waitForIdle(std::chrono::milliseconds timeout) const;

 private:
  struct State;
  EngineDouble(std::string keyBase64, std::string keyId, const PacketCodec& codec,
               std::uint16_t port);

  std::unique_ptr<State> m_state;
};

}  // namespace engine_double

#endif  // ENGINE_DOUBLE_ENGINE_DOUBLE_H
