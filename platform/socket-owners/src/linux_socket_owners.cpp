// The owner of a listening socket, as the kernel's socket diagnostics tell.
#include <platformsocketowners/socket_owners.h>

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <map>

namespace platformsocketowners {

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

ListenerOwner failed(int error) {
  diag.reset();
  ListenerOwner answer;
  answer.status = ListenerOwner::Status::Failed;
  answer.error = error == EAGAIN || error == EWOULDBLOCK ? ETIMEDOUT : error;
  return answer;
}

class linux_socket_owners : public SocketOwners {
 public:
  ListenerOwner listener_owner(std::uint32_t address, std::uint16_t port) override;
  std::vector<Listener> listeners() override;
};

ListenerOwner linux_socket_owners::listener_owner(std::uint32_t address, std::uint16_t port) {
  const int fd = diag.get();
  if (fd < 0) return failed(errno);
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
      static_cast<ssize_t>(sizeof message))
    return failed(errno);
  // The answer is the one with this question's number: one left over from
  // an earlier question that gave up is passed over.
  for (;;) {
    alignas(nlmsghdr) char reply[8192];
    const ssize_t n = ::recv(fd, reply, sizeof reply, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed(errno);
    const auto* header = reinterpret_cast<const nlmsghdr*>(reply);
    if (n < static_cast<ssize_t>(sizeof(nlmsghdr)) || !NLMSG_OK(header, static_cast<unsigned>(n)))
      return failed(EPROTO);
    if (header->nlmsg_seq != sequence) continue;
    ListenerOwner answer;
    if (header->nlmsg_type == NLMSG_ERROR) {
      // ENOENT: no socket there. Anything else is the kernel's refusal.
      const int error = header->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr))
                            ? -static_cast<const nlmsgerr*>(NLMSG_DATA(header))->error
                            : EPROTO;
      if (error != ENOENT) return failed(error);
      return answer;
    }
    if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY || header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
      return failed(EPROTO);
    const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
    if (found->idiag_state != TCP_LISTEN) return answer;
    answer.status = ListenerOwner::Status::Listening;
    answer.uid = found->idiag_uid;
    return answer;
  }
}

std::vector<Listener> linux_socket_owners::listeners() {
  std::vector<Listener> out;
  const int fd = diag.get();
  if (fd < 0) return out;
  // A dump of the listening sockets alone: the kernel walks its table of
  // listeners, not every connection.
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  const std::uint32_t sequence = diag.next_sequence();
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  message.header.nlmsg_seq = sequence;
  message.request.sdiag_family = AF_INET;
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = 1u << TCP_LISTEN;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(sizeof message)) {
    (void)failed(errno);
    return {};
  }
  for (;;) {
    alignas(nlmsghdr) char reply[32768];
    const ssize_t n = ::recv(fd, reply, sizeof reply, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      (void)failed(n < 0 ? errno : EPROTO);
      return {};
    }
    unsigned left = static_cast<unsigned>(n);
    for (const auto* header = reinterpret_cast<const nlmsghdr*>(reply); NLMSG_OK(header, left);
         header = NLMSG_NEXT(header, left)) {
      // One left over from an earlier question that gave up is passed over.
      if (header->nlmsg_seq != sequence) continue;
      if (header->nlmsg_type == NLMSG_DONE) return out;
      if (header->nlmsg_type == NLMSG_ERROR || header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        (void)failed(EPROTO);
        return {};
      }
      const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
      if (found->idiag_state != TCP_LISTEN) continue;
      out.push_back({ntohl(found->id.idiag_src[0]), ntohs(found->id.idiag_sport), found->idiag_uid});
    }
  }
}

}  // namespace

std::set<std::uint16_t> ports_listened(const std::vector<Listener>& listening, std::uint32_t uid,
                                       std::uint32_t address) {
  // As the kernel finds the socket a connection reaches: one bound to the
  // address itself before one bound to every address.
  std::map<std::uint16_t, std::uint32_t> exact, any;
  for (const Listener& l : listening) {
    if (l.address == address) exact.emplace(l.port, l.uid);
    if (l.address == 0) any.emplace(l.port, l.uid);
  }
  std::set<std::uint16_t> out;
  for (const auto& [port, holder] : exact)
    if (holder == uid) out.insert(port);
  for (const auto& [port, holder] : any)
    if (holder == uid && exact.count(port) == 0) out.insert(port);
  return out;
}

std::unique_ptr<SocketOwners> make_linux_socket_owners() { return std::make_unique<linux_socket_owners>(); }

}  // namespace platformsocketowners
