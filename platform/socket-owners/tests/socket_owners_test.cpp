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
#include <functional>
#include <set>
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
  // `reuse`: with SO_REUSEADDR, as an engine may listen beside a socket
  // on its port that does not listen.
  listener(std::uint32_t address, std::uint32_t uid, std::uint16_t want = 0, bool reuse = false) {
    const auto before = static_cast<uid_t>(::syscall(SYS_setfsuid, uid));
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::syscall(SYS_setfsuid, before);
    const int on = 1;
    if (reuse) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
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

// Runs `body` with the kernel's lookup on a thread of its own in a fresh
// network namespace, loopback up (unsharing moves the calling thread only:
// the questions are asked from that thread, the test's own stays where it
// was). Returns why it cannot, or "".
std::string in_fresh_namespace(const std::function<void(platformsocketowners::SocketOwners&)>& body) {
  std::string skipped;
  std::thread([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      skipped = std::string("cannot make a network namespace: ") + std::strerror(errno);
      return;
    }
    if (!loopback_up()) {
      ADD_FAILURE() << "cannot bring up loopback: " << std::strerror(errno);
      return;
    }
    body(*platformsocketowners::make_linux_socket_owners());
  }).join();
  return skipped;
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
  const std::string skipped = in_fresh_namespace([](platformsocketowners::SocketOwners& owners) {
    listener mine(kLoopback, 0);
    listener theirs(kLoopback, kOther);
    listener everywhere(INADDR_ANY, kOther);
    expect_owner(owners.listener_owner(kLoopback, mine.port), Status::Listening, 0, "root's socket");
    expect_owner(owners.listener_owner(kLoopback, theirs.port), Status::Listening, kOther, "another user's");
    expect_owner(owners.listener_owner(kLoopback, everywhere.port), Status::Listening, kOther,
                 "a socket on every address takes loopback's connections");
    expect_owner(owners.listener_owner(kLoopback + 1, theirs.port), Status::NoListener, 0,
                 "a socket on 127.0.0.1 does not take 127.0.0.2's");
    // Every listener in one question: the ports each holds where a
    // connection to an address would reach them.
    {
      const std::vector<platformsocketowners::Listener> all = owners.listeners();
      EXPECT_EQ(platformsocketowners::ports_listened(all, kOther, kLoopback),
                (std::set<std::uint16_t>{theirs.port, everywhere.port}));
      EXPECT_EQ(platformsocketowners::ports_listened(all, kOther, kLoopback + 1),
                (std::set<std::uint16_t>{everywhere.port}));
      EXPECT_EQ(platformsocketowners::ports_listened(all, 0, kLoopback), (std::set<std::uint16_t>{mine.port}));
    }

    // A connected socket on the port is no listener.
    const std::uint16_t port = mine.port;
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(kLoopback);
    to.sin_port = htons(port);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to), 0) << std::strerror(errno);
    mine.stop();
    expect_owner(owners.listener_owner(kLoopback, port), Status::NoListener, 0, "the listener ended");

    // The port changes hands: the next question sees the new holder.
    listener taken(kLoopback, kOther, port);
    expect_owner(owners.listener_owner(kLoopback, port), Status::Listening, kOther, "taken over");
    ::close(client);
  });
  if (!skipped.empty()) GTEST_SKIP() << skipped;
}

// A socket of the user's on `local`:`port` (port 0: the kernel's choice),
// made with SO_REUSEADDR and connected to `peer`:`peer_port`: what a mail
// client's connection looks like when its local port is the one an engine
// listens on, or what an engine keeps of a connection after its listener
// ended. -1 when it cannot be made.
int connected_from(std::uint32_t uid, std::uint32_t local, std::uint16_t port, std::uint32_t peer,
                   std::uint16_t peer_port) {
  const auto before = static_cast<uid_t>(::syscall(SYS_setfsuid, uid));
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ::syscall(SYS_setfsuid, before);
  const int on = 1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(local);
  a.sin_port = htons(port);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(peer);
  to.sin_port = htons(peer_port);
  if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

// Only a listening socket holds a port: another user's connected socket on
// the engine's port (a mail client whose local port happens to be it, made
// before the engine listened on every address there) is not its holder,
// neither while the engine listens nor once it has stopped. Should the
// lookup take a socket in any state, that user would seem to hold the
// engine's port and the engine's rule would go.
TEST(LinuxSocketOwners, AConnectedSocketOfAnotherUserOnThePortHoldsNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "a network namespace and sockets of another user need root";
  constexpr std::uint32_t kEngineUser = 1000;
  const std::string skipped = in_fresh_namespace([](platformsocketowners::SocketOwners& owners) {
    listener server(kLoopback, 0);
    const int client = connected_from(kOther, kLoopback, 0, kLoopback, server.port);
    ASSERT_GE(client, 0) << std::strerror(errno);
    sockaddr_in local{};
    socklen_t length = sizeof local;
    ASSERT_EQ(::getsockname(client, reinterpret_cast<sockaddr*>(&local), &length), 0);
    const std::uint16_t port = ntohs(local.sin_port);
    expect_owner(owners.listener_owner(kLoopback, port), Status::NoListener, 0,
                 "nothing listens there: the connected socket is no holder");
    {
      // The engine listens on every address, on the same port.
      listener engine(INADDR_ANY, kEngineUser, port, true);
      ASSERT_EQ(engine.port, port);
      expect_owner(owners.listener_owner(kLoopback, port), Status::Listening, kEngineUser,
                   "the engine's socket holds the port, not the other user's connected one");
    }
    expect_owner(owners.listener_owner(kLoopback, port), Status::NoListener, 0, "the engine stopped");
    ::close(client);
  });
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
