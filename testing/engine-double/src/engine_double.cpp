// The engine double's server: one thread with a poll loop over the listening
// socket and every open connection.
//
// Requests are served one at a time. In each round the connections that the
// client has closed are dropped before any new request is looked at: a
// client closes its previous exchange before it opens the next, so a request
// that arrives while another connection still carries an unfinished exchange
// is a real overlap, and is recorded as an error.
#include <engine_double/engine_double.h>

#include "socket_io.h"

#include <fcntl.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace engine_double {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kHeaderSize = 64;
constexpr long kMaxDatasize = 9999999;
constexpr auto kRequestReadTimeout = std::chrono::seconds(5);
// How far a request's context tag may stray from the double's clock.
constexpr long long kMaxTagSkewSeconds = 300;

// The wire checksum, written here from the format: signed bytes, remainder
// by 32768 after every addition, sign kept. A byte moves the sum by at most
// 128, so the remainder only ever takes 32768 off or adds it.
long wireChecksum(const Bytes& bytes) {
  long sum = 0;
  for (std::uint8_t b : bytes) {
    sum += static_cast<std::int8_t>(b);
    if (sum >= 32768) {
      sum -= 32768;
    } else if (sum <= -32768) {
      sum += 32768;
    }
  }
  return sum;
}

std::string printed(const char* format, long value) {
  char text[32];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

bool allZero(const std::uint8_t* p, std::size_t n) {
  return std::all_of(p, p + n, [](std::uint8_t b) { return b == 0; });
}

bool allDigits(const std::string& s) {
  return !s.empty() &&
         std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The text of a slot up to its first zero byte; the bytes after that zero
// must all be zero.
bool slotText(const std::uint8_t* slot, std::size_t size, std::string& text) {
  std::size_t n = 0;
  while (n < size && slot[n] != 0) ++n;
  text.assign(reinterpret_cast<const char*>(slot), n);
  return n < size && allZero(slot + n, size - n);
}

// A different key of the same length: the first Base64 character changed.
std::string otherKey(const std::string& keyBase64) {
  std::string other = keyBase64;
  if (!other.empty()) other[0] = other[0] == 'A' ? 'B' : 'A';
  return other;
}

struct Connection {
  int fd = -1;
  bool requestSeen = false;  // an exchange is open on it until the client closes
  bool closeNow = false;     // the double drops it after serving
  bool stalled = false;      // its request is never read beyond the header
};

}  // namespace

struct EngineDouble::State {
  std::string keyBase64;
  std::string keyId;
  const PacketCodec* codec = nullptr;

  std::atomic<int> listenFd{-1};  // -1 while connections are refused
  int wakePipe[2] = {-1, -1};
  std::uint16_t port = 0;
  std::thread thread;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  int helloReply = 257;
  std::map<std::string, std::string> configs;
  std::string accountListText;
  std::string passphrase;
  std::vector<Fault> faults;
  std::map<int, Fault> commandFaults;
  std::optional<std::string> nextReplyCode;
  std::chrono::milliseconds replyDelay{0};
  std::vector<Request> requests;
  std::vector<std::string> errors;
  int accepted = 0;
  std::size_t openConnections = 0;
  bool requireHandshake = true;
  bool answerUnreadable = false;
  int emptyClosed = 0;          // connections closed before any request
  bool firstRequestSeen = false;
  // Connections refused from the first request announcing this many bytes.
  std::optional<long> refuseFrom;
  bool refuseThatOneToo = false;  // the request that begins it is cut
  bool refusing = false;
  // The first request announcing this many bytes is stalled.
  std::optional<long> stallFrom;

  std::vector<Connection> connections;  // owned by the server thread

  void error(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex);
    errors.push_back(text);
    changed.notify_all();
  }

  void run();
  void serve(Connection& connection);
  bool checkHeader(const std::uint8_t* header, long& datasize, long& checksum);
  bool parseBody(const Bytes& plain, Request& request);
  void reply(Connection& connection, int command, int code, const std::string& data);
  void closeConnection(std::size_t index);
  void checkHandshakeOrder(int command);
  void keepListenerAsAsked();
  bool isRefusing();
  void dropUnread();
  // Wakes the server thread: 'x' ends it, any other byte makes it look at
  // what it was asked again.
  void wake(char what) {
    if (::write(wakePipe[1], &what, 1) != 1) {
      // The pipe cannot be full; nothing else to do.
    }
  }
};

// The port takes connections unless asked to refuse them.
void EngineDouble::State::keepListenerAsAsked() {
  bool listen = false;
  {
    std::lock_guard<std::mutex> lock(mutex);
    listen = !refusing;
  }
  if (listen && listenFd < 0) {
    listenFd = openListener(port);
    if (listenFd < 0) error("cannot listen on port " + std::to_string(port) + " again");
  } else if (!listen && listenFd >= 0) {
    ::close(listenFd.exchange(-1));
  }
}

// The engine greets a program only after one connection that carried
// nothing (the program's check that the engine is there), and expects HELLO
// as the first request.
void EngineDouble::State::checkHandshakeOrder(int command) {
  int before = 0;
  int empty = 0;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (firstRequestSeen || !requireHandshake) {
      firstRequestSeen = true;
      return;
    }
    firstRequestSeen = true;
    before = accepted - 1;
    empty = emptyClosed;
  }
  if (command != 15) error("handshake order: the first request is command " + std::to_string(command) + ", not HELLO");
  if (before != 1 || empty != 1) {
    error("handshake order: HELLO came after " + std::to_string(before) + " connections, " +
          std::to_string(empty) + " of them empty, not after exactly one empty connection");
  }
}

void EngineDouble::State::closeConnection(std::size_t index) {
  const bool empty = !connections[index].requestSeen;
  ::close(connections[index].fd);
  connections.erase(connections.begin() + static_cast<std::ptrdiff_t>(index));
  std::lock_guard<std::mutex> lock(mutex);
  if (empty) ++emptyClosed;
  openConnections = connections.size();
  changed.notify_all();
}

bool EngineDouble::State::isRefusing() {
  std::lock_guard<std::mutex> lock(mutex);
  return refusing;
}

// The engine went away: the connections it took but has not read a request
// from yet go unread, as the ones still to come.
void EngineDouble::State::dropUnread() {
  for (std::size_t j = connections.size(); j-- > 0;)
    if (!connections[j].requestSeen) closeConnection(j);
}

void EngineDouble::State::run() {
  for (;;) {
    keepListenerAsAsked();
    std::vector<pollfd> fds;
    fds.push_back({wakePipe[0], POLLIN, 0});
    fds.push_back({listenFd, POLLIN, 0});  // ignored by poll while -1
    // A stalled connection is watched for its end only: what the client
    // still sends on it stays unread.
    for (const Connection& c : connections)
      fds.push_back({c.fd, static_cast<short>(c.stalled ? 0 : POLLIN), 0});
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      error("poll failed");
      return;
    }
    if (fds[0].revents != 0) {
      char what = 'x';
      if (::read(wakePipe[0], &what, 1) != 1 || what == 'x') return;
      keepListenerAsAsked();
      continue;
    }

    // Closed connections first (see the file comment).
    std::vector<bool> hasData(connections.size(), false);
    for (std::size_t i = 0; i < connections.size(); ++i) {
      if (fds[i + 2].revents == 0 || connections[i].stalled) continue;
      std::uint8_t byte;
      const ssize_t n = ::recv(connections[i].fd, &byte, 1, MSG_PEEK);
      hasData[i] = n > 0;
    }
    for (std::size_t i = connections.size(); i-- > 0;) {
      if (fds[i + 2].revents != 0 && !hasData[i]) {
        closeConnection(i);
        hasData.erase(hasData.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }

    if (fds[1].revents != 0) {
      const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd >= 0) {
        connections.push_back({fd, false});
        hasData.push_back(false);
        std::lock_guard<std::mutex> lock(mutex);
        ++accepted;
        openConnections = connections.size();
        changed.notify_all();
      }
    }

    for (std::size_t i = 0; i < connections.size(); ++i) {
      if (!hasData[i]) continue;
      if (connections[i].requestSeen) {
        error("a second request on one connection");
        closeConnection(i);
        break;  // indices moved; poll again
      }
      for (std::size_t j = 0; j < connections.size(); ++j) {
        // A stalled request was given up by its client: no exchange is
        // open on it any more.
        if (j != i && connections[j].requestSeen && !connections[j].stalled) {
          error("overlapping exchanges: a request arrived while another exchange was open");
        }
      }
      connections[i].requestSeen = true;
      const bool refusingBefore = isRefusing();
      serve(connections[i]);
      const bool refusalBegan = !refusingBefore && isRefusing();
      const bool closed = connections[i].closeNow;
      if (closed) closeConnection(i);
      if (refusalBegan) dropUnread();
      if (closed || refusalBegan) break;  // indices moved; poll again
    }
  }
}

bool EngineDouble::State::checkHeader(const std::uint8_t* header, long& datasize,
                                      long& checksum) {
  bool ok = true;
  std::string text;
  if (!slotText(header + 0, 4, text) || text != "1") {
    error("header version slot is not \"1\"");
    ok = false;
  }
  if (!slotText(header + 4, 4, text) || text != "3") {
    error("header interface slot is not \"3\"");
    ok = false;
  }
  // "%04d": at least four digits, and no leading zero beyond those four.
  if (!slotText(header + 8, 8, text) || !allDigits(text) ||
      text != printed("%04ld", std::stol(text))) {
    error("header datasize slot is not \"%04d\" text ended by zeros");
    ok = false;
    datasize = -1;
  } else {
    datasize = std::stol(text);
  }
  const std::string checksumText(reinterpret_cast<const char*>(header + 16), 8);
  const bool negative = checksumText[0] == '-';
  if (!(negative ? allDigits(checksumText.substr(1)) : allDigits(checksumText))) {
    error("header checksum slot is not eight characters of \"%08d\"");
    ok = false;
  } else {
    checksum = std::stol(checksumText);
  }
  if (!allZero(header + 24, 33)) {
    error("header key_id slot is not empty");
    ok = false;
  }
  if (!allZero(header + 57, 7)) {
    error("header bytes 57 to 63 are not zero");
    ok = false;
  }
  return ok;
}

bool EngineDouble::State::parseBody(const Bytes& plain, Request& request) {
  const std::string body(plain.begin(), plain.end());
  if (body.size() < 8) {
    error("plain body shorter than 8 bytes");
    return false;
  }
  if (body.compare(0, 4, "0005") != 0) {
    error("plain body does not start with \"0005\"");
    return false;
  }
  const std::string code = body.substr(4, 4);
  if (!allDigits(code)) {
    error("command code is not four digits");
    return false;
  }
  request.command = std::stoi(code);
  request.payload = body.substr(8);
  const std::string& payload = request.payload;

  switch (request.command) {
    case 3: case 4: case 7: case 8: case 9: case 11: case 12: case 13: case 14: case 20: {
      if (payload.size() < 4 || !allDigits(payload.substr(0, 4))) {
        error("named command without a four-digit name length");
        return false;
      }
      const std::size_t nameLength = static_cast<std::size_t>(std::stoul(payload.substr(0, 4)));
      if (nameLength > payload.size() - 4) {
        error("name length longer than the payload");
        return false;
      }
      request.name = payload.substr(4, nameLength);
      request.data = payload.substr(4 + nameLength);
      if (request.command != 4 && !request.data.empty()) {
        error("command " + code + " carries data after its name");
      }
      if (request.command == 14 && !request.name.empty()) {
        error("account status request with a name");
      }
      return true;
    }
    case 15: case 16: case 17: case 19:
      if (!payload.empty()) error("command " + code + " carries a payload");
      return true;
    case 18: {
      // "%2d" length, old passphrase, "%2d" length, new passphrase.
      auto field = [&](std::size_t& at, std::string& out) {
        if (payload.size() < at + 2) return false;
        const std::string lengthText = payload.substr(at, 2);
        const std::string digits = lengthText[0] == ' ' ? lengthText.substr(1) : lengthText;
        if (!allDigits(digits)) return false;
        const std::size_t n = static_cast<std::size_t>(std::stoul(digits));
        if (lengthText != printed("%2ld", static_cast<long>(n))) return false;
        if (payload.size() < at + 2 + n) return false;
        out = payload.substr(at + 2, n);
        at += 2 + n;
        return true;
      };
      std::size_t at = 0;
      if (!field(at, request.oldPassphrase) || !field(at, request.newPassphrase) ||
          at != payload.size()) {
        error("passphrase change payload is not two \"%2d\"-framed passphrases");
        return false;
      }
      return true;
    }
    default:
      error("command " + code + " is never sent by the configuration program");
      return true;
  }
}

void EngineDouble::State::reply(Connection& connection, int command, int code,
                                const std::string& data) {
  std::optional<Fault> fault;
  std::optional<std::string> codeText;
  std::chrono::milliseconds delay;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (const auto it = commandFaults.find(command); it != commandFaults.end()) {
      fault = it->second;
    } else if (!faults.empty()) {
      fault = faults.front();
      faults.erase(faults.begin());
    }
    codeText.swap(nextReplyCode);
    delay = replyDelay;
  }
  if (fault == Fault::Silent) return;
  if (delay.count() > 0) std::this_thread::sleep_for(delay);

  std::string plainText = "0005" + (codeText ? *codeText : printed("%04ld", code)) + data;
  const Bytes plain(plainText.begin(), plainText.end());
  const std::optional<Bytes> packet =
      codec->seal(fault == Fault::WrongMac ? otherKey(keyBase64) : keyBase64, keyId, plain);
  if (!packet) {
    error("the reply could not be protected");
    return;
  }
  long checksum = wireChecksum(plain);
  if (fault == Fault::WrongChecksum) checksum += 1;

  std::uint8_t header[kHeaderSize] = {};
  const std::string datasizeText = printed("%04ld", static_cast<long>(packet->size()));
  const std::string checksumText = printed("%08ld", checksum);
  header[0] = '1';
  header[4] = '3';
  std::memcpy(header + 8, datasizeText.data(), std::min<std::size_t>(datasizeText.size(), 7));
  std::memcpy(header + 16, checksumText.data(), 8);

  std::size_t headerBytes = kHeaderSize;
  std::size_t bodyBytes = packet->size();
  if (fault == Fault::CloseMidReply) bodyBytes /= 2;
  if (fault == Fault::CloseMidHeader) {
    headerBytes = 30;
    bodyBytes = 0;
  }
  // Header and body leave together, as one segment where they fit one.
  Bytes reply(header, header + headerBytes);
  reply.insert(reply.end(), packet->begin(), packet->begin() + static_cast<std::ptrdiff_t>(bodyBytes));
  if (!sendFully(connection.fd, reply.data(), reply.size())) {
    error("the reply could not be sent");
  }
  if (fault == Fault::CloseMidReply || fault == Fault::CloseMidHeader) {
    connection.closeNow = true;
  }
}

void EngineDouble::State::serve(Connection& connection) {
  const Clock::time_point deadline = Clock::now() + kRequestReadTimeout;
  std::uint8_t header[kHeaderSize];
  // A request the double cannot take is answered by dropping the
  // connection, so that a client waiting for a reply sees it closed.
  connection.closeNow = true;
  // A small request comes with one receive: the header and what follows it.
  Bytes ahead(kHeaderSize + 4096);
  const ssize_t first = ::recv(connection.fd, ahead.data(), ahead.size(), 0);
  ahead.resize(first > 0 ? static_cast<std::size_t>(first) : 0);
  if (!readFully(connection.fd, header, kHeaderSize, deadline, ahead)) {
    error("request header shorter than 64 bytes");
    return;
  }
  long datasize = 0;
  long checksum = 0;
  const bool headerOk = checkHeader(header, datasize, checksum);
  if (datasize == 0 || datasize > kMaxDatasize) error("header datasize out of range");
  if (datasize <= 0 || datasize > kMaxDatasize) return;
  // Told by the header, while the client still sends the body: the next
  // connection it makes finds the port closed.
  bool refuseNow = false;
  bool cutThisOne = false;
  bool stallThisOne = false;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (refuseFrom && datasize >= *refuseFrom && !refusing) refuseNow = refusing = true;
    cutThisOne = refuseNow && refuseThatOneToo;
    if (stallFrom && datasize >= *stallFrom) {
      stallFrom.reset();
      stallThisOne = true;
    }
  }
  if (refuseNow) keepListenerAsAsked();
  // Gone, or hung, while it read the request: the rest of it stays unread.
  if (cutThisOne) return;
  if (stallThisOne) {
    connection.closeNow = false;
    connection.stalled = true;
    return;
  }

  Bytes packet(static_cast<std::size_t>(datasize));
  if (!readFully(connection.fd, packet.data(), packet.size(), deadline, ahead)) {
    error("request body shorter than its datasize");
    return;
  }
  const PacketCodec::Opened opened = codec->open(keyBase64, keyId, packet);
  if (!opened.plain) {
    error("request packet could not be opened: " + opened.error);
    bool answer = false;
    {
      std::lock_guard<std::mutex> lock(mutex);
      answer = answerUnreadable;
    }
    if (answer) reply(connection, 0, 257, std::string());
    return;
  }
  // What a strict engine checks beyond the MAC: a sender draws its context
  // id at random (never all zero) and stamps the context with its clock.
  if (std::all_of(opened.contextId.begin(), opened.contextId.end(),
                  [](std::uint8_t b) { return b == 0; })) {
    error("request packet has an all-zero context id");
  }
  const long long skew = static_cast<long long>(opened.contextTag) -
                         static_cast<long long>(std::time(nullptr));
  if (skew > kMaxTagSkewSeconds || skew < -kMaxTagSkewSeconds) {
    error("request packet's context tag is " + std::to_string(skew) + " s from now");
  }
  if (headerOk && wireChecksum(*opened.plain) != checksum) {
    error("header checksum " + std::to_string(checksum) + " differs from the plain body's " +
          std::to_string(wireChecksum(*opened.plain)));
  }

  connection.closeNow = false;
  Request request;
  request.datasize = datasize;
  request.checksum = checksum;
  if (!parseBody(*opened.plain, request)) {
    connection.closeNow = true;
    return;
  }
  checkHandshakeOrder(request.command);

  int code = 257;
  std::string data;
  bool answer = false;
  {
    std::lock_guard<std::mutex> lock(mutex);
    switch (request.command) {
      case 3: {
        const auto it = configs.find(request.name);
        const std::string text = it == configs.end() ? std::string() : it->second;
        data = printed("%04ld", static_cast<long>(request.name.size())) + request.name + text;
        answer = true;
        break;
      }
      case 4:
        configs[request.name] = request.data;
        break;
      case 14:
        data = accountListText;
        answer = true;
        break;
      case 15:
        code = helloReply;
        answer = true;
        break;
      case 18:
        if (request.oldPassphrase == passphrase) {
          passphrase = request.newPassphrase;
        } else {
          code = 260;
        }
        answer = true;
        break;
      default:
        break;  // no reply for the other commands
    }
    requests.push_back(request);
    changed.notify_all();
  }
  if (answer) reply(connection, request.command, code, data);
}

EngineDouble::EngineDouble(std::string keyBase64, std::string keyId)
    : EngineDouble(std::move(keyBase64), std::move(keyId), firstPacketCodec()) {}

EngineDouble::EngineDouble(std::string keyBase64, std::string keyId, std::uint16_t port)
    : EngineDouble(std::move(keyBase64), std::move(keyId), firstPacketCodec(), port) {}

EngineDouble::EngineDouble(std::string keyBase64, std::string keyId, const PacketCodec& codec)
    : EngineDouble(std::move(keyBase64), std::move(keyId), codec, 0) {}

EngineDouble::EngineDouble(std::string keyBase64, std::string keyId, const PacketCodec& codec,
                           std::uint16_t port)
    : m_state(std::make_unique<State>()) {
  State& s = *m_state;
  s.keyBase64 = std::move(keyBase64);
  s.keyId = std::move(keyId);
  s.codec = &codec;

  s.listenFd = openListener(port);
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (s.listenFd < 0 ||
      ::getsockname(s.listenFd, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      ::pipe2(s.wakePipe, O_CLOEXEC) != 0) {
    if (s.listenFd >= 0) ::close(s.listenFd);
    throw std::runtime_error("engine double: cannot listen on 127.0.0.1");
  }
  s.port = ntohs(address.sin_port);
  s.thread = std::thread([&s] { s.run(); });
}

EngineDouble::~EngineDouble() {
  State& s = *m_state;
  s.wake('x');
  s.thread.join();
  for (const Connection& c : s.connections) ::close(c.fd);
  if (s.listenFd >= 0) ::close(s.listenFd);
  ::close(s.wakePipe[0]);
  ::close(s.wakePipe[1]);
}

void EngineDouble::answerUnreadableRequests(bool answer) {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  m_state->answerUnreadable = answer;
}

std::uint16_t EngineDouble::port() const { return m_state->port; }

void EngineDouble::setHelloReply(int code) {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  m_state->helloReply = code;
}

void EngineDouble::setConfig(const std::string& name, const std::string& text) {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  m_state->configs[name] = text;
}

std::optional<std::string> EngineDouble::config(const std::string& name) const {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  const auto it = m_state->configs.find(name);
  if (it == m_state->configs.end()) return std::nullopt;
  return it->second;
}

void EngineDouble::setAccounts(const std::vector<std::pair<std::string, std::string>>& accounts) {
  std::string text;
  for (const auto& [state, address] : accounts) {
    if (!text.empty()) text += ',';
    std::string wireAddress = address;
    std::replace(wireAddress.begin(), wireAddress.end(), '.', '$');
    text += state + ":" + wireAddress;
  }
  setAccountListText(text);
}

void EngineDouble::setAccountListText(const std::string& text) {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  m_state->accountListText = text;
}

void EngineDouble::setPassphrase(const std::string& passphrase) {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  m_state->passphrase = passphrase;
}

std::string EngineDouble::passphrase() const {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  return m_state->passphrase;
}

void EngineDouble::refuseConnectionsFrom(long datasize, bool thatOneToo) {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  m_state->refuseFrom = datasize;
  m_state->refuseThatOneToo = thatOneToo;
  // A small receive buffer and small segments on the connections to come:
  // the client's send buffer grows with the segments and the window it is
  // offered, so it stays small too, and a client sending such a request
  // waits for the double to read it; the double reads its header before the
  // client has sent it all.
  const int buffer = 4096;
  const int segment = 536;
  if (m_state->listenFd >= 0) {
    ::setsockopt(m_state->listenFd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    ::setsockopt(m_state->listenFd, IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment);
  }
}

void EngineDouble::stallRequestFrom(long datasize) {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  m_state->stallFrom = datasize;
  const int buffer = 4096;
  const int segment = 536;
  if (m_state->listenFd >= 0) {
    ::setsockopt(m_state->listenFd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    ::setsockopt(m_state->listenFd, IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment);
  }
}

void EngineDouble::takeConnections() {
  {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->refuseFrom.reset();
    m_state->refusing = false;
  }
  m_state->wake('r');
}

bool EngineDouble::refusingConnections() const {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  return m_state->refusing;
}

void EngineDouble::failNextReply(Fault fault) {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  m_state->faults.push_back(fault);
}

void EngineDouble::failRepliesTo(int command, std::optional<Fault> fault) {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  if (fault) {
    m_state->commandFaults[command] = *fault;
  } else {
    m_state->commandFaults.erase(command);
  }
}

void EngineDouble::scriptNextReplyCode(const std::string& fourCharacters) {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  m_state->nextReplyCode = fourCharacters;
}

void EngineDouble::setReplyDelay(std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  m_state->replyDelay = delay;
}

void EngineDouble::requireHandshake(bool required) {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  m_state->requireHandshake = required;
}

std::vector<Request> EngineDouble::requests() const {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  return m_state->requests;
}

std::vector<std::string> EngineDouble::errors() const {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  return m_state->errors;
}

int EngineDouble::connectionsAccepted() const {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  return m_state->accepted;
}

bool EngineDouble::waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(m_state->mutex);
  return m_state->changed.wait_for(lock, timeout,
                                   [&] { return m_state->requests.size() >= count; });
}

bool EngineDouble::waitForIdle(std::chrono::milliseconds timeout) const {
  // Idle means no open connection and none waiting to be accepted: a client
  // that sends without reading a reply may have closed before we accept.
  const auto pending = [&] {
    pollfd p{m_state->listenFd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
  };
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock<std::mutex> lock(m_state->mutex);
  for (;;) {
    if (m_state->openConnections == 0 && !pending()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    m_state->changed.wait_for(lock, std::chrono::milliseconds(10));
  }
}

}  // namespace engine_double
