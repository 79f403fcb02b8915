// The connection tracking request of one TCP connection: ctnetlink
// attributes of its original tuple.
#include <platformfirewall/tracking_request.h>

#include <arpa/inet.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_conntrack.h>
#include <linux/netlink.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>

namespace platformfirewall {

std::vector<unsigned char> tracking_request(std::uint16_t message_type, std::uint16_t flags, std::uint32_t source,
                                            std::uint16_t source_port, std::uint32_t destination,
                                            std::uint16_t destination_port) {
  // The buffer is zeroed so that padding bytes go out as zero. The request fills 72 of the 256
  // bytes: 16 for the header, 4 for nfgenmsg, 12 for the three nested headers and 40 for the five
  // aligned values.
  alignas(nlmsghdr) unsigned char message[256] = {};
  std::size_t used = NLMSG_HDRLEN;
  auto* header = reinterpret_cast<nlmsghdr*>(message);
  // The high byte names the ctnetlink subsystem and the low byte the message within it.
  header->nlmsg_type = static_cast<std::uint16_t>((NFNL_SUBSYS_CTNETLINK << 8) | message_type);
  header->nlmsg_flags = flags;
  header->nlmsg_seq = 1;
  auto* family = reinterpret_cast<nfgenmsg*>(message + used);
  family->nfgen_family = AF_INET;
  family->version = NFNETLINK_V0;
  used += NLMSG_ALIGN(sizeof(nfgenmsg));
  // Attributes, nested ones closed when their content is in.
  const auto open_attr = [&](std::uint16_t type) {
    // The offset is returned so that close_attr can fill in the length once the content is in.
    const std::size_t at = used;
    auto* a = reinterpret_cast<nlattr*>(message + used);
    a->nla_type = static_cast<std::uint16_t>(type | NLA_F_NESTED);
    used += NLA_HDRLEN;
    return at;
  };
  const auto close_attr = [&](std::size_t at) {
    // The length spans the attribute's header and everything written after it. That is why inner
    // attributes are closed before outer ones, ip and proto before tuple.
    reinterpret_cast<nlattr*>(message + at)->nla_len = static_cast<std::uint16_t>(used - at);
  };
  const auto put = [&](std::uint16_t type, const void* value, std::size_t length) {
    auto* a = reinterpret_cast<nlattr*>(message + used);
    a->nla_type = type;
    // nla_len leaves out the padding, but `used` moves on by the aligned size. For example, a
    // 2-byte port gives nla_len 6 and moves `used` on by 8.
    a->nla_len = static_cast<std::uint16_t>(NLA_HDRLEN + length);
    std::memcpy(message + used + NLA_HDRLEN, value, length);
    used += NLA_ALIGN(NLA_HDRLEN + length);
  };
  // Callers pass host byte order, and ctnetlink wants network order.
  const std::uint32_t from = htonl(source), to = htonl(destination);
  const std::uint16_t from_port = htons(source_port), to_port = htons(destination_port);
  const std::uint8_t tcp = IPPROTO_TCP;
  const std::size_t tuple = open_attr(CTA_TUPLE_ORIG);
  const std::size_t ip = open_attr(CTA_TUPLE_IP);
  put(CTA_IP_V4_SRC, &from, sizeof from);
  put(CTA_IP_V4_DST, &to, sizeof to);
  close_attr(ip);
  const std::size_t proto = open_attr(CTA_TUPLE_PROTO);
  put(CTA_PROTO_NUM, &tcp, sizeof tcp);
  put(CTA_PROTO_SRC_PORT, &from_port, sizeof from_port);
  put(CTA_PROTO_DST_PORT, &to_port, sizeof to_port);
  close_attr(proto);
  close_attr(tuple);
  header->nlmsg_len = static_cast<std::uint32_t>(used);
  return std::vector<unsigned char>(message, message + used);
}

// A request with the connection's original tuple, answered with an
// acknowledgement.
bool forget_tracked_tcp(std::uint32_t source, std::uint16_t source_port, std::uint32_t destination,
                        std::uint16_t destination_port) {
  const std::vector<unsigned char> message =
      tracking_request(IPCTNL_MSG_CT_DELETE, NLM_F_REQUEST | NLM_F_ACK, source, source_port, destination,
                       destination_port);
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER);
  if (fd < 0) return false;
  // The one-second receive limit keeps a missing reply from blocking the caller.
  const timeval limit{1, 0};
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  // A zeroed address, with nl_pid 0, sends the request to the kernel.
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  bool gone = false;
  if (::sendto(fd, message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
      static_cast<ssize_t>(message.size())) {
    alignas(nlmsghdr) unsigned char reply[512];
    const ssize_t n = ::recv(fd, reply, sizeof reply, 0);
    const auto* answer = reinterpret_cast<const nlmsghdr*>(reply);
    // A failed recv returns -1 and so fails the size check. Only an NLMSG_ERROR reply with error
    // 0, the acknowledgement, counts as deleted, and a nonzero error leaves `gone` false.
    if (n >= static_cast<ssize_t>(NLMSG_HDRLEN + sizeof(nlmsgerr)) && answer->nlmsg_type == NLMSG_ERROR)
      gone = static_cast<const nlmsgerr*>(NLMSG_DATA(answer))->error == 0;
  }
  ::close(fd);
  // The result is also false when the request could not be sent whole.
  return gone;
}

}  // namespace platformfirewall
