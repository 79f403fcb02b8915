// Address text and the owner of a listening socket.
#include <divertHijacker/wrap.h>


#include <cstdlib>

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace redir {

void format_ipv4(char* buffer, std::uint32_t address, std::size_t size) {
  std::snprintf(buffer, size, "%u.%u.%u.%u", static_cast<unsigned>((address >> 24) & 0xff),
                static_cast<unsigned>((address >> 16) & 0xff),
                static_cast<unsigned>((address >> 8) & 0xff), static_cast<unsigned>(address & 0xff));
}

namespace {

// The socket-diagnostics socket of the calling thread, made at its first
// question and kept: a new connection's owner check is then two system
// calls, not five. Closed with the thread, or after a failure (the next
// question makes a new one).
class diag_socket {
 public:
  ~diag_socket() { reset(); }
  int get() {
    if (fd_ < 0) {
      fd_ = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
      if (fd_ >= 0) {
        // The kernel answers at once; a missing answer must not hold a
        // connection for ever.
        const timeval limit{1, 0};
        (void)::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      }
    }
    return fd_;
  }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  std::uint32_t next_sequence() { return ++sequence_; }

 private:
  int fd_ = -1;
  std::uint32_t sequence_ = 0;
};

thread_local diag_socket diag;

}  // namespace

int listening_socket_owner(std::uint32_t address, std::uint16_t port, std::uint32_t& uid) {
  const int fd = diag.get();
  if (fd < 0) return -1;
  // One socket, not a dump: the kernel looks up the socket a connection to
  // address:port would reach, as it does for a connecting client.
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  const std::uint32_t sequence = diag.next_sequence();
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.header.nlmsg_seq = sequence;
  message.request.sdiag_family = AF_INET;
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = ~0u;
  message.request.id.idiag_sport = htons(port);
  message.request.id.idiag_src[0] = htonl(address);
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(sizeof message)) {
    diag.reset();
    return -1;
  }
  // The answer is the one with this question's number: one left over from
  // an earlier question that gave up is passed over.
  for (;;) {
    alignas(nlmsghdr) char reply[8192];
    const ssize_t n = ::recv(fd, reply, sizeof reply, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < static_cast<ssize_t>(sizeof(nlmsghdr))) {
      diag.reset();
      return -1;
    }
    const auto* header = reinterpret_cast<const nlmsghdr*>(reply);
    if (!NLMSG_OK(header, static_cast<unsigned>(n))) {
      diag.reset();
      return -1;
    }
    if (header->nlmsg_seq != sequence) continue;
    if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY || header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
      return -1;  // NLMSG_ERROR: no such socket
    const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
    if (found->idiag_state != TCP_LISTEN) return -1;
    uid = found->idiag_uid;
    return 0;
  }
}

port_holder engine_port_holder(const port_owner_lookup& owner_of, std::uint32_t address, std::uint16_t port,
                               std::uint32_t uid) {
  std::uint32_t owner = 0;
  const bool found = owner_of ? owner_of(address, port, owner) : listening_socket_owner(address, port, owner) == 0;
  if (!found) return port_holder::nobody;
  return owner == uid ? port_holder::user : port_holder::another_user;
}

}  // namespace redir
