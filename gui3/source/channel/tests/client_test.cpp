// The TCP client and the connection lock over loopback.
#include <guichannel/client.h>

#include <gui_test_support/channel_test_support.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using channel_test::LoopbackPeer;
using gui::Client;

// Restores the generous default after a test shortened the time-out.
class ClientTest : public ::testing::Test {
 protected:
  void TearDown() override { Client::setIoTimeout(m_saved); }
  std::chrono::milliseconds m_saved = Client::ioTimeout();
};

// Whether another thread can take and give back the connection lock within
// a second. The probe thread is detached: when the lock is held, it takes
// and frees the lock after the holder's release.
bool lockFreeForAnotherThread() {
  auto taken = std::make_shared<std::promise<void>>();
  auto done = taken->get_future();
  std::thread([taken] {
    gui::lockConnection();
    gui::unlockConnection();
    taken->set_value();
  }).detach();
  return done.wait_for(1s) == std::future_status::ready;
}

TEST_F(ClientTest, ReadReturnsWhatArrivedBeforeTheEnd) {
  LoopbackPeer peer([](int fd) {
    const std::vector<char> thirty(30, 'x');
    ::send(fd, thirty.data(), thirty.size(), 0);
  });
  Client client("127.0.0.1", peer.port(), false, false);
  client.reconnect(false);
  ASSERT_TRUE(client.isConnected());
  std::uint8_t buffer[64];
  EXPECT_EQ(client.read(buffer, 0), 0);
  EXPECT_EQ(client.read(buffer, sizeof buffer), 30);
  client.disconnect();
  EXPECT_TRUE(lockFreeForAnotherThread());
}

TEST_F(ClientTest, SilentPeerEndsTheReadAfterTheTimeOut) {
  std::promise<void> done;
  auto released = done.get_future().share();
  LoopbackPeer peer([released](int) { released.wait_for(10s); });
  Client::setIoTimeout(200ms);
  Client client("127.0.0.1", peer.port(), false, false);
  client.reconnect(false);
  ASSERT_TRUE(client.isConnected());
  std::uint8_t buffer[64];
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(client.read(buffer, sizeof buffer), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  client.disconnect();
  done.set_value();
}

TEST_F(ClientTest, WriteSendsEveryByteAndClosedPeerGivesMinusOne) {
  std::atomic<std::size_t> received{0};
  LoopbackPeer reader([&received](int fd) {
    char buffer[65536];
    ssize_t n;
    while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) received += static_cast<std::size_t>(n);
  });
  {
    Client client("127.0.0.1", reader.port(), false, false);
    client.reconnect(false);
    const std::vector<std::uint8_t> big(4 * 1024 * 1024, 0x5A);
    EXPECT_EQ(client.write(big.data(), big.size()), static_cast<int>(big.size()));
    client.disconnect();
  }

  LoopbackPeer closer([](int) {});  // closes each connection at once
  Client client("127.0.0.1", closer.port(), false, false);
  client.reconnect(false);
  ASSERT_TRUE(client.isConnected());
  std::this_thread::sleep_for(100ms);
  const std::vector<std::uint8_t> data(256 * 1024, 1);
  // Without MSG_NOSIGNAL the second write would raise SIGPIPE and end the test.
  int result = client.write(data.data(), data.size());
  if (result >= 0) result = client.write(data.data(), data.size());
  EXPECT_EQ(result, -1);
  client.disconnect();
  for (int i = 0; i < 50 && received < 4u * 1024 * 1024; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(received.load(), 4u * 1024 * 1024);
}

TEST_F(ClientTest, ReadNeverOpensAConnection) {
  LoopbackPeer peer([](int) {});
  Client client("127.0.0.1", peer.port(), false, false);
  std::uint8_t buffer[8];
  EXPECT_EQ(client.read(buffer, sizeof buffer), -1);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(peer.accepted(), 0);
}

TEST_F(ClientTest, UnreachableEngineFiveAttemptsThenUnconnectedAndLockFree) {
  Client client("127.0.0.1", channel_test::deadPort(), false, false);
  const auto start = std::chrono::steady_clock::now();
  client.reconnect(false);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(client.isConnected());
  EXPECT_GE(took, 4500ms);
  EXPECT_LT(took, 8s);
  EXPECT_TRUE(lockFreeForAnotherThread());
}

// The empty label makes the name malformed: the resolver refuses it without
// asking any server, so the outcome does not depend on this machine's
// name service.
const char kUnresolvable[] = "engine..invalid";

TEST_F(ClientTest, WriteToAnUnresolvableHostSaysSo) {
  Client client(kUnresolvable, 1, false, false);
  testing::internal::CaptureStdout();
  EXPECT_EQ(client.write("x", 1), -1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Socket Error: Could not resolve host 'engine..invalid'\n");
  EXPECT_FALSE(client.isSocketOpen());
}

// A thread waiting on a silent engine is freed by another thread's cancel;
// new connections are refused until resumed.
TEST_F(ClientTest, CancelEndsAWaitingReadAndRefusesUntilResumed) {
  std::promise<void> done;
  auto released = done.get_future().share();
  LoopbackPeer peer([released](int) { released.wait_for(10s); });
  Client client("127.0.0.1", peer.port(), false, false);
  client.reconnect(false);
  ASSERT_TRUE(client.isConnected());
  std::thread canceller([&client] {
    std::this_thread::sleep_for(200ms);
    client.cancelIo();
  });
  std::uint8_t buffer[64];
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(client.read(buffer, sizeof buffer), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  canceller.join();
  client.disconnect();
  done.set_value();

  LoopbackPeer other([](int) {});
  Client next("127.0.0.1", other.port(), false, false);
  next.cancelIo();
  next.reconnect(false);
  EXPECT_FALSE(next.isConnected());
  EXPECT_TRUE(lockFreeForAnotherThread());
  next.resumeIo();
  next.reconnect(false);
  EXPECT_TRUE(next.isConnected());
  next.disconnect();
}

// The library says what went wrong and leaves ending the program to its
// main; the connection lock is free again for the next try.
TEST(Client, FirstConnectionFailingThrowsWhatToTell) {
  const int port = channel_test::deadPort();
  struct Case {
    std::string host;
    std::string text;
  };
  for (const Case& c : {Case{"127.0.0.1", "Cannot connect to transformer"},
                        Case{kUnresolvable, "Cannot resolve transformer host 'engine..invalid'"}}) {
    SCOPED_TRACE(c.host);
    testing::internal::CaptureStderr();
    try {
      Client client(c.host, port, true, false);
      ADD_FAILURE() << "connected to a dead port";
    } catch (const gui::EngineUnreachable& e) {
      EXPECT_EQ(e.what(), c.text);
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(lockFreeForAnotherThread());
  }
}

TEST(ConnectionLock, HolderPassesAgainAndOneReleaseFreesIt) {
  LoopbackPeer peer([](int fd) {
    char c;
    ::recv(fd, &c, 1, 0);
  });
  Client client("127.0.0.1", peer.port(), false, false);
  client.reconnect(false);
  client.reconnect(false);  // same thread: does not block
  ASSERT_TRUE(client.isConnected());
  EXPECT_FALSE(lockFreeForAnotherThread());
  gui::unlockConnection();  // the holder's single release
  EXPECT_TRUE(lockFreeForAnotherThread());
  client.closeSocket();
}

TEST(ConnectionLock, OtherThreadWaitsUntilTheHolderDisconnects) {
  LoopbackPeer peer([](int fd) {
    char c;
    ::recv(fd, &c, 1, 0);
  });
  Client a("127.0.0.1", peer.port(), false, false);
  Client b("127.0.0.1", peer.port(), false, false);
  a.reconnect(false);
  ASSERT_TRUE(a.isConnected());

  std::atomic<bool> bConnected{false};
  std::thread other([&] {
    gui::unlockConnection();  // not the holder: does nothing
    b.reconnect(false);
    bConnected = b.isConnected();
    b.disconnect();
  });
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(bConnected);
  a.disconnect();
  other.join();
  EXPECT_TRUE(bConnected);
}

}  // namespace

namespace {

// A failed reconnect gives the lock back before it returns, so the next
// holder may already be writing the connection state: its result is the only
// thing the failing thread may go by. Here one thread fails (a host name that
// cannot be resolved fails at once) while others connect and disconnect.
TEST(ConnectionLock, FailedReconnectSaysSoAndLeavesTheLockToOthers) {
  LoopbackPeer peer([](int) {});
  Client good("127.0.0.1", peer.port(), false, false);
  ASSERT_TRUE(good.reconnect(false));

  std::atomic<int> failures{0};
  std::thread failing([&] {
    Client unresolvable("", peer.port(), false, false);
    for (int i = 0; i < 20; ++i) {
      if (!unresolvable.reconnect(false)) ++failures;
      std::this_thread::yield();
    }
  });
  std::thread connecting([&] {
    Client other("127.0.0.1", peer.port(), false, false);
    for (int i = 0; i < 20; ++i) {
      if (other.reconnect(false)) other.disconnect();
    }
  });
  std::this_thread::sleep_for(50ms);
  good.disconnect();  // lets both threads in
  failing.join();
  connecting.join();
  EXPECT_EQ(failures, 20);
  EXPECT_TRUE(lockFreeForAnotherThread());
}

}  // namespace
