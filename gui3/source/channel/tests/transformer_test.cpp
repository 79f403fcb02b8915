// Whole exchanges of the command channel against the engine double over
// loopback: the double checks every request against the wire format and
// records what it received; the tests check what the channel makes of the
// double's replies and faults.
#include <guichannel/request_header.h>
#include <guichannel/transformer_interface.h>

#include <engine_double/engine_double.h>

#include <gui_test_support/channel_test_support.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using engine_double::EngineDouble;
using engine_double::Fault;
using gui::TransformerInterface;

// Each test gets a fresh engine double under a new channel key. Members initialise in declaration
// order, so m_key exists before m_engine is built from it, and m_savedTimeout holds the client
// timeout from before any test changes it.
class ChannelTest : public ::testing::Test {
 protected:
  void SetUp() override { channel_test::prepareProtection(); }

  // The channel goes first so its goodbye reaches the still-running double and is checked too; the
  // timeout is static on Client and so is restored for later tests; last, the double must have
  // found no request that broke the wire format.
  void TearDown() override {
    m_channel.reset();
    gui::Client::setIoTimeout(m_savedTimeout);
    EXPECT_TRUE(m_engine.errors().empty()) << ::testing::PrintToString(m_engine.errors());
  }

  // A channel that has completed its handshake with the double.
  TransformerInterface& connected() {
    // Stdout is captured so the single success line is checked exactly; the fixture owns the
    // channel, so TearDown ends it even when an assertion fails.
    m_channel = std::make_unique<TransformerInterface>("127.0.0.1", m_engine.port(), m_key);
    ::testing::internal::CaptureStdout();
    m_channel->handshake();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[GUI]: transformerinterface init OK.\n");
    return *m_channel;
  }

  const engine_double::Request& lastRequest() {
    // Copying into a member keeps the returned reference valid after the call; each call replaces
    // the copy, so a reference from an earlier call must not be kept.
    m_requests = m_engine.requests();
    EXPECT_FALSE(m_requests.empty());
    return m_requests.back();
  }

  std::string m_key = channel_test::makeChannelKey();
  EngineDouble m_engine{m_key, gui::CHANNEL_KEY_ID, channel_test::engineSide()};
  std::unique_ptr<TransformerInterface> m_channel;
  std::vector<engine_double::Request> m_requests;
  std::chrono::milliseconds m_savedTimeout = gui::Client::ioTimeout();
};

TEST_F(ChannelTest, HandshakeOpensOneEmptyConnectionThenGreets) {
  connected();
  ASSERT_TRUE(m_engine.waitForRequests(1, 2s));
  // Two accepted connections carry one request: the handshake opens a connection that sends
  // nothing, then greets on a second. A repeated handshake sends nothing, and destroying the
  // channel sends CMD_GOODBYE and clears instance().
  EXPECT_EQ(m_engine.connectionsAccepted(), 2);
  EXPECT_EQ(lastRequest().command, CMD_HELLO);
  EXPECT_EQ(lastRequest().checksum, 395);  // "00050015"
  EXPECT_EQ(TransformerInterface::instance(), m_channel.get());
  m_channel->handshake();  // done already: nothing is sent
  EXPECT_EQ(m_engine.requests().size(), 1u);

  m_channel.reset();  // says goodbye
  ASSERT_TRUE(m_engine.waitForRequests(2, 3s));
  EXPECT_EQ(lastRequest().command, CMD_GOODBYE);
  EXPECT_TRUE(m_engine.waitForIdle(2s));
  EXPECT_EQ(TransformerInterface::instance(), nullptr);
}

// One channel serves every case, so each refusal must leave it able to try again; 258 and 262 have
// messages of their own, while 260 appears in the generic text with its number.
TEST_F(ChannelTest, HandshakeRefusalsThrowTheirTextsAndLeaveNoClient) {
  struct Case {
    int reply;
    const char* text;
  };
  const Case cases[] = {
      {258, "[GUI]: There seems to be a gui already connected to transformer, exiting..."},
      {262, "[GUI]: Quorlix Mail is currently not permitting GUI requests, exiting..."},
      {260, "[GUI]: FATAL: Handshake with transformer failed, recvd cmd 260."},
  };
  TransformerInterface channel("127.0.0.1", m_engine.port(), m_key);
  for (const Case& c : cases) {
    m_engine.setHelloReply(c.reply);
    try {
      channel.handshake();
      ADD_FAILURE() << "reply " << c.reply << " completed the handshake";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.text);
    }
  }
  // A failed reply read counts as -1.
  m_engine.failNextReply(Fault::CloseMidReply);
  m_engine.setHelloReply(257);
  try {
    channel.handshake();
    ADD_FAILURE() << "a broken reply completed the handshake";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "[GUI]: FATAL: Handshake with transformer failed, recvd cmd -1.");
  }
  // Back to the constructed state: a new handshake works.
  ::testing::internal::CaptureStdout();
  channel.handshake();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[GUI]: transformerinterface init OK.\n");
}

TEST_F(ChannelTest, HandshakeFailsWhenItsSendFails) {
  // The body cannot be protected (a key too short for the cipher), so
  // nothing is sent and no reply is waited for.
  TransformerInterface channel("127.0.0.1", m_engine.port(), "c2hvcnQ=");
  // The timing shows the failure comes straight from the send rather than from waiting out a reply
  // timeout, and the double sees no request at all.
  const auto start = std::chrono::steady_clock::now();
  try {
    channel.handshake();
    ADD_FAILURE() << "handshake without a greeting succeeded";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "[GUI]: FATAL: Handshake with transformer failed, recvd cmd -1.");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_TRUE(m_engine.requests().empty());
}

TEST_F(ChannelTest, SetHostPortMovesToAnotherEngineAndGreetsIt) {
  TransformerInterface& channel = connected();
  EngineDouble other(m_key, gui::CHANNEL_KEY_ID, channel_test::engineSide());
  channel.setHostPort("127.0.0.1", m_engine.port());  // unchanged: nothing happens
  // A fresh connection would have raised the count above the two the first handshake made.
  EXPECT_EQ(m_engine.connectionsAccepted(), 2);

  ::testing::internal::CaptureStdout();
  // Moving to another port greets the new engine and prints the same success line as a first
  // handshake.
  channel.setHostPort("127.0.0.1", other.port());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[GUI]: transformerinterface init OK.\n");
  ASSERT_EQ(other.requests().size(), 1u);
  EXPECT_EQ(other.requests()[0].command, CMD_HELLO);
  m_channel.reset();  // goodbye goes to the engine it moved to
  ASSERT_TRUE(other.waitForRequests(2, 2s));
  EXPECT_EQ(other.requests().back().command, CMD_GOODBYE);
  EXPECT_TRUE(other.errors().empty());
}

// The channel's encrypt and decrypt and the double's seal and open must agree in both directions
// under the shared key and CHANNEL_KEY_ID.
TEST(MessageProtection, BothEndsOpenWhatTheOtherSeals) {
  channel_test::prepareProtection();
  const std::string key = channel_test::makeChannelKey();
  const engine_double::PacketCodec& engine = channel_test::engineSide();
  const std::string text = "00050257CK:ann$b";
  const engine_double::Bytes plain(text.begin(), text.end());

  const auto request = TransformerInterface::encryptMessage(key.c_str(), plain.data(), plain.size());
  ASSERT_TRUE(request);
  const auto openedRequest = engine.open(key, gui::CHANNEL_KEY_ID, *request);
  EXPECT_EQ(openedRequest.plain, plain) << openedRequest.error;

  const auto reply = engine.seal(key, gui::CHANNEL_KEY_ID, plain);
  ASSERT_TRUE(reply);
  EXPECT_EQ(TransformerInterface::decryptMessage(key.c_str(), reply->data(), reply->size()), plain);

  // Refusals: another key id, another key, a packet cut short or one whose
  // header claims more than arrived, a key too short for the cipher.
  const auto foreign = engine.seal(key, "another-16-chars", plain);
  ASSERT_TRUE(foreign);
  EXPECT_FALSE(TransformerInterface::decryptMessage(key.c_str(), foreign->data(), foreign->size()));
  const std::string otherKey = channel_test::makeChannelKey();
  EXPECT_FALSE(TransformerInterface::decryptMessage(otherKey.c_str(), reply->data(), reply->size()));
  EXPECT_FALSE(TransformerInterface::decryptMessage(key.c_str(), reply->data(), reply->size() - 1));
  engine_double::Bytes inflated = *reply;
  inflated[3] = 0x7F;  // total length, little-endian, now near 2 GiB
  EXPECT_FALSE(TransformerInterface::decryptMessage(key.c_str(), inflated.data(), inflated.size()));
  EXPECT_FALSE(TransformerInterface::encryptMessage("c2hvcnQ=", plain.data(), plain.size()));
  EXPECT_FALSE(TransformerInterface::decryptMessage(key.c_str(), nullptr, 0));
}

TEST(ChannelDebugOutput, DumpHeaderPrintsEightSignedBytes) {
  // Only the first eight bytes are printed, and 0x80 and 0xFF appear as -128 and -1, so each byte
  // is shown as a signed value.
  const std::uint8_t bytes[] = {'0', '0', '0', '5', 0x80, 0xFF, 0, 1, '9'};
  ::testing::internal::CaptureStdout();
  TransformerInterface::dumpHeader(bytes);
  // The flush pushes buffered stdio output to the captured descriptor before it is read back.
  std::fflush(stdout);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "GUI: sendCommand:  48  48  48  53  -128  -1  0  1 \n");
}

TEST(EncryptedClientTest, WritesProtectedBuffersAndReadsZeroFromAClosedPeer) {
  channel_test::prepareProtection();
  const std::string key = channel_test::makeChannelKey();
  std::promise<engine_double::Bytes> arrived;
  // The peer collects everything until the client closes its end, then hands the bytes over
  // through the promise.
  channel_test::LoopbackPeer peer([&arrived](int fd) {
    engine_double::Bytes bytes;
    std::uint8_t buffer[4096];
    ssize_t n;
    while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) bytes.insert(bytes.end(), buffer, buffer + n);
    arrived.set_value(bytes);
  });
  gui::EncryptedClient client("127.0.0.1", peer.port(), true, false, key);
  const std::string text = "plain text";
  // The sealed buffer is longer than the plain text, so more bytes go out than were given.
  EXPECT_GT(client.write(text.data(), text.size()), static_cast<int>(text.size()));
  std::uint8_t buffer[256];
  client.closeSocket();
  EXPECT_EQ(client.read(buffer, sizeof buffer), -1);  // no connection: no new one either
  // get() waits for the peer's recv loop, which ends only because closeSocket above closed the
  // connection.
  const auto opened = channel_test::engineSide().open(key, gui::CHANNEL_KEY_ID,
                                                      arrived.get_future().get());
  EXPECT_EQ(opened.plain, engine_double::Bytes(text.begin(), text.end()));

  channel_test::LoopbackPeer closer([](int) {});
  gui::EncryptedClient closed("127.0.0.1", closer.port(), true, false, key);
  // A peer that accepts and closes at once makes read return 0, told apart from the -1 of having
  // no connection.
  EXPECT_EQ(closed.read(buffer, sizeof buffer), 0);

  // A key too short for the cipher: nothing can be protected.
  gui::EncryptedClient shortKey("127.0.0.1", closer.port(), true, false, "c2hvcnQ=");
  try {
    shortKey.write(text.data(), text.size());
    ADD_FAILURE() << "a write without protection succeeded";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Failed to encrypt data!");
  }
}

TEST(Channel, UnreachableEngineAtHandshakeThrowsAndLeavesTheChannelUngreeted) {
  channel_test::prepareProtection();
  TransformerInterface channel("127.0.0.1", channel_test::deadPort(),
                               channel_test::makeChannelKey());
  // The inner catch checks the message and rethrows, so EXPECT_THROW still sees the exact
  // exception type.
  EXPECT_THROW(
      {
        try {
          channel.handshake();
        } catch (const gui::EngineUnreachable& e) {
          EXPECT_STREQ(e.what(), "Cannot connect to transformer");
          throw;
        }
      },
      gui::EngineUnreachable);
}

TEST(ChannelDeathTest, ExchangeBeforeHandshakeIsAProgrammingError) {
  // The threadsafe style re-executes the test binary for each check instead of forking the running
  // process; no handshake has run, so m_wasInit is false and both calls abort.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TransformerInterface channel("127.0.0.1", 1, "a2V5");
  std::string text;
  EXPECT_DEATH(channel.readReply(text), "failed assertion `m_wasInit'");
  EXPECT_DEATH(channel.sendCommand(CMD_POLL, nullptr, 0, 1), "failed assertion `m_wasInit'");
}

TEST_F(ChannelTest, ConfigurationRoundTrip) {
  TransformerInterface& channel = connected();
  m_engine.setConfig("quorlix", "TR_ADDRESS_TO_LISTEN=127.0.0.1\nLSP_PORTS=25,110\n");

  ASSERT_GT(channel.sendCommandWithName(CMD_GET_CONFIG, "quorlix", nullptr, 0), 0);
  std::string content;
  const int length = channel.readData(content);
  EXPECT_EQ(content, "TR_ADDRESS_TO_LISTEN=127.0.0.1\nLSP_PORTS=25,110\n");
  // The returned length counts the four-byte name length, the seven-byte name and the content.
  EXPECT_EQ(length, static_cast<int>(4 + 7 + content.size()));
  EXPECT_EQ(lastRequest().name, "quorlix");

  const std::string text = "TR_GLOBAL_ENCR_STRATEGY=2\n";
  ASSERT_GT(channel.sendCommandWithName(CMD_PUT_CONFIG, "ann.b", text.data(), text.size()), 0);
  // PUT gets no reply, so the test waits until the double holds the third request (greeting, GET,
  // PUT) before reading the stored text.
  ASSERT_TRUE(m_engine.waitForRequests(3, 2s));
  EXPECT_EQ(m_engine.config("ann.b"), text);

  ASSERT_GT(channel.sendCommandWithName(CMD_GET_CONFIG, "ann.b", nullptr, 0), 0);
  EXPECT_EQ(channel.readData(content), static_cast<int>(4 + 5 + text.size()));
  EXPECT_EQ(content, text);
}

TEST_F(ChannelTest, AccountStatusAndPassphraseChangeReadReplies) {
  TransformerInterface& channel = connected();
  m_engine.setAccounts({{"CK", "ann.b.c"}, {"T1", "joe.d"}});
  ASSERT_GT(channel.sendCommandWithName(CMD_ACCOUNT_STATUS, "", nullptr, 0), 0);
  std::string text;
  EXPECT_EQ(channel.readReply(text), REPLY_OK);
  // The double lists each tag and name as tag:name, separated by commas, with every '.' in a name
  // written as '$'.
  EXPECT_EQ(text, "CK:ann$b$c,T1:joe$d");

  m_engine.setPassphrase("old secret");
  const std::string wrong = gui::buildPassphrasePayload("guess", "new secret");
  // Close flag 0 keeps the exchange open for the readReply that follows; the wrong old passphrase
  // gets REPLY_WRONG_PASSPHRASE and leaves the stored one unchanged for the next attempt.
  ASSERT_GT(channel.sendCommand(CMD_CHANGE_PASSPHRASE, wrong.data(), wrong.size(), 0), 0);
  EXPECT_EQ(channel.readReply(text), REPLY_WRONG_PASSPHRASE);
  const std::string right = gui::buildPassphrasePayload("old secret", "new secret");
  ASSERT_GT(channel.sendCommand(CMD_CHANGE_PASSPHRASE, right.data(), right.size(), 0), 0);
  EXPECT_EQ(channel.readReply(text), REPLY_OK);
  EXPECT_EQ(m_engine.passphrase(), "new secret");
  EXPECT_EQ(lastRequest().oldPassphrase, "old secret");
}

// These commands get no reply; each must still reach the double, and waitForIdle at the end shows
// every connection they opened was closed.
TEST_F(ChannelTest, CommandsWithoutReplyCloseTheirConnection) {
  TransformerInterface& channel = connected();
  struct Case {
    int command;
    std::string name;
  };
  const Case named[] = {
      {CMD_RENEW_ACCOUNT, "ann.b"},          {CMD_REVOKE_ACCOUNT, "ann.b"},
      {CMD_ADD_ADDRESS, "new@example.org"},  {CMD_IMPORT_ACCOUNT, "/tmp/key file"},
      {CMD_EXPORT_ACCOUNT, "ann.b /tmp/out.txt"}, {CMD_DELETE_ACCOUNT, "ann.b"},
      {CMD_DELETE_REVOKED, "old.c"},
  };
  // Counts the requests the double should hold, starting at 1 for the handshake's CMD_HELLO.
  std::size_t expected = 1;  // the greeting
  for (const Case& c : named) {
    ASSERT_GT(channel.sendCommandWithName(c.command, c.name, nullptr, 0), 0) << c.command;
    ASSERT_TRUE(m_engine.waitForRequests(++expected, 2s));
    EXPECT_EQ(lastRequest().command, c.command);
    EXPECT_EQ(lastRequest().name, c.name);
  }
  for (int command : {CMD_POLL, CMD_SOFTWARE_UPDATE}) {
    ASSERT_GT(channel.sendCommand(command, nullptr, 0, 1), 0) << command;
    ASSERT_TRUE(m_engine.waitForRequests(++expected, 2s));
    EXPECT_EQ(lastRequest().command, command);
  }
  EXPECT_TRUE(m_engine.waitForIdle(2s));
}

TEST_F(ChannelTest, LongAndNegativeSumBodiesCrossTheWire) {
  TransformerInterface& channel = connected();
  // Bytes of 0x80 and above give a negative checksum both ways.
  const std::string high(600, '\xE9');
  ASSERT_GT(channel.sendCommandWithName(CMD_PUT_CONFIG, "quorlix", high.data(), high.size()), 0);
  ASSERT_TRUE(m_engine.waitForRequests(2, 2s));
  EXPECT_LT(lastRequest().checksum, 0);
  ASSERT_GT(channel.sendCommandWithName(CMD_GET_CONFIG, "quorlix", nullptr, 0), 0);
  std::string content;
  EXPECT_GT(channel.readData(content), 0);
  EXPECT_EQ(content, high);

  // A protected body of 10000 bytes or more has five digits of datasize.
  const std::string big(12000, 'k');
  ASSERT_GT(channel.sendCommandWithName(CMD_PUT_CONFIG, "quorlix", big.data(), big.size()), 0);
  // Request 4 is the second PUT: greeting, first PUT, GET, second PUT.
  ASSERT_TRUE(m_engine.waitForRequests(4, 2s));
  EXPECT_GE(lastRequest().datasize, 10000);
  EXPECT_EQ(m_engine.config("quorlix"), big);
}

// Both refusals happen while framing: the 10000-byte name overflows its four digits, and a
// MAX_BODY_SIZE body makes the request too long for the header's datasize; each returns -1 and
// writes its reason to stderr.
TEST_F(ChannelTest, BodiesTooLongForTheirFieldsAreRefusedBeforeAnythingIsSent) {
  TransformerInterface& channel = connected();
  const int connections = m_engine.connectionsAccepted();
  testing::internal::CaptureStderr();
  EXPECT_EQ(channel.sendCommandWithName(CMD_ADD_ADDRESS, std::string(10000, 'n'), nullptr, 0), -1);
  const std::string huge(gui::MAX_BODY_SIZE, 'h');
  EXPECT_EQ(channel.sendCommandWithName(CMD_PUT_CONFIG, "quorlix", huge.data(), huge.size()), -1);
  const std::string errors = testing::internal::GetCapturedStderr();
  EXPECT_NE(errors.find("[GUI]: Command not sent: Name too long for its four-digit length field"),
            std::string::npos);
  EXPECT_NE(errors.find("is too long for the request header."), std::string::npos);
  // The pause gives any stray connection time to arrive, so an unchanged count means none was
  // opened.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(m_engine.connectionsAccepted(), connections);
}

// Each fault must make readReply return -1 with the caller's text untouched, and only the
// unreadable code writes to stderr. Afterwards another thread's full exchange must finish within 5
// s, which fails if the fault left the lock held or the connection open.
TEST_F(ChannelTest, FaultyRepliesFailAndTheNextExchangeProceeds) {
  TransformerInterface& channel = connected();
  m_engine.setAccounts({{"CK", "ann.b"}});
  struct Case {
    const char* what;
    std::function<void()> inject;
    const char* stderrText;
  };
  const Case cases[] = {
      {"closed mid-header", [&] { m_engine.failNextReply(Fault::CloseMidHeader); }, ""},
      {"closed mid-reply", [&] { m_engine.failNextReply(Fault::CloseMidReply); }, ""},
      {"wrong MAC", [&] { m_engine.failNextReply(Fault::WrongMac); }, ""},
      {"checksum off by one", [&] { m_engine.failNextReply(Fault::WrongChecksum); }, ""},
      {"reply code not a number", [&] { m_engine.scriptNextReplyCode("xx12"); },
       "Error in GUI command format\n"},
  };
  for (const Case& c : cases) {
    c.inject();
    ASSERT_GT(channel.sendCommandWithName(CMD_ACCOUNT_STATUS, "", nullptr, 0), 0) << c.what;
    std::string text = "untouched";
    testing::internal::CaptureStderr();
    EXPECT_EQ(channel.readReply(text), -1) << c.what;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.stderrText) << c.what;
    EXPECT_EQ(text, "untouched") << c.what;

    // Lock and connection were given back: another thread's exchange runs.
    auto next = std::async(std::launch::async, [&] {
      std::string list;
      channel.sendCommandWithName(CMD_ACCOUNT_STATUS, "", nullptr, 0);
      return channel.readReply(list) == REPLY_OK ? list : std::string("failed");
    });
    ASSERT_EQ(next.wait_for(5s), std::future_status::ready) << c.what;
    EXPECT_EQ(next.get(), "CK:ann$b") << c.what;
  }
  // A scripted code other than REPLY_OK reaches the caller as it is.
  m_engine.scriptNextReplyCode("0999");
  ASSERT_GT(channel.sendCommandWithName(CMD_ACCOUNT_STATUS, "", nullptr, 0), 0);
  std::string text;
  EXPECT_EQ(channel.readReply(text), 999);
  // readData takes the same faults.
  m_engine.failNextReply(Fault::WrongChecksum);
  ASSERT_GT(channel.sendCommandWithName(CMD_GET_CONFIG, "quorlix", nullptr, 0), 0);
  EXPECT_EQ(channel.readData(text), -1);
}

// With a 300 ms timeout the silent reply fails well under 3 s; with the timeout raised to 5 s a
// 400 ms delay is waited out and succeeds.
TEST_F(ChannelTest, SilentEngineFailsAfterTheTimeOutAndSlowOneIsWaitedFor) {
  TransformerInterface& channel = connected();
  gui::Client::setIoTimeout(300ms);
  m_engine.failNextReply(Fault::Silent);
  ASSERT_GT(channel.sendCommandWithName(CMD_ACCOUNT_STATUS, "", nullptr, 0), 0);
  std::string text;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(channel.readReply(text), -1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);

  gui::Client::setIoTimeout(5s);
  m_engine.setReplyDelay(400ms);
  ASSERT_GT(channel.sendCommandWithName(CMD_ACCOUNT_STATUS, "", nullptr, 0), 0);
  EXPECT_EQ(channel.readReply(text), REPLY_OK);
}

// An exchange sent with close flag 0 holds the channel until its reply is read, so the poller's
// sendCommand blocks: after 400 ms it has not returned and the double still has only two requests.
TEST_F(ChannelTest, KeptConnectionMakesTheOtherThreadWait) {
  TransformerInterface& channel = connected();
  m_engine.setPassphrase("p");
  m_engine.setAccounts({{"CK", "ann.b"}});

  // The main thread sends with close flag 0 and holds the exchange open.
  const std::string change = gui::buildPassphrasePayload("p", "q");
  ASSERT_GT(channel.sendCommand(CMD_CHANGE_PASSPHRASE, change.data(), change.size(), 0), 0);
  ASSERT_TRUE(m_engine.waitForRequests(2, 2s));

  std::atomic<bool> pollerSent{false};
  std::thread poller([&] {
    channel.sendCommand(CMD_POLL, nullptr, 0, 1);
    pollerSent = true;
    std::string list;
    channel.sendCommandWithName(CMD_ACCOUNT_STATUS, "", nullptr, 0);
    EXPECT_EQ(channel.readReply(list), REPLY_OK);
    EXPECT_EQ(list, "CK:ann$b");
  });
  std::this_thread::sleep_for(400ms);
  EXPECT_FALSE(pollerSent);
  EXPECT_EQ(m_engine.requests().size(), 2u);

  std::string text;
  // Reading the reply ends the held exchange; the poller then sends CMD_POLL and
  // CMD_ACCOUNT_STATUS, requests 3 and 4 in that order.
  EXPECT_EQ(channel.readReply(text), REPLY_OK);  // closes: the poller proceeds
  poller.join();
  EXPECT_TRUE(pollerSent);
  ASSERT_EQ(m_engine.requests().size(), 4u);
  EXPECT_EQ(m_engine.requests()[2].command, CMD_POLL);
  EXPECT_EQ(m_engine.requests()[3].command, CMD_ACCOUNT_STATUS);
}

TEST_F(ChannelTest, ReplyReadWithoutOwnExchangeLeavesTheOtherThreadsAlone) {
  TransformerInterface& channel = connected();
  m_engine.setPassphrase("p");
  const std::string change = gui::buildPassphrasePayload("p", "q");
  ASSERT_GT(channel.sendCommand(CMD_CHANGE_PASSPHRASE, change.data(), change.size(), 0), 0);
  ASSERT_TRUE(m_engine.waitForRequests(2, 2s));

  // A thread whose send failed and reads anyway must neither take nor close
  // the exchange this thread holds open.
  auto stray = std::async(std::launch::async, [&] {
    std::string text;
    return channel.readReply(text);
  });
  // The stray read returns -1 at once, and the holder's REPLY_OK afterwards shows its exchange was
  // left intact.
  ASSERT_EQ(stray.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(stray.get(), -1);
  std::string text;
  EXPECT_EQ(channel.readReply(text), REPLY_OK);
}

TEST_F(ChannelTest, TwoThreadsOfExchangesNeverInterleave) {
  TransformerInterface& channel = connected();
  m_engine.setAccounts({{"CK", "ann.b"}});
  m_engine.setConfig("quorlix", "A=1\n");
  // The 5 ms reply delay keeps each exchange open long enough for the other thread to try to cut
  // in.
  m_engine.setReplyDelay(5ms);
  auto worker = [&](bool config) {
    for (int i = 0; i < 15; ++i) {
      std::string text;
      if (config) {
        channel.sendCommandWithName(CMD_GET_CONFIG, "quorlix", nullptr, 0);
        // "A=1\n" is four bytes, so readData returns 4 + 7 + 4 = 15.
        EXPECT_EQ(channel.readData(text), 4 + 7 + 4);
      } else {
        channel.sendCommand(CMD_POLL, nullptr, 0, 1);
        channel.sendCommandWithName(CMD_ACCOUNT_STATUS, "", nullptr, 0);
        EXPECT_EQ(channel.readReply(text), REPLY_OK);
      }
    }
  };
  std::thread gui(worker, true);
  std::thread poller(worker, false);
  gui.join();
  poller.join();
  // One greeting, 15 GET requests and 15 * 2 from the poller: 46 in all.
  EXPECT_EQ(m_engine.requests().size(), 1u + 15u + 30u);
  // The double reports any request that arrived during another exchange.
}

}  // namespace

namespace {

// The configuration text as the channel gives it, ended by its first zero byte,
// and on request every byte the engine sent, so that a text cut short by a
// zero byte can be told.
TEST_F(ChannelTest, ConfigurationReplyGivesTheWholeBytesOnRequest) {
  TransformerInterface& channel = connected();
  struct Case {
    std::string sent;
    std::string content;
  };
  // Trailing zero bytes and a zero in the middle both cut content at the first zero, while whole
  // keeps every byte sent and the return value counts them all.
  const Case cases[] = {
      {"A=1\nB=2\n", "A=1\nB=2\n"},
      {std::string("A=1\nB=2\n\0\0", 10), "A=1\nB=2\n"},
      {std::string("A=1\n\0B=2\n", 9), "A=1\n"},
  };
  for (const Case& c : cases) {
    m_engine.setConfig("quorlix", c.sent);
    ASSERT_GT(channel.sendCommandWithName(CMD_GET_CONFIG, "quorlix", nullptr, 0), 0);
    std::string content, whole;
    EXPECT_EQ(channel.readData(content, &whole), static_cast<int>(4 + 7 + c.sent.size()));
    EXPECT_EQ(content, c.content);
    EXPECT_EQ(whole, c.sent);
  }
}

// Each thread learns why its own last exchange failed: no engine, or an
// engine that answers under another key.
TEST(ChannelFailure, TellsALostConnectionFromAnotherKey) {
  // The engine is up, then gone (Connection), then on the same port under another key
  // (KeyRefused), then back under the right key (None).
  channel_test::prepareProtection();
  const std::string key = channel_test::makeChannelKey();
  auto engine = std::make_unique<EngineDouble>(key, gui::CHANNEL_KEY_ID);
  const std::uint16_t port = engine->port();
  TransformerInterface channel("127.0.0.1", port, key);
  ::testing::internal::CaptureStdout();
  channel.handshake();
  ::testing::internal::GetCapturedStdout();
  std::string text;
  ASSERT_GT(channel.sendCommandWithName(CMD_ACCOUNT_STATUS, "", nullptr, 0), 0);
  EXPECT_EQ(channel.readReply(text), REPLY_OK);
  EXPECT_EQ(TransformerInterface::lastFailure(), gui::ExchangeFailure::None);

  engine.reset();  // the engine stops
  // With no engine the send fails before any reply, and rehandshake fails the same way.
  EXPECT_EQ(channel.sendCommandWithName(CMD_ACCOUNT_STATUS, "", nullptr, 0), -1);
  EXPECT_EQ(TransformerInterface::lastFailure(), gui::ExchangeFailure::Connection);
  EXPECT_EQ(channel.rehandshake(), -1);
  EXPECT_EQ(TransformerInterface::lastFailure(), gui::ExchangeFailure::Connection);

  // Started again with another key on the same port: it answers, but
  // nothing it sends passes this program's key.
  engine.reset();
  engine = std::make_unique<EngineDouble>(channel_test::makeChannelKey(), gui::CHANNEL_KEY_ID,
                                          port);
  // The double answers requests it cannot open and skips its own handshake check, so the failure
  // comes from the channel refusing the reply under its key; the double records errors for the
  // unreadable requests.
  engine->answerUnreadableRequests(true);
  engine->requireHandshake(false);
  EXPECT_EQ(channel.rehandshake(), -1);
  EXPECT_EQ(TransformerInterface::lastFailure(), gui::ExchangeFailure::KeyRefused);
  EXPECT_FALSE(engine->errors().empty());
  // Another thread's exchanges have their own record.
  std::thread([] {
    EXPECT_EQ(TransformerInterface::lastFailure(), gui::ExchangeFailure::None);
  }).join();

  // Back with the same key: greeted again in the handshake's own shape.
  engine.reset();
  engine = std::make_unique<EngineDouble>(key, gui::CHANNEL_KEY_ID, port);
  // rehandshake returns the reply code, REPLY_OK here, and resets lastFailure; the new double's
  // first request is CMD_HELLO.
  EXPECT_EQ(channel.rehandshake(), REPLY_OK);
  EXPECT_EQ(TransformerInterface::lastFailure(), gui::ExchangeFailure::None);
  ASSERT_TRUE(engine->waitForRequests(1, 2s));
  EXPECT_EQ(engine->requests()[0].command, CMD_HELLO);
  EXPECT_TRUE(engine->errors().empty()) << ::testing::PrintToString(engine->errors());
  channel.cancelExchanges();  // no goodbye wait at the end of the test
}

}  // namespace
