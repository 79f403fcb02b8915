// The command channel: one exchange per command on a fresh connection.
//
// Every way out of an exchange gives back what it took: the connection is
// closed and the connection lock released before -1 is returned, and the
// reply mutex is released on every return. The body is protected before the
// connection is made, so a body that cannot be protected or does not fit the
// header never reaches the engine, not even as an empty connection.
#include <guichannel/transformer_interface.h>

#include <guichannel/request_header.h>
#include <orvteli/assert.h>

#include "body_protection.h"
#include "connection_owner.h"

#include <algorithm>
#include <cstring>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <thread>

namespace gui {

namespace {

std::atomic<TransformerInterface*> g_instance{nullptr};

// Each thread's own exchanges: the poller's failure says nothing about the
// GUI thread's.
thread_local ExchangeFailure t_lastFailure = ExchangeFailure::None;

bool keepsConnection(int command) {
  return command == CMD_GET_CONFIG || command == CMD_ACCOUNT_STATUS ||
         command == CMD_HELLO || command == CMD_GOODBYE;
}

// Closes the exchange's connection and gives back the connection lock when
// the reply read ends, whichever way it ends.
class ExchangeEnd {
 public:
  explicit ExchangeEnd(Client* client) : m_client(client) {}
  ~ExchangeEnd() {
    if (m_client != nullptr) m_client->disconnect();
  }
  ExchangeEnd(const ExchangeEnd&) = delete;
  ExchangeEnd& operator=(const ExchangeEnd&) = delete;

 private:
  Client* m_client;
};

}  // namespace

TransformerInterface::TransformerInterface(const std::string& host, int port,
                                           const std::string& keyText)
    : m_keyText(keyText), m_host(host), m_port(port), m_wasInit(false) {
  g_instance.store(this);
}

TransformerInterface::~TransformerInterface() {
  shutdown();
  TransformerInterface* self = this;
  g_instance.compare_exchange_strong(self, nullptr);
}

TransformerInterface* TransformerInterface::instance() { return g_instance.load(); }

void TransformerInterface::handshake() {
  if (m_wasInit) return;

  // This first connection carries nothing: the reconnect of the greeting
  // closes it again. It exists so that an unreachable engine ends the
  // program at once.
  m_client = std::make_unique<Client>(m_host, m_port, true, false);
  m_wasInit = true;

  std::string text;
  int reply = -1;
  if (sendCommand(CMD_HELLO, nullptr, 0, 1) >= 0) {
    reply = readReply(text);
  }
  if (reply == REPLY_OK) {
    std::cout << "[GUI]: transformerinterface init OK." << std::endl;
    return;
  }

  m_client.reset();
  m_wasInit = false;
  if (reply == REPLY_GUI_ALREADY_CONNECTED) {
    throw std::runtime_error(
        "[GUI]: There seems to be a gui already connected to transformer, exiting...");
  }
  if (reply == REPLY_NOT_PERMITTED) {
    throw std::runtime_error(
        "[GUI]: Quorlix Mail is currently not permitting GUI requests, exiting...");
  }
  throw std::runtime_error("[GUI]: FATAL: Handshake with transformer failed, recvd cmd " +
                           std::to_string(reply) + ".");
}

int TransformerInterface::sendCommand(int command, const void* payload, std::size_t length,
                                      int close) {
  ORVTELI_ASSERT(m_wasInit);
  t_lastFailure = ExchangeFailure::Connection;
  if (!m_client || (payload == nullptr && length > 0)) return -1;

  Bytes body;
  try {
    body = buildCommandBody(command, static_cast<const std::uint8_t*>(payload), length);
  } catch (const std::length_error& e) {
    std::cerr << "[GUI]: Command not sent: " << e.what() << std::endl;
    return -1;
  }
  const std::int32_t checksum = bodyChecksum(body.data(), body.size());
  std::optional<Bytes> packet = channelProtection().protect(m_keyText, body.data(), body.size());
  std::fill(body.begin(), body.end(), 0);
  if (!packet) return -1;
  if (packet->size() > MAX_BODY_SIZE) {
    std::cerr << "[GUI]: Command not sent: its protected body of " << packet->size()
              << " bytes is too long for the request header." << std::endl;
    return -1;
  }
  const auto header =
      buildRequestHeader(CHANNEL_HEADER_VERSION, CHANNEL_INTERFACE, packet->size(), checksum);

  // On failure reconnect has given the lock back and the connection state
  // belongs to the next holder: only reconnect's own result is ours to read.
  if (!m_client->reconnect(false)) return -1;

  const int sent = m_client->write(header.data(), header.size(), packet->data(), packet->size());
  if (sent < 0) {
    m_client->disconnect();
    return -1;
  }
  const int written = sent - static_cast<int>(header.size());
  if (!keepsConnection(command) && close == 1) {
    m_client->disconnect();
  }
  t_lastFailure = ExchangeFailure::None;
  return written;
}

int TransformerInterface::sendCommandWithName(int command, const std::string& name,
                                              const void* data, std::size_t length) {
  std::lock_guard<std::mutex> guard(m_sendMutex);
  if (data == nullptr && length > 0) return -1;
  Bytes payload;
  try {
    payload = buildNamedPayload(name, static_cast<const std::uint8_t*>(data), length);
  } catch (const std::length_error& e) {
    std::cerr << "[GUI]: Command not sent: " << e.what() << std::endl;
    return -1;
  }
  return sendCommand(command, payload.data(), payload.size(), 1);
}

// Steps shared by both reply reads: the header, the protected body, its
// opening into m_replyPlain, the checksum and the reply code. The caller
// closes the connection and wipes m_replyPlain.
bool TransformerInterface::readAndOpenReply(long& code) {
  std::uint8_t header[REQUEST_HEADER_SIZE];
  if (m_client->read(header, sizeof header) != static_cast<int>(sizeof header)) return false;

  const std::optional<HeaderFields> fields = parseRequestHeader(header);
  if (!fields) return false;
  // The slot's own width bounds datasize, and with it the allocation below.
  if (fields->datasize <= 0 || static_cast<unsigned long>(fields->datasize) > MAX_BODY_SIZE) {
    return false;
  }
  const std::size_t datasize = static_cast<std::size_t>(fields->datasize);

  // Every byte is overwritten by the read, or the exchange fails and the
  // buffer is not looked at.
  m_replyBody.resize(datasize);
  if (m_client->read(m_replyBody.data(), datasize) != static_cast<int>(datasize)) return false;

  if (!channelProtection().open(m_keyText, m_replyBody.data(), datasize, m_replyPlain)) {
    t_lastFailure = ExchangeFailure::KeyRefused;
    return false;
  }
  if (bodyChecksum(m_replyPlain.data(), m_replyPlain.size()) != fields->checksum) return false;

  const ReplyCode reply = parseReplyCode(m_replyPlain.data(), m_replyPlain.size());
  if (reply.status == ReplyStatus::TooShort) return false;
  if (reply.status == ReplyStatus::BadCode) {
    std::cerr << "Error in GUI command format\n";
    return false;
  }
  code = reply.code;
  return true;
}

namespace {

// Wipes the plain reply when a reply read ends, whichever way it ends.
class PlainWipe {
 public:
  explicit PlainWipe(std::vector<std::uint8_t>& plain) : m_plain(plain) {}
  ~PlainWipe() { std::fill(m_plain.begin(), m_plain.end(), 0); }
  PlainWipe(const PlainWipe&) = delete;
  PlainWipe& operator=(const PlainWipe&) = delete;

 private:
  std::vector<std::uint8_t>& m_plain;
};

}  // namespace

int TransformerInterface::readReply(std::string& text) {
  std::lock_guard<std::mutex> guard(m_replyMutex);
  ORVTELI_ASSERT(m_wasInit);
  t_lastFailure = ExchangeFailure::Connection;
  // Without its own open exchange (its send failed) a thread must not touch
  // the shared client: the connection may be another thread's.
  if (!m_client || !connectionHeldByThisThread()) return -1;
  ExchangeEnd end(m_client.get());
  PlainWipe wipe(m_replyPlain);

  long code = 0;
  if (!readAndOpenReply(code)) return -1;
  t_lastFailure = ExchangeFailure::None;
  text.assign(m_replyPlain.begin() + BODY_PREFIX_SIZE, m_replyPlain.end());
  return static_cast<int>(code);
}

int TransformerInterface::readData(std::string& content, std::string* whole) {
  ORVTELI_ASSERT(m_wasInit);
  t_lastFailure = ExchangeFailure::Connection;
  if (!m_client || !connectionHeldByThisThread()) return -1;
  ExchangeEnd end(m_client.get());
  PlainWipe wipe(m_replyPlain);

  long code = 0;  // read, but not looked at
  if (!readAndOpenReply(code)) return -1;
  std::optional<std::string> text = parseConfigBytes(m_replyPlain.data(), m_replyPlain.size());
  const int result = static_cast<int>(m_replyPlain.size() - BODY_PREFIX_SIZE);
  if (!text) return -1;
  t_lastFailure = ExchangeFailure::None;
  if (whole) *whole = *text;
  text->resize(std::strlen(text->c_str()));
  content = std::move(*text);
  return result;
}

int TransformerInterface::rehandshake() {
  ORVTELI_ASSERT(m_wasInit);
  t_lastFailure = ExchangeFailure::Connection;
  if (!m_client) return -1;
  // The same shape as the first greeting: one connection that carries
  // nothing, then HELLO.
  if (!m_client->reconnect(false)) return -1;
  m_client->disconnect();
  std::string text;
  if (sendCommand(CMD_HELLO, nullptr, 0, 1) < 0) return -1;
  return readReply(text);
}

ExchangeFailure TransformerInterface::lastFailure() { return t_lastFailure; }

void TransformerInterface::setHostPort(const std::string& host, int port) {
  if ((host == m_host && port == m_port) || !m_wasInit) return;
  m_client.reset();
  m_wasInit = false;
  m_host = host;
  m_port = port;
  handshake();
}

void TransformerInterface::cancelExchanges() {
  if (m_client) m_client->cancelIo();
}

void TransformerInterface::resumeExchanges() {
  if (m_client) m_client->resumeIo();
}

bool TransformerInterface::exchangesCancelled() { return m_client && m_client->ioCancelled(); }

void TransformerInterface::shutdown() {
  if (m_wasInit && m_client) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    try {
      sendCommand(CMD_GOODBYE, nullptr, 0, 1);
    } catch (...) {
      // Goodbye is a courtesy; the program is ending either way.
    }
  }
  m_client.reset();
}

void TransformerInterface::dumpHeader(const std::uint8_t* bytes) {
  std::printf("GUI: sendCommand: ");
  for (int i = 0; i < 8; ++i) std::printf(" %d ", static_cast<int>(static_cast<std::int8_t>(bytes[i])));
  std::printf("\n");
}

}  // namespace gui
