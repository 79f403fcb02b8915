// The in-memory divert service behaves as the contract says, so tests of
// the redirector can rely on it.
#include <platformdivert/simulated_divert.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

#include <unistd.h>

using namespace platformdivert;
using namespace std::chrono_literals;

// Port 38000 is held without an endpoint, and 38001 always fails with EPERM. 38002 is refused only
// while its endpoint lives, and openAttempts lists all five calls, the three refused ones
// included.
TEST(SimulatedDivert, PortInUseAndOtherErrorsAreReportedThroughErrno) {
  SimulatedDivertService service;
  service.setPortInUse(38000);
  service.setOpenError(38001, EPERM);
  errno = 0;
  EXPECT_EQ(service.open(38000), nullptr);
  EXPECT_EQ(errno, EADDRINUSE);
  EXPECT_EQ(service.open(38001), nullptr);
  EXPECT_EQ(errno, EPERM);
  auto endpoint = service.open(38002);
  ASSERT_NE(endpoint, nullptr);
  EXPECT_EQ(endpoint->port(), 38002);
  EXPECT_EQ(service.open(38002), nullptr) << "a port is held while its endpoint lives";
  EXPECT_EQ(errno, EADDRINUSE);
  endpoint.reset();
  EXPECT_NE(service.open(38002), nullptr);
  EXPECT_EQ(service.openAttempts(), (std::vector<std::uint16_t>{38000, 38001, 38002, 38002, 38002}));
}

TEST(SimulatedDivert, PacketsGoThroughInOrderWithTheirOrigin) {
  SimulatedDivertService service;
  auto endpoint = service.open(1);
  ASSERT_NE(endpoint, nullptr);
  // Nothing has been injected yet, so the 10 ms pass with no packet.
  EXPECT_EQ(endpoint->wait(10ms), WaitResult::Timeout);

  // The service numbers these 1 and 2, and receive() hands them out in that order.
  service.inject({1, 2, 3, 4, 5}, {Direction::Inbound, 7});
  service.inject({9}, {Direction::Outbound, 0});
  ASSERT_EQ(endpoint->wait(1s), WaitResult::Readable);
  std::uint8_t buffer[3];
  PacketOrigin origin;
  // Five bytes go into a three-byte buffer, and the count returned is what was copied.
  EXPECT_EQ(endpoint->receive(buffer, sizeof buffer, origin), 3) << "a long packet is cut";
  EXPECT_EQ(origin.direction, Direction::Inbound);
  EXPECT_EQ(origin.interfaceIndex, 7u);
  EXPECT_EQ(endpoint->receive(buffer, sizeof buffer, origin), 1);
  EXPECT_EQ(origin.direction, Direction::Outbound);
  // With the inbox empty, receive returns -1 with EAGAIN rather than waiting.
  EXPECT_EQ(endpoint->receive(buffer, sizeof buffer, origin), -1);
  EXPECT_EQ(errno, EAGAIN);

  const std::uint8_t packet[] = {0x45, 0};
  // Succeeds only because the origin names a held packet's id. A second answer for the same id
  // finds none and fails.
  EXPECT_EQ(endpoint->send(packet, sizeof packet, {Direction::Inbound, 3, 1}), 2);
  ASSERT_TRUE(service.waitForSent(1, 1s));
  EXPECT_EQ(service.sent()[0].bytes, (PacketBytes{0x45, 0}));
  EXPECT_EQ(service.sent()[0].origin.interfaceIndex, 3u);
  EXPECT_EQ(endpoint->send(packet, sizeof packet, {Direction::Inbound, 3, 1}), -1)
      << "a packet is answered once";
  // origin now holds the second packet, so once it is dropped held is empty.
  EXPECT_EQ(endpoint->drop(origin), 0);
  EXPECT_EQ(service.held(), 0u);
  EXPECT_EQ(service.dropped().size(), 1u);

  service.interruptNextWait();
  EXPECT_EQ(endpoint->wait(1s), WaitResult::Interrupted);
}

// What the stack tells of a packet reaches the owner, and a mark given
// with send() goes on with the packet.
TEST(SimulatedDivert, OriginDetailsInAndMarksOut) {
  SimulatedDivertService service;
  auto endpoint = service.open(1);
  PacketOrigin sent_with;
  sent_with.ownerUid = 1000;
  sent_with.checksumPending = true;
  service.inject(PacketBytes(20, 0), sent_with);
  service.inject(PacketBytes(20, 0), {});
  std::uint8_t buffer[64];
  PacketOrigin first, second;
  // The origin given to inject() reaches the owner unchanged except for its id. A default origin
  // has no uid and no pending checksum.
  ASSERT_EQ(endpoint->receive(buffer, sizeof buffer, first), 20);
  ASSERT_EQ(endpoint->receive(buffer, sizeof buffer, second), 20);
  EXPECT_EQ(first.ownerUid, std::optional<std::uint32_t>(1000));
  EXPECT_TRUE(first.checksumPending);
  EXPECT_EQ(second.ownerUid, std::nullopt);
  EXPECT_FALSE(second.checksumPending);
  // The mark is an arbitrary value that must come back in sent() as given; a send without one
  // records none.
  ASSERT_EQ(endpoint->send(buffer, 20, first, 0x947051d1u), 20);
  ASSERT_EQ(endpoint->send(buffer, 20, second), 20);
  EXPECT_EQ(service.sent()[0].mark, std::optional<std::uint32_t>(0x947051d1u));
  EXPECT_EQ(service.sent()[1].mark, std::nullopt);
}

// A wait that watches the caller's descriptors too ends for whichever is
// ready first, and tells which.
TEST(SimulatedDivert, AWaitAlsoWatchesTheCallersDescriptors) {
  SimulatedDivertService service;
  auto endpoint = service.open(1);
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  pollfd watch{pipe_ends[0], POLLIN, 0};
  // Neither the pipe nor the service is ready, so the poll path times out.
  EXPECT_EQ(endpoint->wait(10ms, &watch, 1), WaitResult::Timeout);

  ASSERT_EQ(::write(pipe_ends[1], "x", 1), 1);
  ASSERT_EQ(endpoint->wait(1s, &watch, 1), WaitResult::Readable);
  // revents tells the caller which of its descriptors ended the wait.
  EXPECT_EQ(watch.revents, POLLIN);
  char c;
  // Emptied so the pipe does not end the next wait.
  ASSERT_EQ(::read(pipe_ends[0], &c, 1), 1);

  // A packet that comes while it waits ends the wait too.
  std::thread later([&] { service.inject({1}, {}); });
  // Injected from another thread, the packet ends the wait whether it lands before the first check
  // or during the poll, through the eventfd.
  ASSERT_EQ(endpoint->wait(5s, &watch, 1), WaitResult::Readable);
  later.join();
  EXPECT_EQ(watch.revents, 0);
  std::uint8_t buffer[4];
  PacketOrigin origin;
  EXPECT_EQ(endpoint->receive(buffer, sizeof buffer, origin), 1);

  // An interruption is seen on the poll path as well.
  service.interruptNextWait();
  EXPECT_EQ(endpoint->wait(1s, &watch, 1), WaitResult::Interrupted);
  ::close(pipe_ends[0]);
  ::close(pipe_ends[1]);
}
