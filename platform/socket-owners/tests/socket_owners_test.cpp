// The owner lookup against the real kernel, in a network namespace of the
// test's own (root only), and the table tests use in its place.
#include <platformsocketowners/simulated_socket_owners.h>
#include <platformsocketowners/socket_owners.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

namespace {

using platformsocketowners::ListenerOwner;
using Status = ListenerOwner::Status;

constexpr std::uint32_t kLoopback = 0x7f000001;
constexpr std::uint32_t kOther = 65534;

// A listening TCP socket on `address` (port chosen by the kernel, or
// `port`), made with the file-system uid `uid`: the kernel gives a socket
// the uid of its maker.
struct listener {
  int fd = -1;
  std::uint16_t port = 0;
  listener(std::uint32_t address, std::uint32_t uid, std::uint16_t want = 0) {
    const auto before = static_cast<uid_t>(::syscall(SYS_setfsuid, uid));
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::syscall(SYS_setfsuid, before);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(address);
    a.sin_port = htons(want);
    socklen_t length = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0)
      ADD_FAILURE() << "cannot listen: " << std::strerror(errno);
    port = ntohs(a.sin_port);
  }
  ~listener() { stop(); }
  void stop() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

bool loopback_up() {
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = s >= 0 && ::ioctl(s, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags |= IFF_UP;
  up = up && ::ioctl(s, SIOCSIFFLAGS, &request) == 0;
  if (s >= 0) ::close(s);
  return up;
}

void expect_owner(const ListenerOwner& got, Status status, std::uint32_t uid, const std::string& what) {
  EXPECT_EQ(got.status, status) << what << " (error " << got.error << ")";
  if (status == Status::Listening) {
    EXPECT_EQ(got.uid, uid) << what;
  }
}

}  // namespace

// In a namespace of its own the test knows every socket there is: two
// users listen, on loopback and on every address, and the answers follow
// each socket's end and a new holder on the same port.
TEST(LinuxSocketOwners, TellsTheHolderOfTheSocketAConnectionWouldReach) {
  if (::geteuid() != 0) GTEST_SKIP() << "a network namespace and sockets of another user need root";
  std::string skipped;
  // Unsharing the network namespace moves the calling thread only: the
  // questions are asked from that thread, the test's own stays where it was.
  std::thread([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      skipped = std::string("cannot make a network namespace: ") + std::strerror(errno);
      return;
    }
    if (!loopback_up()) {
      ADD_FAILURE() << "cannot bring up loopback: " << std::strerror(errno);
      return;
    }
    const auto owners = platformsocketowners::make_linux_socket_owners();
    listener mine(kLoopback, 0);
    listener theirs(kLoopback, kOther);
    listener everywhere(INADDR_ANY, kOther);
    expect_owner(owners->listener_owner(kLoopback, mine.port), Status::Listening, 0, "root's socket");
    expect_owner(owners->listener_owner(kLoopback, theirs.port), Status::Listening, kOther, "another user's");
    expect_owner(owners->listener_owner(kLoopback, everywhere.port), Status::Listening, kOther,
                 "a socket on every address takes loopback's connections");
    expect_owner(owners->listener_owner(kLoopback + 1, theirs.port), Status::NoListener, 0,
                 "a socket on 127.0.0.1 does not take 127.0.0.2's");

    // A connected socket on the port is no listener.
    const std::uint16_t port = mine.port;
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(kLoopback);
    to.sin_port = htons(port);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to), 0) << std::strerror(errno);
    mine.stop();
    expect_owner(owners->listener_owner(kLoopback, port), Status::NoListener, 0, "the listener ended");

    // The port changes hands: the next question sees the new holder.
    listener taken(kLoopback, kOther, port);
    expect_owner(owners->listener_owner(kLoopback, port), Status::Listening, kOther, "taken over");
    ::close(client);
  }).join();
  if (!skipped.empty()) GTEST_SKIP() << skipped;
}

// The twin answers from its table: a socket on the address itself before
// one on every address, nobody after a close, Failed while told to fail,
// and it counts the questions (tests hold the redirector to one per need).
TEST(SimulatedSocketOwners, AnswersFromItsTable) {
  platformsocketowners::SimulatedSocketOwners owners;
  owners.listen(kLoopback, 25, 1000);
  owners.listen(platformsocketowners::SimulatedSocketOwners::ANY_ADDRESS, 25, 2000);
  owners.listen(platformsocketowners::SimulatedSocketOwners::ANY_ADDRESS, 110, 3000);
  const struct {
    std::uint32_t address;
    std::uint16_t port;
    Status status;
    std::uint32_t uid;
  } cases[] = {
      {kLoopback, 25, Status::Listening, 1000},
      {kLoopback + 1, 25, Status::Listening, 2000},
      {kLoopback, 110, Status::Listening, 3000},
      {kLoopback, 143, Status::NoListener, 0},
  };
  for (const auto& c : cases)
    expect_owner(owners.listener_owner(c.address, c.port), c.status, c.uid, std::to_string(c.port));
  owners.close(kLoopback, 25);
  expect_owner(owners.listener_owner(kLoopback, 25), Status::Listening, 2000, "the one on every address is left");
  owners.fail_with(EMFILE);
  const ListenerOwner failed = owners.listener_owner(kLoopback, 110);
  EXPECT_EQ(failed.status, Status::Failed);
  EXPECT_EQ(failed.error, EMFILE);
  owners.fail_with(0);

  // Ports the table never named, and a hook that changes hands while the
  // question is asked.
  owners.listen_on_other_ports(4000);
  owners.close(kLoopback, 143);
  expect_owner(owners.listener_owner(kLoopback, 587), Status::Listening, 4000, "a port never named");
  expect_owner(owners.listener_owner(kLoopback, 143), Status::NoListener, 0, "a port that was closed");
  owners.on_question([&](std::uint16_t port) {
    if (port == 993) owners.listen(kLoopback, 993, 5000);
  });
  expect_owner(owners.listener_owner(kLoopback, 993), Status::Listening, 5000, "taken while asked");
  EXPECT_EQ(owners.asked(25), 3u);
  EXPECT_EQ(owners.asked(110), 2u);
}
