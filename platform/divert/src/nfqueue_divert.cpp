// Linux divert endpoints over netfilter queues. The firewall queues the
// packets to queue number P; each one stays held in the kernel until we give
// it a verdict: accept with our (possibly rewritten) bytes, or drop. Nothing
// is sent on a raw socket, so a packet keeps its place in the stack (its
// hook, its socket, its route decision redone by the kernel when the
// addresses change).
#include <platformdivert/divert.h>

// netinet/in.h before the netfilter headers, which otherwise pull in the
// kernel's clashing definitions.
#include <netinet/in.h>
#include <libnetfilter_queue/libnetfilter_queue.h>
#include <linux/netfilter.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

namespace platformdivert {

namespace {

// A netlink message carries the packet plus its attributes.
constexpr std::size_t kNetlinkBufferSize = 65536 + 4096;
constexpr int kCopyRange = 0xffff;
// The caller's descriptors one wait() watches besides the queue, at most.
constexpr std::size_t kMostWatched = 8;
// Packets the kernel may hold for us at once, and the socket buffer that
// carries them to us; a burst beyond that is dropped by the kernel and
// retransmitted by TCP.
constexpr std::uint32_t kQueueLength = 4096;
constexpr unsigned int kReceiveBuffer = 8u * 1024 * 1024;
// Packets kept for the owner that came while the endpoint itself asked
// the kernel something (its setting up); more are dropped.
constexpr std::size_t kMostKept = 256;

constexpr int kCapNetAdmin = 12;

// True when this process holds CAP_NET_ADMIN in its effective set. The
// kernel answers EPERM both to a caller without it and to a bind of a queue
// that another socket holds; only the second means "taken".
bool hasNetAdmin() {
  std::FILE* status = std::fopen("/proc/self/status", "re");
  if (status == nullptr) return false;
  char line[256];
  unsigned long long effective = 0;
  bool found = false;
  while (std::fgets(line, sizeof line, status) != nullptr) {
    if (std::sscanf(line, "CapEff: %llx", &effective) == 1) {
      found = true;
      break;
    }
  }
  std::fclose(status);
  return found && (effective & (1ULL << kCapNetAdmin)) != 0;
}

class NfqueueEndpoint : public DivertEndpoint {
 public:
  NfqueueEndpoint() : m_buffer(kNetlinkBufferSize) {}

  ~NfqueueEndpoint() override {
    m_closing = true;
    if (m_queue != nullptr) nfq_destroy_queue(m_queue);
    if (m_handle != nullptr) nfq_close(m_handle);
  }

  // Returns 0, or an errno value.
  int start(std::uint16_t port) {
    m_port = port;
    errno = 0;
    m_handle = nfq_open();
    if (m_handle == nullptr) return errno != 0 ? errno : EPERM;
    // The redirector starts firewall commands; they must not inherit the
    // queue.
    if (::fcntl(nfq_fd(m_handle), F_SETFD, FD_CLOEXEC) != 0) return errno;
    errno = 0;
    m_queue = nfq_create_queue(m_handle, port, &NfqueueEndpoint::onPacket, this);
    if (m_queue == nullptr) {
      const int error = errno != 0 ? errno : EPERM;
      if (error == EBUSY || (error == EPERM && hasNetAdmin())) return EADDRINUSE;
      return error;
    }
    // Until the copy mode is set the kernel queues nothing to us (it drops
    // what the rules send here): everything else is set first. Large
    // segments as one packet: cutting them up for us costs more than
    // everything else the owner does with them. And the sender's uid, which
    // the owner checks on every opening packet.
    const std::uint32_t flags = NFQA_CFG_F_GSO | NFQA_CFG_F_UID_GID;
    if (nfq_set_queue_flags(m_queue, flags, flags) < 0) return errno != 0 ? errno : EIO;
    // Not fatal: the defaults work, only with less room for bursts.
    (void)nfq_set_queue_maxlen(m_queue, kQueueLength);
    (void)nfnl_rcvbufsiz(nfq_nfnlh(m_handle), kReceiveBuffer);
    // A packet queued while the kernel's answer to this is on its way comes
    // before that answer, and is kept for the owner (take).
    if (nfq_set_mode(m_queue, NFQNL_COPY_PACKET, kCopyRange) < 0) return errno != 0 ? errno : EIO;
    return 0;
  }

  std::uint16_t port() const override { return m_port; }

  using DivertEndpoint::wait;
  WaitResult wait(std::chrono::milliseconds timeout, pollfd* also, std::size_t count) override {
    pollfd fds[kMostWatched + 1];
    if (count > kMostWatched) {
      errno = EINVAL;
      return WaitResult::Failed;
    }
    fds[0] = {nfq_fd(m_handle), POLLIN, 0};
    for (std::size_t i = 0; i < count; ++i) fds[i + 1] = {also[i].fd, also[i].events, 0};
    // A packet kept for the owner is there already.
    const int n =
        ::poll(fds, static_cast<nfds_t>(count + 1), m_kept.empty() ? static_cast<int>(timeout.count()) : 0);
    if (!m_kept.empty()) {
      for (std::size_t i = 0; i < count; ++i) also[i].revents = n > 0 ? fds[i + 1].revents : 0;
      return WaitResult::Readable;
    }
    for (std::size_t i = 0; i < count && n >= 0; ++i) also[i].revents = fds[i + 1].revents;
    if (n > 0) return WaitResult::Readable;
    if (n == 0) return WaitResult::Timeout;
    return errno == EINTR ? WaitResult::Interrupted : WaitResult::Failed;
  }

  long receive(std::uint8_t* buffer, std::size_t capacity, PacketOrigin& origin) override {
    if (!m_kept.empty()) {
      kept_packet& first = m_kept.front();
      const std::size_t n = std::min(capacity, first.bytes.size());
      std::memcpy(buffer, first.bytes.data(), n);
      origin = first.origin;
      m_kept.pop_front();
      return static_cast<long>(n);
    }
    const ssize_t n = ::recv(nfq_fd(m_handle), m_buffer.data(), m_buffer.size(), MSG_DONTWAIT);
    if (n < 0) return -1;
    m_target = buffer;
    m_capacity = capacity;
    m_copied = 0;
    m_origin = &origin;
    nfq_handle_packet(m_handle, reinterpret_cast<char*>(m_buffer.data()), static_cast<int>(n));
    m_target = nullptr;
    m_origin = nullptr;
    if (m_copied == 0) errno = 0;
    return static_cast<long>(m_copied);
  }

  long send(const std::uint8_t* packet, std::size_t length, const PacketOrigin& origin,
            std::optional<std::uint32_t> mark) override {
    if (length == 0 || length > static_cast<std::size_t>(kCopyRange)) {
      errno = EINVAL;
      return -1;
    }
    std::lock_guard<std::mutex> lock(m_verdictMutex);
    const int result =
        mark ? nfq_set_verdict2(m_queue, origin.packetId, NF_ACCEPT, *mark, static_cast<std::uint32_t>(length),
                                packet)
             : nfq_set_verdict(m_queue, origin.packetId, NF_ACCEPT, static_cast<std::uint32_t>(length), packet);
    if (result < 0) return -1;
    return static_cast<long>(length);
  }

  int accept(const PacketOrigin& origin) override {
    std::lock_guard<std::mutex> lock(m_verdictMutex);
    return nfq_set_verdict(m_queue, origin.packetId, NF_ACCEPT, 0, nullptr) < 0 ? -1 : 0;
  }

  int drop(const PacketOrigin& origin) override {
    std::lock_guard<std::mutex> lock(m_verdictMutex);
    return nfq_set_verdict(m_queue, origin.packetId, NF_DROP, 0, nullptr) < 0 ? -1 : 0;
  }

 private:
  static int onPacket(nfq_q_handle* queue, nfgenmsg*, nfq_data* data, void* self) {
    return static_cast<NfqueueEndpoint*>(self)->take(queue, data);
  }

  int take(nfq_q_handle* queue, nfq_data* data) {
    // Closing: the queue was unbound before its answer is read, and the
    // kernel dropped what it held then; what still comes is read no more.
    if (m_closing) return 0;
    const nfqnl_msg_packet_hdr* header = nfq_get_msg_packet_hdr(data);
    if (header == nullptr) return 0;
    const std::uint32_t id = ntohl(header->packet_id);
    unsigned char* payload = nullptr;
    const int length = nfq_get_payload(data, &payload);
    if (length > 0 && m_target != nullptr && m_copied == 0) {
      const std::size_t n = std::min(m_capacity, static_cast<std::size_t>(length));
      std::memcpy(m_target, payload, n);
      m_copied = n;
      describe(header, data, *m_origin);
      return 0;
    }
    // One that came while this endpoint asked the kernel something (its
    // own setting up reads what comes before the answer) is kept for the
    // owner. Never let go unanswered: a packet the firewall sends here
    // must not reach its destination past the owner.
    // What else was read, and the answer awaited, are still read (a
    // positive return).
    if (length > 0 && m_kept.size() < kMostKept) {
      kept_packet kept{std::vector<std::uint8_t>(payload, payload + length), {}};
      describe(header, data, kept.origin);
      m_kept.push_back(std::move(kept));
      return 1;
    }
    std::lock_guard<std::mutex> lock(m_verdictMutex);
    return nfq_set_verdict(queue, id, NF_DROP, 0, nullptr);
  }

  static void describe(const nfqnl_msg_packet_hdr* header, nfq_data* data, PacketOrigin& origin) {
    const bool inbound = header->hook == NF_INET_PRE_ROUTING || header->hook == NF_INET_LOCAL_IN;
    origin.direction = inbound ? Direction::Inbound : Direction::Outbound;
    origin.interfaceIndex = inbound ? nfq_get_indev(data) : nfq_get_outdev(data);
    origin.packetId = ntohl(header->packet_id);
    std::uint32_t uid = 0;
    origin.ownerUid = nfq_get_uid(data, &uid) > 0 ? std::optional<std::uint32_t>(uid) : std::nullopt;
    const std::uint32_t info = nfq_get_skbinfo(data);
    origin.checksumPending = (info & NFQA_SKB_CSUMNOTREADY) != 0;
    origin.outboundLargeSegment = !inbound && (info & NFQA_SKB_GSO) != 0;
  }

  struct kept_packet {
    std::vector<std::uint8_t> bytes;
    PacketOrigin origin;
  };

  nfq_handle* m_handle = nullptr;
  nfq_q_handle* m_queue = nullptr;
  std::uint16_t m_port = 0;
  std::vector<std::uint8_t> m_buffer;
  std::uint8_t* m_target = nullptr;
  std::size_t m_capacity = 0;
  std::size_t m_copied = 0;
  PacketOrigin* m_origin = nullptr;
  std::deque<kept_packet> m_kept;
  bool m_closing = false;
  // Verdicts come from the loop and from workers.
  std::mutex m_verdictMutex;
};

class NfqueueDivertService : public DivertService {
 public:
  std::unique_ptr<DivertEndpoint> open(std::uint16_t port) override {
    auto endpoint = std::make_unique<NfqueueEndpoint>();
    const int error = endpoint->start(port);
    if (error != 0) {
      endpoint.reset();
      errno = error;
      return nullptr;
    }
    return endpoint;
  }
};

}  // namespace

std::unique_ptr<DivertService> makeLinuxDivertService() {
  return std::make_unique<NfqueueDivertService>();
}

}  // namespace platformdivert
