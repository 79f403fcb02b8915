// The netfilter-queue endpoint against the real kernel. Needs root: the test
// makes a network namespace of its own (on a thread of its own, so the rest
// of the process keeps its namespace), queues UDP packets to port 9999 there
// and checks that a taken packet is held back until we answer it: dropped,
// it never arrives; sent, it arrives with our bytes, and the sending
// socket's owner comes with it. A second endpoint on
// the same queue is refused as "in use". Where the namespace, the queue or
// the iptables rule cannot be had, the test skips and says why.
#include <platformdivert/divert.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <thread>

using namespace platformdivert;
using namespace std::chrono_literals;

namespace {

constexpr std::uint16_t kQueue = 7;
constexpr std::uint16_t kUdpPort = 9999;

struct Outcome {
  std::string skipReason;
  std::string failure;
};

bool bringLoopbackUp() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags |= IFF_UP;
  ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  ::close(fd);
  return ok;
}

bool queueRuleInstalled() {
  char command[512];
  std::snprintf(command, sizeof command,
                "iptables -w -A OUTPUT -p udp --dport %u -j NFQUEUE --queue-num %u >/dev/null 2>&1", kUdpPort,
                kQueue);
  return std::system(command) == 0;
}

int udpSocket(std::uint16_t bindPort) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(bindPort);
  if (bindPort != 0) ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  return fd;
}

// This thread's open descriptors (the process's: threads share them).
std::set<int> openDescriptors() {
  std::set<int> fds;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (const dirent* e = ::readdir(dir))
      if (e->d_name[0] != '.' && std::atoi(e->d_name) != ::dirfd(dir)) fds.insert(std::atoi(e->d_name));
    ::closedir(dir);
  }
  return fds;
}

bool readable(int fd, int milliseconds) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, milliseconds) > 0;
}

// Takes the queued datagram, checks what came with it, and sends it in
// again with a byte of ours; "" when all went as the contract says.
std::string takeRewriteAndSendIn(DivertEndpoint& endpoint, int receiver, std::size_t messageSize) {
  std::uint8_t packet[65540];
  PacketOrigin origin;
  if (endpoint.wait(2s) != WaitResult::Readable) return "the queued packet did not arrive";
  const long length = endpoint.receive(packet, sizeof packet, origin);
  if (length != static_cast<long>(20 + 8 + messageSize)) return "unexpected packet length " + std::to_string(length);
  if (packet[9] != 17 || packet[22] != (kUdpPort >> 8) || packet[23] != (kUdpPort & 0xff))
    return "the packet is not the UDP datagram sent";
  if (origin.direction != Direction::Outbound) return "a locally sent packet must be outbound";
  if (origin.ownerUid != std::optional<std::uint32_t>(::geteuid()))
    return "the sending socket's owner must come with the packet";
  if (readable(receiver, 200)) return "a taken packet must not be delivered before it is sent in again";
  // A byte of ours, and no UDP checksum: the one received may be pending,
  // and what is sent in counts as complete.
  packet[28] = 'D';
  packet[26] = packet[27] = 0;
  if (endpoint.send(packet, static_cast<std::size_t>(length), origin) != length)
    return std::string("send failed: ") + std::strerror(errno);
  if (!readable(receiver, 2000)) return "the packet sent in again was not delivered";
  char got[64] = {};
  ::recv(receiver, got, sizeof got, 0);
  return std::strcmp(got, "Diverted") == 0 ? "" : "the delivered payload is not the one sent in";
}

// This thread in a network namespace of its own with its loopback up;
// false, with the reason to skip, where that cannot be had.
bool inOwnNamespace(Outcome& out) {
  if (::unshare(CLONE_NEWNET) != 0) {
    out.skipReason = std::string("cannot make a network namespace (needs root): ") + std::strerror(errno);
    return false;
  }
  if (!bringLoopbackUp()) {
    out.skipReason = "cannot bring up the loopback interface in the namespace";
    return false;
  }
  return true;
}

void runInNamespace(Outcome& out) {
  if (!inOwnNamespace(out)) return;
  auto service = makeLinuxDivertService();
  const std::set<int> before = openDescriptors();
  auto endpoint = service->open(kQueue);
  if (endpoint == nullptr) {
    out.skipReason = std::string("netfilter queue not available: ") + std::strerror(errno);
    return;
  }
  for (const int fd : openDescriptors()) {
    if (before.count(fd) == 0 && (::fcntl(fd, F_GETFD) & FD_CLOEXEC) == 0) {
      out.failure = "the queue's descriptor is inherited by programs the owner starts";
      return;
    }
  }
  if (!queueRuleInstalled()) {
    out.skipReason = "this kernel or iptables cannot queue packets (NFQUEUE rule refused)";
    return;
  }
  errno = 0;
  if (service->open(kQueue) != nullptr || errno != EADDRINUSE) {
    out.failure = std::string("a held queue must be refused as in use, got: ") + std::strerror(errno);
    return;
  }

  const int receiver = udpSocket(kUdpPort);
  const int sender = udpSocket(0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(kUdpPort);
  const char message[] = "diverted";
  std::uint8_t packet[65540];
  PacketOrigin origin;

  // The caller's descriptors are watched beside the queue.
  int pipe_ends[2];
  if (::pipe(pipe_ends) != 0 || ::write(pipe_ends[1], "x", 1) != 1) {
    out.failure = "cannot make a pipe";
    return;
  }
  pollfd watch{pipe_ends[0], POLLIN, 0};
  const WaitResult forPipe = endpoint->wait(2s, &watch, 1);
  const bool pipeSeen = watch.revents == POLLIN;
  const bool noPacket = endpoint->receive(packet, sizeof packet, origin) < 0 && errno == EAGAIN;
  char c;
  (void)!::read(pipe_ends[0], &c, 1);
  if (forPipe != WaitResult::Readable || !pipeSeen || !noPacket) {
    out.failure = "a ready descriptor of the caller must end the wait, and no packet be made up for it";
    return;
  }

  const char dropped[] = "dropped!";
  ::sendto(sender, dropped, sizeof dropped, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  if (endpoint->wait(2s, &watch, 1) != WaitResult::Readable || watch.revents != 0 ||
      endpoint->receive(packet, sizeof packet, origin) <= 0 || endpoint->drop(origin) != 0) {
    out.failure = "the first packet could not be taken and dropped";
    return;
  }
  if (readable(receiver, 200)) {
    out.failure = "a dropped packet was delivered";
    return;
  }

  ::sendto(sender, message, sizeof message, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  out.failure = takeRewriteAndSendIn(*endpoint, receiver, sizeof message);
  ::close(receiver);
  ::close(sender);
  ::close(pipe_ends[0]);
  ::close(pipe_ends[1]);
}

}  // namespace

TEST(NfqueueDivert, TakesAQueuedPacketAndSendsItInAgain) {
  Outcome outcome;
  std::thread worker([&] { runInNamespace(outcome); });
  worker.join();
  if (!outcome.skipReason.empty()) GTEST_SKIP() << outcome.skipReason;
  EXPECT_EQ(outcome.failure, "");
}

namespace {

// Packets queued while an endpoint is being opened, with datagrams sent
// all the while: none may go on unanswered. Each opening ends unanswered
// (closed without a verdict): nothing may reach the receiver. What came
// while the endpoint was set up is handed to the owner by receive().
void openWhileSending(Outcome& out) {
  if (!inOwnNamespace(out)) return;
  if (!queueRuleInstalled()) {
    out.skipReason = "this kernel or iptables cannot queue packets (NFQUEUE rule refused)";
    return;
  }
  auto service = makeLinuxDivertService();
  const int receiver = udpSocket(kUdpPort);
  std::atomic<bool> sending{true};
  // The sender joins this thread's namespace.
  const int ns = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  std::thread sender([&] {
    if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) return;
    const int fd = udpSocket(0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(kUdpPort);
    while (sending) ::sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    ::close(fd);
  });
  long handed = 0;
  for (int i = 0; i < 100 && out.failure.empty(); ++i) {
    auto endpoint = service->open(kQueue);
    // Opened again at once, the queue is now and then still the last
    // endpoint's for a moment: that opening is left out.
    if (endpoint == nullptr && errno == EADDRINUSE) continue;
    if (endpoint == nullptr) {
      out.failure = std::string("the queue could not be opened: ") + std::strerror(errno);
      break;
    }
    std::uint8_t packet[65540];
    PacketOrigin origin;
    if (endpoint->wait(2s) == WaitResult::Readable && endpoint->receive(packet, sizeof packet, origin) > 0) ++handed;
    if (readable(receiver, 0)) out.failure = "a datagram went on while its endpoint was being opened";
  }
  sending = false;
  sender.join();
  if (ns >= 0) ::close(ns);
  if (out.failure.empty() && readable(receiver, 200)) out.failure = "a datagram went on without a verdict";
  if (out.failure.empty() && handed == 0) out.failure = "no queued datagram was handed to the owner";
  ::close(receiver);
}

}  // namespace

TEST(NfqueueDivert, NothingQueuedWhileTheEndpointOpensGoesOnUnanswered) {
  Outcome outcome;
  std::thread worker([&] { openWhileSending(outcome); });
  worker.join();
  if (!outcome.skipReason.empty()) GTEST_SKIP() << outcome.skipReason;
  EXPECT_EQ(outcome.failure, "");
}
