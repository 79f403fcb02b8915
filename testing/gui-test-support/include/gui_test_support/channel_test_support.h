// Helpers shared by the channel tests: the protection set-up, a fresh
// channel key per test, and a loopback peer that plays a scripted part on
// each connection.
#ifndef GUI_TEST_SUPPORT_CHANNEL_TEST_SUPPORT_H
#define GUI_TEST_SUPPORT_CHANNEL_TEST_SUPPORT_H

#include <engine_double/engine_double.h>

#include <cipherpp/rng.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace channel_test {

// The packet protection draws padding and context ids from globalRng, which
// the program creates before it opens the channel.
inline void prepareProtection() { ensureGlobalRng(globalRng); }

// The engine double's side of the protection.
inline const engine_double::PacketCodec& engineSide() {
  return engine_double::firstPacketCodec();
}

inline std::string base64(const std::vector<std::uint8_t>& bytes) {
  static const char alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  if (i + 1 == bytes.size()) {
    const std::uint32_t v = bytes[i] << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// A channel key of 48 random bytes as Base64 text: each test makes its own.
inline std::string makeChannelKey() {
  std::random_device device;
  std::vector<std::uint8_t> key(48);
  for (auto& b : key) b = static_cast<std::uint8_t>(device());
  return base64(key);
}

// A port on 127.0.0.1 on which nothing listens (bound, then released).
inline int deadPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Accepts connections on 127.0.0.1 and runs the script on each in turn.
class LoopbackPeer {
 public:
  explicit LoopbackPeer(std::function<void(int fd)> script) : m_script(std::move(script)) {
    m_listen = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(m_listen, 8) != 0 ||
        ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      throw std::runtime_error("loopback peer cannot listen");
    }
    m_port = ntohs(a.sin_port);
    m_thread = std::thread([this] {
      for (;;) {
        const int fd = ::accept(m_listen, nullptr, nullptr);
        if (fd < 0 || m_stop) {
          if (fd >= 0) ::close(fd);
          return;
        }
        ++m_accepted;
        m_script(fd);
        ::close(fd);
      }
    });
  }
  ~LoopbackPeer() {
    m_stop = true;
    ::shutdown(m_listen, SHUT_RDWR);
    ::close(m_listen);
    m_thread.join();
  }
  int port() const { return m_port; }
  int accepted() const { return m_accepted; }

 private:
  std::function<void(int)> m_script;
  int m_listen = -1;
  int m_port = 0;
  std::atomic<bool> m_stop{false};
  std::atomic<int> m_accepted{0};
  std::thread m_thread;
};

}  // namespace channel_test

#endif  // GUI_TEST_SUPPORT_CHANNEL_TEST_SUPPORT_H
