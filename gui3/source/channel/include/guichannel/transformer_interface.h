// gui::TransformerInterface: the configuration program's command channel to
// the mail engine, with the command codes GuiCommand and the reply codes
// GuiReply.
//
// Every command is one exchange on a fresh TCP connection: connect, send the
// 64-byte request header and the protected body, for some commands read one
// reply of the same shape, close. There is one instance per process; it is
// used from the GUI thread and the account poller. The connection lock makes
// an exchange (a send and its reply read on one thread) exclusive; the send
// mutex serialises named sends and the reply mutex reply reads.
#ifndef GUICHANNEL_TRANSFORMER_INTERFACE_H
#define GUICHANNEL_TRANSFORMER_INTERFACE_H

#include <guichannel/client.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// Command codes of the channel. Codes 1, 2, 5, 6 and 10 are never sent.
enum GuiCommand {
  CMD_GET_CONFIG = 3,
  CMD_PUT_CONFIG = 4,
  CMD_RENEW_ACCOUNT = 7,
  CMD_REVOKE_ACCOUNT = 8,
  CMD_ADD_ADDRESS = 9,
  CMD_IMPORT_ACCOUNT = 11,
  CMD_EXPORT_ACCOUNT = 12,
  CMD_DELETE_ACCOUNT = 13,
  CMD_ACCOUNT_STATUS = 14,
  CMD_HELLO = 15,
  CMD_GOODBYE = 16,
  CMD_POLL = 17,
  CMD_CHANGE_PASSPHRASE = 18,
  CMD_SOFTWARE_UPDATE = 19,
  CMD_DELETE_REVOKED = 20
};

// Reply codes the program acts on.
enum GuiReply {
  REPLY_OK = 257,
  REPLY_GUI_ALREADY_CONNECTED = 258,
  REPLY_WRONG_PASSPHRASE = 260,
  REPLY_NOT_PERMITTED = 262
};

namespace gui {

// Key identifier of the shared channel key; the engine uses the same text.
inline constexpr char CHANNEL_KEY_ID[] = "quorlix-gui-chan";

// Why the last exchange of a thread failed.
enum class ExchangeFailure {
  None,        // it did not fail
  Connection,  // no connection, or it broke, or the engine stayed silent
  KeyRefused,  // the engine answered, but its reply failed the check of the
               // channel key: it no longer uses this program's key
};

class TransformerInterface {
 public:
  // Stores the engine's address and the channel key (Base64 text) and
  // registers the instance. Connects to nothing.
  TransformerInterface(const std::string& host, int port, const std::string& keyText);
  // shutdown(): goodbye to the engine when the handshake was done.
  ~TransformerInterface();

  TransformerInterface(const TransformerInterface&) = delete;
  TransformerInterface& operator=(const TransformerInterface&) = delete;

  // The registered instance; null when none exists.
  static TransformerInterface* instance();

  // Connects and greets the engine (CMD_HELLO) once; a no-op afterwards.
  // Writes "[GUI]: transformerinterface init OK." on standard output when the
  // engine answers REPLY_OK. Throws std::runtime_error with the refusal text
  // for any other answer, including a failed send or reply read, and drops
  // the client. Throws EngineUnreachable when the engine cannot be reached
  // at all (see Client).
  void handshake();
  // Greets the engine again after the handshake was done, for an engine
  // that went away and may be back: one empty connection, then CMD_HELLO.
  // Returns the reply code (REPLY_OK when it takes this program again), or
  // -1 when the exchange failed (lastFailure tells why).
  int rehandshake();

  // Sends one command with a raw payload. Returns the bytes of the protected
  // body written, or -1 when the connection cannot be made, protection
  // fails, the body is too long for the header, or a write fails. Leaves the
  // connection (and the connection lock) with the calling thread after
  // CMD_GET_CONFIG, CMD_ACCOUNT_STATUS, CMD_HELLO and CMD_GOODBYE, and after
  // any other command when close is 0; the reply read releases it.
  int sendCommand(int command, const void* payload, std::size_t length, int close);

  // Sends "%04d" name length, the name and the data under the send mutex,
  // with close flag 1. Returns as sendCommand; -1 also for a name longer
  // than 9999 bytes.
  int sendCommandWithName(int command, const std::string& name, const void* data,
                          std::size_t length);

  // Reads the reply to the command sent last on this thread and closes the
  // connection. Returns the reply code and puts the reply data in text, or
  // returns -1 (text untouched) on any failure, at once when this thread has
  // no open exchange (its send failed).
  int readReply(std::string& text);

  // Reads a CMD_GET_CONFIG reply and closes the connection. Returns the
  // plain reply's length minus 8 and puts the configuration text (ended by
  // its first zero byte) in content, or returns -1 (content untouched), at
  // once when this thread has no open exchange. whole, when given, receives
  // every byte of the content, zero bytes included, so that a caller can
  // tell a text cut short by a zero byte.
  int readData(std::string& content, std::string* whole = nullptr);

  // Moves the channel to another engine and greets it; nothing happens when
  // the address is unchanged or no handshake was done yet.
  void setHostPort(const std::string& host, int port);

  // From any thread: the exchange open now fails at once, and exchanges
  // fail without connecting until resumeExchanges. For stopping a thread
  // that may be waiting on a slow engine.
  void cancelExchanges();
  void resumeExchanges();
  // Whether cancelExchanges holds (until resumeExchanges).
  bool exchangesCancelled();

  // Why the last exchange (send, reply read or handshake) of the calling
  // thread failed; None once one succeeded.
  static ExchangeFailure lastFailure();

  // Says goodbye (after a one-second pause) when the handshake was done,
  // then drops the client.
  void shutdown();

  // Debug output of the first 8 bytes of a buffer on standard output.
  static void dumpHeader(const std::uint8_t* bytes);

  // The channel's protection of one plain body, and its opening of one
  // protected body, under the key given as Base64 text; nullopt on any
  // failure. Never throw.
  static std::optional<std::vector<std::uint8_t>>
  encryptMessage(const char* keyText, const std::uint8_t* plain, std::size_t length);
  static std::optional<std::vector<std::uint8_t>>
  decryptMessage(const char* keyText, const std::uint8_t* packet, std::size_t length);

 private:
  // Reads and opens one reply into m_replyPlain.
  bool readAndOpenReply(long& code);

  std::string m_keyText;
  std::string m_host;
  int m_port;
  bool m_wasInit;
  std::unique_ptr<Client> m_client;
  std::mutex m_sendMutex;
  std::mutex m_replyMutex;
  // The last reply's protected and plain bodies, used by the thread that
  // holds the connection lock. Kept from one exchange to the next: a large
  // reply is not a fresh allocation every time (the plain body is wiped
  // after each use).
  std::vector<std::uint8_t> m_replyBody;
  std::vector<std::uint8_t> m_replyPlain;
};

}  // namespace gui

#endif  // GUICHANNEL_TRANSFORMER_INTERFACE_H
