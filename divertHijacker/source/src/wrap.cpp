// Address text and the bounded non-blocking connect.
#include <divertHijacker/wrap.h>

#include <divertHijacker/state.h>

#include <cstdlib>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <netinet/in.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace redir {

void format_ipv4(char* buffer, std::uint32_t address, std::size_t size) {
  std::snprintf(buffer, size, "%u.%u.%u.%u", static_cast<unsigned>((address >> 24) & 0xff),
                static_cast<unsigned>((address >> 16) & 0xff),
                static_cast<unsigned>((address >> 8) & 0xff), static_cast<unsigned>(address & 0xff));
}

int set_nonblocking(int socket, unsigned long request, int on) {
  if (request != FIONBIO) return -1;
  const int flags = ::fcntl(socket, F_GETFL, 0);
  if (flags < 0) return -1;
  const bool isOn = (flags & O_NONBLOCK) != 0;
  if (isOn == (on != 0)) return 0;
  const int wanted = on != 0 ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  return ::fcntl(socket, F_SETFL, wanted) < 0 ? -1 : 0;
}

namespace {

int fail_closed(int socket) {
  const int saved = errno;
  ::close(socket);
  errno = saved;
  return -1;
}

}  // namespace

int connect_attempt(int socket, const sockaddr* address, socklen_t length, int tries) {
  if (set_nonblocking(socket, FIONBIO, 1) != 0) return fail_closed(socket);
  if (::connect(socket, address, length) == 0) return 0;
  if (errno != EINPROGRESS) return fail_closed(socket);
  for (int i = 0; i < tries; ++i) {
    pollfd p{socket, POLLOUT, 0};
    const int ready = ::poll(&p, 1, 1000);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return fail_closed(socket);
    }
    if (ready == 0) continue;
    int optval = 0;
    socklen_t optlen = sizeof optval;
    const int retval = ::getsockopt(socket, SOL_SOCKET, SO_ERROR, &optval, &optlen);
    log_debug("connect_attempt: retval = %d  optval = %d", retval, optval);
    if (retval != 0) return fail_closed(socket);
    if (optval == 0) return 0;
    errno = optval;
    return fail_closed(socket);
  }
  log_error("Timeout in connect");
  errno = ETIMEDOUT;
  return fail_closed(socket);
}

namespace {

// Reads one of the kernel's TCP tables. Its addresses are the bytes of the
// address as the kernel holds them, printed as one hexadecimal word in the
// host's order; reading the text back into a word in the host's order gives
// those same bytes, so they are compared as bytes and the host's order
// never matters.
bool owner_in_table(const char* path, const std::uint8_t* wanted, std::size_t wanted_size,
                    bool v6, std::uint16_t port, std::uint32_t& uid) {
  std::FILE* table = std::fopen(path, "re");
  if (table == nullptr) return false;
  char line[512];
  bool found = false;
  (void)std::fgets(line, sizeof line, table);  // the column heads
  while (!found && std::fgets(line, sizeof line, table) != nullptr) {
    char local[64];
    unsigned local_port = 0, state = 0;
    unsigned long owner = 0;
    if (std::sscanf(line, " %*d: %63[0-9A-Fa-f]:%x %*[0-9A-Fa-f]:%*x %x %*x:%*x %*x:%*x %*x %lu",
                    local, &local_port, &state, &owner) != 4)
      continue;
    if (state != 0x0A || local_port != port) continue;  // 0A: listening
    const std::size_t words = v6 ? 4 : 1;
    if (std::strlen(local) != words * 8) continue;
    std::uint8_t bytes[16];
    for (std::size_t w = 0; w < words; ++w) {
      char word_text[9] = {};
      std::memcpy(word_text, local + 8 * w, 8);
      const std::uint32_t word = static_cast<std::uint32_t>(std::strtoul(word_text, nullptr, 16));
      std::memcpy(bytes + 4 * w, &word, 4);
    }
    static const std::uint8_t zeros[16] = {};
    const bool any = std::memcmp(bytes, zeros, words * 4) == 0;
    if (any || (words * 4 == wanted_size && std::memcmp(bytes, wanted, wanted_size) == 0)) {
      uid = static_cast<std::uint32_t>(owner);
      found = true;
    }
  }
  std::fclose(table);
  return found;
}

}  // namespace

int listening_socket_owner(std::uint32_t address, std::uint16_t port, std::uint32_t& uid) {
  const std::uint8_t v4[4] = {static_cast<std::uint8_t>(address >> 24),
                              static_cast<std::uint8_t>(address >> 16),
                              static_cast<std::uint8_t>(address >> 8),
                              static_cast<std::uint8_t>(address)};
  // The same address as an IPv6 socket sees it (::ffff:a.b.c.d).
  std::uint8_t mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  std::memcpy(mapped + 12, v4, 4);
  if (owner_in_table("/proc/thread-self/net/tcp", v4, sizeof v4, false, port, uid)) return 0;
  if (owner_in_table("/proc/thread-self/net/tcp6", mapped, sizeof mapped, true, port, uid)) return 0;
  return -1;
}

}  // namespace redir
