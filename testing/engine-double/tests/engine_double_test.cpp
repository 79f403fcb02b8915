// The engine double's own checks: requests written out by hand, right and
// wrong in one respect each, must be accepted or reported as such. Without
// this, a channel test that finds no error in the double would prove little.
#include <engine_double/engine_double.h>

#include <cipherpp/base64.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <limits>
#include <utility>
#include <random>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using engine_double::Bytes;
using engine_double::EngineDouble;

const std::string kKeyId = "sixteen-char-id!";

std::string makeKey() {
  std::random_device device;
  std::vector<std::uint8_t> key(48);
  for (auto& b : key) b = static_cast<std::uint8_t>(device());
  cte::Base64Encoder encoder(false);
  encoder.process(key.data(), key.data() + key.size());
  encoder.finish();
  return std::string(encoder.output_data(), encoder.output_data() + encoder.output_size());
}

// A connection to port, or -1 when it was refused.
int connectOrRefused(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
  ::close(fd);
  return -1;
}

int connectTo(std::uint16_t port) {
  const int fd = connectOrRefused(port);
  EXPECT_GE(fd, 0);
  return fd;
}

// Header slots written out literally, 64 bytes in all.
std::string header(const std::string& version, const std::string& iface,
                   const std::string& datasize, const std::string& checksum,
                   const std::string& keyId = "") {
  std::string h(64, '\0');
  h.replace(0, version.size(), version);
  h.replace(4, iface.size(), iface);
  h.replace(8, datasize.size(), datasize);
  h.replace(16, checksum.size(), checksum);
  h.replace(24, keyId.size(), keyId);
  return h;
}

std::string datasizeText(std::size_t n) {
  char text[16];
  std::snprintf(text, sizeof text, "%04zu", n);
  return text;
}

// Waits until the double has accepted count connections and seen them all
// closed.
bool served(const EngineDouble& engine, int count) {
  for (int i = 0; i < 200 && engine.connectionsAccepted() < count; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  return engine.connectionsAccepted() >= count && engine.waitForIdle(2s);
}

// Fills bytes from offset on; false when the peer closes first.
bool receiveAll(int fd, std::string& bytes, std::size_t offset = 0) {
  while (offset < bytes.size()) {
    const ssize_t n = ::recv(fd, &bytes[offset], bytes.size() - offset, 0);
    if (n <= 0) return false;
    offset += static_cast<std::size_t>(n);
  }
  return true;
}

void sendAll(int fd, const std::string& bytes) {
  ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
}

class EngineDoubleTest : public ::testing::Test {
 protected:
  std::string seal(const std::string& plain, const std::string& key, const std::string& id) {
    const auto packet =
        engine_double::firstPacketCodec().seal(key, id, Bytes(plain.begin(), plain.end()));
    EXPECT_TRUE(packet);
    return std::string(packet->begin(), packet->end());
  }

  std::string m_key = makeKey();
};

TEST_F(EngineDoubleTest, ChecksEveryRequestSlotAndTheBody) {
  struct Case {
    const char* what;
    std::string version, iface, checksum, keyIdSlot;
    std::string plain;   // the plain body
    std::string key;     // "" for the channel key
    std::string packetKeyId;
    std::string error;   // "" when the request is well formed
  };
  const std::string otherKeyId = "another-16-chars";
  const std::string wrongKey = makeKey();
  const Case cases[] = {
      {"well formed", "1", "3", "00000397", "", "00050017", "", kKeyId, ""},
      {"version 2", "2", "3", "00000397", "", "00050017", "", kKeyId,
       "header version slot is not \"1\""},
      {"interface 5", "1", "5", "00000397", "", "00050017", "", kKeyId,
       "header interface slot is not \"3\""},
      {"checksum not %08d", "1", "3", "397", "", "00050017", "", kKeyId,
       "header checksum slot is not eight characters of \"%08d\""},
      {"checksum off by one", "1", "3", "00000398", "", "00050017", "", kKeyId,
       "header checksum 398 differs from the plain body's 397"},
      {"key_id filled", "1", "3", "00000397", "gui", "00050017", "", kKeyId,
       "header key_id slot is not empty"},
      {"another key id", "1", "3", "00000397", "", "00050017", "", otherKeyId,
       "request packet could not be opened: key id \"another-16-chars\" is not the channel's"},
      {"another key", "1", "3", "00000397", "", "00050017", wrongKey, kKeyId,
       "request packet could not be opened: MAC mismatch"},
      {"body marker 0006", "1", "3", "00000398", "", "00060017", "", kKeyId,
       "plain body does not start with \"0005\""},
      {"poll with a payload", "1", "3", "00000517", "", "00050017x", "", kKeyId,
       "command 0017 carries a payload"},
      {"passphrase lengths as %02d", "1", "3", "00001193", "", "0005001803abc03def", "", kKeyId,
       "passphrase change payload is not two \"%2d\"-framed passphrases"},
  };
  for (const Case& c : cases) {
    EngineDouble engine(m_key, kKeyId);
    engine.requireHandshake(false);
    const std::string packet = seal(c.plain, c.key.empty() ? m_key : c.key, c.packetKeyId);
    const int fd = connectTo(engine.port());
    sendAll(fd, header(c.version, c.iface, datasizeText(packet.size()), c.checksum, c.keyIdSlot) +
                    packet);
    ::close(fd);
    ASSERT_TRUE(served(engine, 1)) << c.what;
    const auto errors = engine.errors();
    if (c.error.empty()) {
      EXPECT_TRUE(errors.empty()) << c.what << ": " << ::testing::PrintToString(errors);
      ASSERT_EQ(engine.requests().size(), 1u) << c.what;
      EXPECT_EQ(engine.requests()[0].command, 17) << c.what;
    } else {
      EXPECT_EQ(errors, std::vector<std::string>{c.error}) << c.what;
    }
  }
}

TEST_F(EngineDoubleTest, DatasizeNotPrintedAsPercent04dIsReported) {
  const std::string packet = seal("00050017", m_key, kKeyId);
  // The packet is more than 99 and less than 1000 bytes long.
  ASSERT_EQ(std::to_string(packet.size()).size(), 3u);
  for (const std::string& datasize :
       {std::to_string(packet.size()), "00" + std::to_string(packet.size())}) {
    EngineDouble engine(m_key, kKeyId);
    engine.requireHandshake(false);
    const int fd = connectTo(engine.port());
    sendAll(fd, header("1", "3", datasize, "00000397") + packet);
    ::close(fd);
    ASSERT_TRUE(served(engine, 1)) << datasize;
    ASSERT_FALSE(engine.errors().empty()) << datasize;
    EXPECT_EQ(engine.errors()[0], "header datasize slot is not \"%04d\" text ended by zeros")
        << datasize;
  }
}

TEST_F(EngineDoubleTest, RequestDuringAnotherOpenExchangeIsAnOverlap) {
  EngineDouble engine(m_key, kKeyId);
  engine.requireHandshake(false);
  // "00050014" + "0000": the account status request, whose exchange stays
  // open until its client closes the connection.
  const std::string status = seal("000500140000", m_key, kKeyId);
  const int first = connectTo(engine.port());
  sendAll(first, header("1", "3", datasizeText(status.size()), "00000586") + status);
  ASSERT_TRUE(engine.waitForRequests(1, 2s));

  const std::string poll = seal("00050017", m_key, kKeyId);
  const int second = connectTo(engine.port());
  sendAll(second, header("1", "3", datasizeText(poll.size()), "00000397") + poll);
  ASSERT_TRUE(engine.waitForRequests(2, 2s));
  ::close(second);
  ::close(first);
  ASSERT_TRUE(served(engine, 2));
  EXPECT_EQ(engine.errors(),
            std::vector<std::string>{
                "overlapping exchanges: a request arrived while another exchange was open"});
}

bool connectionTaken(std::uint16_t port) {
  const int fd = connectOrRefused(port);
  if (fd >= 0) ::close(fd);
  return fd >= 0;
}

// A connection once the port takes one (within two seconds), or -1.
int connectOnceTaken(std::uint16_t port) {
  int fd = -1;
  for (int i = 0; i < 200 && (fd = connectOrRefused(port)) < 0; ++i) std::this_thread::sleep_for(10ms);
  return fd;
}

// The wire checksum of a plain body: signed bytes, remainder by 32768 after
// every addition, as "%08ld".
std::string wireChecksumText(const std::string& plain) {
  long sum = 0;
  for (const char c : plain) {
    sum += static_cast<signed char>(c);
    if (sum >= 32768) sum -= 32768;
    if (sum <= -32768) sum += 32768;
  }
  char text[std::numeric_limits<long>::digits10 + 3];  // every digit of a long, its sign and the end
  std::snprintf(text, sizeof text, "%08ld", sum);
  return text;
}

// From a request that announces a large body on, every connection is
// refused, while that request is still read and recorded; told, the double
// takes connections again on the same port.
TEST_F(EngineDoubleTest, RefusesConnectionsFromALargeRequestUntilTold) {
  EngineDouble engine(m_key, kKeyId);
  engine.requireHandshake(false);
  engine.refuseConnectionsFrom(100000);

  const std::string poll = seal("00050017", m_key, kKeyId);
  const int small = connectTo(engine.port());
  sendAll(small, header("1", "3", datasizeText(poll.size()), "00000397") + poll);
  ::close(small);
  ASSERT_TRUE(engine.waitForRequests(1, 2s));
  EXPECT_FALSE(engine.refusingConnections());
  EXPECT_TRUE(connectionTaken(engine.port()));

  // A text of half a megabyte: sent on a thread of its own, as it waits for
  // the double to read it.
  const std::string plain = "00050004" "0003" "ann" + std::string(500000, 'x');
  const std::string put = seal(plain, m_key, kKeyId);
  const int large = connectTo(engine.port());
  std::thread sender([&] {
    sendAll(large, header("1", "3", datasizeText(put.size()), wireChecksumText(plain)) + put);
    ::close(large);
  });
  for (int i = 0; i < 500 && !engine.refusingConnections(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(engine.refusingConnections());
  EXPECT_FALSE(connectionTaken(engine.port()));
  sender.join();
  ASSERT_TRUE(engine.waitForRequests(2, 5s));
  EXPECT_EQ(engine.requests()[1].name, "ann");
  EXPECT_FALSE(connectionTaken(engine.port()));

  engine.takeConnections();
  const int again = connectOnceTaken(engine.port());
  EXPECT_GE(again, 0);
  ::close(again);
  EXPECT_TRUE(engine.errors().empty()) << ::testing::PrintToString(engine.errors());
}

// What a strict engine refuses beyond a bad MAC, each alone in an otherwise
// good request: the sender's context id left all zero, a context tag far
// from the engine's clock, and a handshake out of order.
TEST_F(EngineDoubleTest, ReportsWhatAStrictEngineRefuses) {
  const Bytes hello = {'0', '0', '0', '5', '0', '0', '1', '5'};
  const Bytes poll = {'0', '0', '0', '5', '0', '0', '1', '7'};
  const auto now = static_cast<std::uint32_t>(std::time(nullptr));
  const Bytes someId(16, 0x5A);
  struct Case {
    const char* what;
    Bytes plain;
    Bytes contextId;
    std::uint32_t tag;
    bool emptyConnectionFirst;
    std::string checksum;
    std::vector<std::string> errors;  // the one error, by one of its beginnings
  };
  const Case cases[] = {
      {"the program's handshake", hello, someId, now, true, "00000395", {}},
      {"all-zero context id", hello, Bytes(16, 0), now, true, "00000395",
       {"request packet has an all-zero context id"}},
      {"tag an hour behind", hello, someId, now - 3600, true, "00000395",
       {"request packet's context tag is -360"}},  // -3600 or -3601: the clock moves
      {"tag an hour ahead", hello, someId, now + 3600, true, "00000395",
       {"request packet's context tag is 3600 s", "request packet's context tag is 3599 s"}},
      {"HELLO without the empty connection", hello, someId, now, false, "00000395",
       {"handshake order: HELLO came after 0 connections, 0 of them empty, not after exactly one "
        "empty connection"}},
      {"another command first", poll, someId, now, true, "00000397",
       {"handshake order: the first request is command 17, not HELLO"}},
  };
  for (const Case& c : cases) {
    EngineDouble engine(m_key, kKeyId);
    if (c.emptyConnectionFirst) {
      ::close(connectTo(engine.port()));
      ASSERT_TRUE(served(engine, 1)) << c.what;
    }
    const auto packet = engine_double::sealFirstPacket(m_key, kKeyId, c.plain, c.contextId, c.tag);
    ASSERT_TRUE(packet) << c.what;
    const int fd = connectTo(engine.port());
    sendAll(fd, header("1", "3", datasizeText(packet->size()), c.checksum) +
                    std::string(packet->begin(), packet->end()));
    // A reply is read whole before the connection is closed, as the
    // program does (the poll request has none).
    if (c.plain == hello) {
      std::string reply(64, '\0');
      ASSERT_TRUE(receiveAll(fd, reply)) << c.what;
      reply.resize(64 + static_cast<std::size_t>(std::stol(reply.substr(8, 8))));
      ASSERT_TRUE(receiveAll(fd, reply, 64)) << c.what;
    }
    ::close(fd);
    ASSERT_TRUE(served(engine, c.emptyConnectionFirst ? 2 : 1)) << c.what;
    const auto errors = engine.errors();
    if (c.errors.empty()) {
      EXPECT_TRUE(errors.empty()) << c.what << ": " << ::testing::PrintToString(errors);
      continue;
    }
    ASSERT_EQ(errors.size(), 1u) << c.what << ": " << ::testing::PrintToString(errors);
    EXPECT_TRUE(std::any_of(c.errors.begin(), c.errors.end(),
                            [&](const std::string& start) { return errors[0].rfind(start, 0) == 0; }))
        << c.what << ": " << errors[0];
  }
}

// The codec follows the published layout: an 8-byte body makes a packet of
// 116 bytes, a 13-byte one 132; a changed bit anywhere after the clear part
// fails the MAC.
TEST_F(EngineDoubleTest, CodecLayoutAndTamperedBits) {
  const auto& codec = engine_double::firstPacketCodec();
  for (const auto& [length, size] : {std::pair<std::size_t, std::size_t>{0, 116}, {8, 116}, {12, 116},
                                     {13, 132}}) {
    const Bytes plain(length, 'x');
    const auto packet = codec.seal(m_key, kKeyId, plain);
    ASSERT_TRUE(packet);
    EXPECT_EQ(packet->size(), size) << length;
    const auto opened = codec.open(m_key, kKeyId, *packet);
    ASSERT_TRUE(opened.plain) << opened.error;
    EXPECT_EQ(*opened.plain, plain);
    EXPECT_EQ((*packet)[8], 0x02);  // version 0x0102, little-endian
    EXPECT_EQ((*packet)[9], 0x01);
  }
  const auto packet = codec.seal(m_key, kKeyId, Bytes(40, 'y'));
  for (std::size_t at : {std::size_t(36), std::size_t(70), packet->size() - 1}) {
    Bytes tampered = *packet;
    tampered[at] ^= 0x01;
    EXPECT_EQ(codec.open(m_key, kKeyId, tampered).error, "MAC mismatch") << at;
  }
}

}  // namespace
