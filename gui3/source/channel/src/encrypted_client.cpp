// A Client that protects what it writes and opens what it reads with the
// channel key, one buffer at a time.
#include <guichannel/client.h>
#include <guichannel/transformer_interface.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace gui {

EncryptedClient::EncryptedClient(const std::string& host, int port, bool connectNow,
                                 bool waitForever, const std::string& keyText)
    : Client(host, port, connectNow, waitForever), m_keyText(keyText) {}

EncryptedClient::~EncryptedClient() {
  std::fill(m_keyText.begin(), m_keyText.end(), '\0');
}

int EncryptedClient::write(const void* data, std::size_t length) {
  if (!m_connected) {
    try {
      connect(m_host, m_port, false);
    } catch (const std::runtime_error&) {
      if (isSocketOpen()) {
        closeSocket();
        return -1;
      }
    }
  }
  const auto packet = TransformerInterface::encryptMessage(
      m_keyText.c_str(), static_cast<const std::uint8_t*>(data), length);
  if (!packet) throw std::runtime_error("Failed to encrypt data!");
  // The connection attempt above has failed already: no second one, and no
  // message from the plain client's write.
  if (!m_connected) return -1;
  return Client::write(packet->data(), packet->size());
}

int EncryptedClient::write(const void* first, std::size_t firstLength, const void* second,
                           std::size_t secondLength) {
  const int a = write(first, firstLength);
  if (a < 0 || secondLength == 0) return a;
  const int b = write(second, secondLength);
  return b < 0 ? -1 : a + b;
}

int EncryptedClient::read(void* buffer, std::size_t length) {
  if (!m_connected || !isSocketOpen() || length > static_cast<std::size_t>(INT_MAX)) {
    return -1;
  }
  std::vector<std::uint8_t> scratch(length, 0);
  // The socket is non-blocking: wait (up to the I/O time-out) for the one
  // read that the protected buffer arrives in.
  ssize_t n;
  for (;;) {
    n = ::recv(m_socket, scratch.data(), scratch.size(), 0);
    if (n >= 0 || errno == EINTR) {
      if (n >= 0) break;
      continue;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    pollfd p{m_socket, POLLIN, 0};
    const long long ms = ioTimeout().count();
    const int ready = ::poll(&p, 1, ms > INT_MAX ? INT_MAX : static_cast<int>(ms));
    if (ready == 0) return -1;
    if (ready < 0 && errno != EINTR) return -1;
  }

  auto plain = TransformerInterface::decryptMessage(m_keyText.c_str(), scratch.data(),
                                                    static_cast<std::size_t>(n));
  std::fill(scratch.begin(), scratch.end(), 0);
  if (!plain || plain->size() > length) {
    if (plain) std::fill(plain->begin(), plain->end(), 0);
    return 0;
  }
  std::memcpy(buffer, plain->data(), plain->size());
  const int delivered = static_cast<int>(plain->size());
  std::fill(plain->begin(), plain->end(), 0);
  return delivered;
}

}  // namespace gui
