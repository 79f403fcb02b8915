// The blocking TCP client of the engine command channel.
//
// The socket is kept non-blocking and every wait goes through poll with the
// process-wide I/O time-out, so an engine that accepts a connection and then
// falls silent ends an exchange like a closed connection instead of hanging
// the program. Writes use MSG_NOSIGNAL: a closed peer gives -1, not SIGPIPE.
#include <guichannel/client.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <thread>

namespace gui {

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<long long> g_ioTimeoutMs{60000};

int remainingMs(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

// Waits until the socket is ready for the given events; false on time-out
// or error, otherwise events holds what poll reported. Interruptions by
// signals are retried with the time left.
bool waitForEvents(int fd, short& events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{};
    p.fd = fd;
    p.events = events;
    const int r = ::poll(&p, 1, remainingMs(deadline));
    if (r > 0) {
      events = p.revents;
      return true;
    }
    if (r == 0) return false;
    if (errno != EINTR) return false;
  }
}

bool waitFor(int fd, short events, Clock::time_point deadline) {
  return waitForEvents(fd, events, deadline);
}

Clock::time_point deadlineFromNow() {
  return Clock::now() + std::chrono::milliseconds(g_ioTimeoutMs.load());
}

int makeSocket() {
  // Non-blocking from the start: no fcntl calls per exchange.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("Socket creation failed.");
  return fd;
}

// Resolves an IPv4 address with getaddrinfo, which unlike gethostbyname is
// safe to call from both threads of the program. A dotted address, what the
// program is normally given, is read directly: getaddrinfo gives the same.
bool resolveHost(const std::string& host, int port, sockaddr_in& address) {
  std::memset(&address, 0, sizeof address);
  if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) == 1) {
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    return true;
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* result = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &result) != 0 || result == nullptr) {
    return false;
  }
  std::memset(&address, 0, sizeof address);
  std::memcpy(&address, result->ai_addr, sizeof address);
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  ::freeaddrinfo(result);
  return true;
}

bool attemptConnect(int fd, const sockaddr_in& address) {
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    return true;
  }
  if (errno != EINPROGRESS && errno != EINTR) return false;
  short events = POLLOUT;
  if (!waitForEvents(fd, events, deadlineFromNow())) return false;
  // A connection that failed reports an error or a hang-up with its
  // writability; only then is the reason worth a system call.
  if ((events & (POLLERR | POLLHUP)) == 0) return true;
  int error = 0;
  socklen_t len = sizeof error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) return false;
  return error == 0 && (events & POLLHUP) == 0;
}

// A host name that names no address: told apart from a refused connection,
// so that the user reads which of the two went wrong.
class UnresolvedHost : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace

void Client::setIoTimeout(std::chrono::milliseconds timeout) {
  g_ioTimeoutMs.store(timeout.count() > 0 ? timeout.count() : 1);
}

std::chrono::milliseconds Client::ioTimeout() {
  return std::chrono::milliseconds(g_ioTimeoutMs.load());
}

Client::Client(const std::string& host, int port, bool connectNow, bool waitForever)
    : m_host(host), m_port(port), m_connected(false), m_socket(-1) {
  initConnectionLock();
  lockConnection();
  if (connectNow) {
    try {
      connect(host, port, waitForever);
    } catch (const UnresolvedHost&) {
      unlockConnection();
      throw EngineUnreachable("Cannot resolve transformer host '" + host + "'");
    } catch (const std::runtime_error&) {
      if (isSocketOpen()) {
        closeSocket();
        unlockConnection();
        throw EngineUnreachable("Cannot connect to transformer");
      }
      // Socket creation failed: stay unconnected; the following exchange
      // fails on its own.
    } catch (...) {
      std::cerr << "[GUI]: Fatal Error at initialization of client!" << std::endl;
    }
  }
  unlockConnection();
}

Client::~Client() {
  disconnect();
  destroyConnectionLock();
}

void Client::connect(const std::string& host, int port, bool waitForever) {
  if (isSocketOpen()) dropSocket();
  m_connected = false;
  openSocket();

  sockaddr_in address;
  if (!resolveHost(host, port, address)) {
    dropSocket();
    throw UnresolvedHost("Could not resolve host '" + host + "'");
  }

  // A fresh socket per attempt: after a failed connect the state of a
  // socket is unspecified, and Linux may refuse to reuse it.
  for (int attempt = 1;; ++attempt) {
    if (attempt > 1) {
      dropSocket();
      openSocket();
    }
    if (attemptConnect(m_socket, address)) {
      m_connected = true;
      return;
    }
    if (waitForever) {
      std::this_thread::sleep_for(std::chrono::seconds(2));
      continue;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    if (attempt == 5) {
      // The socket stays open: that is how the constructor tells a failed
      // connection from a failed socket or name look-up.
      throw std::runtime_error("Connection to host " + host + ", port " +
                               std::to_string(port) + " failed...");
    }
  }
}

bool Client::reconnect(bool waitForever) {
  lockConnection();
  closeSocket();
  try {
    connect(m_host, m_port, waitForever);
  } catch (const std::runtime_error&) {
    if (isSocketOpen()) dropSocket();
    m_connected = false;
  } catch (...) {
    std::cout << "Fatal Error!" << std::endl;
  }
  // Read while the lock is still ours: after the unlock another thread may
  // be writing it.
  const bool connected = m_connected;
  if (!connected) unlockConnection();
  return connected;
}

void Client::openSocket() {
  forgetReceived();
  std::lock_guard<std::mutex> guard(m_socketMutex);
  if (m_ioCancelled) throw std::runtime_error("Connection cancelled.");
  m_socket = makeSocket();
}

bool Client::dropSocket() {
  std::lock_guard<std::mutex> guard(m_socketMutex);
  const bool closed = ::close(m_socket) == 0;
  m_socket = -1;
  return closed;
}

void Client::cancelIo() {
  std::lock_guard<std::mutex> guard(m_socketMutex);
  m_ioCancelled = true;
  if (m_socket >= 0) ::shutdown(m_socket, SHUT_RDWR);
}

void Client::resumeIo() {
  std::lock_guard<std::mutex> guard(m_socketMutex);
  m_ioCancelled = false;
}

bool Client::ioCancelled() {
  std::lock_guard<std::mutex> guard(m_socketMutex);
  return m_ioCancelled;
}

void Client::closeSocket() {
  if (isSocketOpen() && !dropSocket()) {
    std::cerr << "Socket error: Unable to close socket." << std::endl;
  }
  m_socket = -1;
  m_connected = false;
}

void Client::forgetReceived() {
  m_aheadBegin = 0;
  m_aheadEnd = 0;
  m_replyDue = false;
}

void Client::disconnect() {
  closeSocket();
  unlockConnection();
}

int Client::write(const void* data, std::size_t length) {
  return sendAll(data, length, nullptr, 0);
}

int Client::write(const void* first, std::size_t firstLength, const void* second,
                  std::size_t secondLength) {
  return sendAll(first, firstLength, second, secondLength);
}

int Client::sendAll(const void* first, std::size_t firstLength, const void* second,
                    std::size_t secondLength) {
  if (!m_connected) {
    try {
      connect(m_host, m_port, false);
    } catch (const std::runtime_error& e) {
      std::cout << "Socket Error: " << e.what() << std::endl;
      if (isSocketOpen()) {
        dropSocket();
        m_connected = false;
        return -1;
      }
    }
  }
  if (!isSocketOpen() || firstLength > static_cast<std::size_t>(INT_MAX) ||
      secondLength > static_cast<std::size_t>(INT_MAX) - firstLength) {
    return -1;
  }

  // Both parts in one call, so that they leave as one segment where they
  // fit one: a request is not held back until its header is acknowledged.
  iovec parts[2] = {{const_cast<void*>(first), firstLength}, {const_cast<void*>(second), secondLength}};
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = secondLength > 0 ? 2 : 1;
  const std::size_t length = firstLength + secondLength;
  const Clock::time_point deadline = deadlineFromNow();
  std::size_t sent = 0;
  while (sent < length) {
    const ssize_t n = ::sendmsg(m_socket, &message, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      // Step over what went out.
      std::size_t done = static_cast<std::size_t>(n);
      while (done > 0 && message.msg_iovlen > 0) {
        iovec& part = message.msg_iov[0];
        const std::size_t step = std::min(done, part.iov_len);
        part.iov_base = static_cast<std::uint8_t*>(part.iov_base) + step;
        part.iov_len -= step;
        done -= step;
        if (part.iov_len == 0) {
          ++message.msg_iov;
          --message.msg_iovlen;
        }
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) &&
        waitFor(m_socket, POLLOUT, deadline)) {
      continue;
    }
    return -1;
  }
  // What is read next is the peer's answer, which takes it a while.
  m_replyDue = true;
  return static_cast<int>(sent);
}

int Client::read(void* buffer, std::size_t length) {
  if (!m_connected || !isSocketOpen() || length > static_cast<std::size_t>(INT_MAX)) {
    return -1;
  }
  auto* bytes = static_cast<std::uint8_t*>(buffer);
  // What an earlier receive brought beyond what was asked for comes first.
  std::size_t got = std::min(length, m_aheadEnd - m_aheadBegin);
  if (got > 0) std::memcpy(bytes, m_readAhead.get() + m_aheadBegin, got);
  m_aheadBegin += got;

  const Clock::time_point deadline = deadlineFromNow();
  while (got < length) {
    // Right after a request the answer cannot be there yet: waiting first
    // saves a receive that could only say so.
    if (m_replyDue) {
      m_replyDue = false;
      if (!waitFor(m_socket, POLLIN, deadline)) break;
    }
    // A short read (a reply's header, say) takes in what follows it as well,
    // so that a small reply arrives with one receive.
    const std::size_t wanted = length - got;
    const bool ahead = wanted < READ_AHEAD_SIZE;
    if (ahead && !m_readAhead) m_readAhead.reset(new std::uint8_t[READ_AHEAD_SIZE]);
    const ssize_t n = ahead ? ::recv(m_socket, m_readAhead.get(), READ_AHEAD_SIZE, 0)
                            : ::recv(m_socket, bytes + got, wanted, 0);
    if (n > 0) {
      if (ahead) {
        const std::size_t take = std::min(wanted, static_cast<std::size_t>(n));
        std::memcpy(bytes + got, m_readAhead.get(), take);
        m_aheadBegin = take;
        m_aheadEnd = static_cast<std::size_t>(n);
        got += take;
      } else {
        got += static_cast<std::size_t>(n);
      }
      continue;
    }
    if (n == 0) break;  // the engine closed the connection
    if (errno == EINTR) continue;
    if ((errno == EAGAIN || errno == EWOULDBLOCK) && waitFor(m_socket, POLLIN, deadline)) {
      continue;
    }
    break;  // an error, or the engine stayed silent past the time-out
  }
  return static_cast<int>(got);
}

}  // namespace gui
