// The blocking TCP client of the engine command channel, and the
// process-wide connection lock that turns connect, send, reply and close into
// one exchange no other thread can interleave.
//
// The lock is taken by Client::reconnect (and briefly by the constructor) and
// released by Client::disconnect. It is not counted: a thread that holds it
// passes lockConnection again without blocking, and one release frees it.
// Only the holding thread can release it.
#ifndef GUICHANNEL_CLIENT_H
#define GUICHANNEL_CLIENT_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

namespace gui {

// The engine cannot be reached at all: its host names no address, or no
// connection to its port could be made. what() is the text to show:
// "Cannot resolve transformer host '<host>'" or "Cannot connect to
// transformer".
class EngineUnreachable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

void initConnectionLock();
// Waits until the calling thread holds the lock; returns at once when it
// already does.
void lockConnection();
// Releases the lock when the calling thread holds it; otherwise does nothing.
void unlockConnection();
// Releases the lock when the calling thread holds it. The mutex itself lives
// as long as the process, so a later Client can take it again.
void destroyConnectionLock();

class Client {
 public:
  // connectNow: connect at once, under the connection lock. Throws
  // EngineUnreachable when all five connection attempts fail or the host
  // name names no address (the lock is given back); when the socket cannot
  // be made, stays unconnected silently.
  Client(const std::string& host, int port, bool connectNow, bool waitForever);
  virtual ~Client();

  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Makes a new socket and connects it: five attempts one second apart, or
  // without limit two seconds apart when waitForever. Throws
  // std::runtime_error on failure (see isSocketOpen for which kind).
  void connect(const std::string& host, int port, bool waitForever);
  // Takes the connection lock, drops any old socket and connects. Returns
  // true when connected, and the lock is then held; on failure the lock is
  // given back and false returned. The caller must decide from this result
  // (or from holding the lock), never from isConnected: once the lock is
  // given back, the next holder owns the connection state.
  bool reconnect(bool waitForever);
  // Closes the socket and releases the connection lock.
  void disconnect();
  // Closes the socket, leaving the lock alone.
  void closeSocket();

  // Sends every byte (retrying after interruptions and short writes).
  // Returns the bytes written, or -1 on error, on a peer that has closed the
  // connection (no SIGPIPE) or when the I/O time-out passes.
  virtual int write(const void* data, std::size_t length);
  // The same for two buffers sent back to back, as one message where they
  // fit one (a request's header and body). Returns the bytes of both.
  virtual int write(const void* first, std::size_t firstLength, const void* second,
                    std::size_t secondLength);
  // Reads until length bytes have arrived, the peer closes the connection,
  // an error occurs or the I/O time-out passes; returns the bytes read so
  // far. -1 when there is no connection: a read never opens one.
  virtual int read(void* buffer, std::size_t length);

  // From any thread: shuts the open socket down, so that a connect, read or
  // write waiting on it ends at once as on a broken connection, and refuses
  // new sockets until resumeIo. Lets a thread that stops another wait for it
  // however long the engine would take.
  void cancelIo();
  void resumeIo();
  // Whether cancelIo holds (until resumeIo).
  bool ioCancelled();

  bool isConnected() const { return m_connected; }
  bool isSocketOpen() const { return m_socket >= 0; }

  // The longest a single connection attempt, write or read may wait for
  // the engine. Process-wide; generous by default, shortened by tests.
  static void setIoTimeout(std::chrono::milliseconds timeout);
  static std::chrono::milliseconds ioTimeout();

 protected:
  std::string m_host;
  int m_port;
  bool m_connected;
  int m_socket;

 private:
  int sendAll(const void* first, std::size_t firstLength, const void* second,
              std::size_t secondLength);
  // Drops what was received ahead on the last connection.
  void forgetReceived();
  // Make and close m_socket under m_socketMutex, so that cancelIo never
  // shuts down a descriptor that was closed and handed out again.
  void openSocket();
  bool dropSocket();

  std::mutex m_socketMutex;
  bool m_ioCancelled = false;

  // Bytes received beyond what a read asked for, [m_aheadBegin, m_aheadEnd)
  // of m_readAhead; and whether the next read waits for a reply to what was
  // just written.
  static constexpr std::size_t READ_AHEAD_SIZE = 16384;
  std::unique_ptr<std::uint8_t[]> m_readAhead;
  std::size_t m_aheadBegin = 0;
  std::size_t m_aheadEnd = 0;
  bool m_replyDue = false;
};

// A Client whose write protects each buffer with the channel key and whose
// read opens what arrives. The channel itself does not use it.
class EncryptedClient : public Client {
 public:
  EncryptedClient(const std::string& host, int port, bool connectNow,
                  bool waitForever, const std::string& keyText);
  ~EncryptedClient() override;

  // Throws std::runtime_error "Failed to encrypt data!" when protection fails.
  int write(const void* data, std::size_t length) override;
  // Each buffer protected on its own, as two writes.
  int write(const void* first, std::size_t firstLength, const void* second,
            std::size_t secondLength) override;
  // One read of at most length bytes, opened with the key: the plain bytes
  // delivered, 0 when nothing could be opened (or the plain body does not
  // fit the buffer), -1 on a read error.
  int read(void* buffer, std::size_t length) override;

 private:
  std::string m_keyText;
};

}  // namespace gui

#endif  // GUICHANNEL_CLIENT_H
