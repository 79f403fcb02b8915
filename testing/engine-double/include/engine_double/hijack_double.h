// A stand-in for the mail engine's hijack port, for tests of the redirector.
//
// It listens on 127.0.0.1 (on a port of its own choosing unless told one)
// and serves one connection at a time, as the engine does: it reads the 64-byte request
// header and the 174-byte connection record, checks both slot by slot against
// the wire format (interface 5, datasize 174, the record's checksum, the
// expected redirector key, zero padding everywhere), records the connection
// it was asked about, answers with the scripted text and closes. Whatever is
// not as the format demands is recorded in errors(): a test asserts that list
// is empty.
//
// Written from the wire format alone; it shares no code with the redirector.
#ifndef ENGINE_DOUBLE_HIJACK_DOUBLE_H
#define ENGINE_DOUBLE_HIJACK_DOUBLE_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace engine_double {

// One hijack request as the double read it.
struct HijackRequest {
  std::string keyId;
  std::string serverAddress;  // dotted quad the client wanted to reach
  int serverPort = 0;
  std::string clientAddress;
  int clientPort = 0;
  long checksum = 0;          // as the header carried it
};

class HijackDouble {
 public:
  // Starts listening and serving at once. `expectedKey` is the key_id every
  // request must carry; `port` is where it listens (0: a port of its own
  // choosing). Throws std::runtime_error when it cannot listen there.
  explicit HijackDouble(std::string expectedKey, std::uint16_t port = 0);
  ~HijackDouble();

  HijackDouble(const HijackDouble&) = delete;
  HijackDouble& operator=(const HijackDouble&) = delete;

  std::uint16_t port() const;

  // The text sent for every request without a scripted answer ("0" at
  // start). An empty text closes the connection without a byte.
  void setDefaultReply(const std::string& text);
  // Answers for the next requests, in order.
  void scriptReply(const std::string& text);
  // The next request gets no answer: the connection stays open until the
  // client closes it.
  void scriptSilence();
  // Every answer waits this long first.
  void setReplyDelay(std::chrono::milliseconds delay);

  std::vector<HijackRequest> requests() const;
  std::vector<std::string> errors() const;
  int connectionsAccepted() const;
  bool waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const;

 private:
  struct State;
  std::unique_ptr<State> m_state;
};

}  // namespace engine_double

#endif  // ENGINE_DOUBLE_HIJACK_DOUBLE_H
