// The request header, the checksum and the plain body framing, against
// byte strings written out by hand.
#include <guichannel/request_header.h>

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using gui::Bytes;

// Copies every char, embedded zero bytes included, so literals built with an explicit length keep
// their zeros.
Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Version and interface stay fixed at 1 and 3; returning a string lets EXPECT_EQ compare against a
// literal and print both sides on mismatch.
std::string headerText(std::size_t datasize, std::int32_t checksum) {
  const auto h = gui::buildRequestHeader(1, 3, datasize, checksum);
  return std::string(h.begin(), h.end());
}

std::string zeros(std::size_t n) { return std::string(n, '\0'); }

// Each case is the value after adding every byte as a signed number and taking the C++ remainder
// by 32768 after each addition, so the running sum keeps its sign and a sum reaching 32768 or
// -32768 becomes 0.
TEST(Checksum, SignedBytesWithRemainderAfterEveryAddition) {
  struct Case {
    const char* what;
    Bytes body;
    std::int32_t expected;
  };
  Bytes wrapUp(258, 0x7F);  // 258 * 127 = 32766
  wrapUp.push_back(1);      // 32767
  wrapUp.push_back(1);      // 32768 -> 0, not 32768
  Bytes wrapDown(256, 0x80);  // -32768 -> 0 at the last byte
  wrapDown.push_back(0xFF);
  // Worked values: "00050015" is five '0' (48), one '1' (49) and two '5' (53), 240 + 49 + 106 =
  // 395; eight 0x80 give 8 * -128 = -1024; 0xFF, 0x01, 0xFF give -1 + 1 - 1 = -1.
  const Case cases[] = {
      {"empty body", {}, 0},
      {"CMD_HELLO body", bytesOf("00050015"), 395},
      {"eight bytes of 0x80", Bytes(8, 0x80), -1024},
      {"0xFF counts as -1", {0xFF, 0x01, 0xFF}, -1},
      {"32767 plus 1 wraps to 0", wrapUp, 0},
      {"-32768 wraps to 0, then -1", wrapDown, -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(gui::bodyChecksum(c.body.data(), c.body.size()), c.expected) << c.what;
  }
}

// The checksum skips the reduction where it cannot matter; it must still
// equal the byte-by-byte definition wherever the sum runs, including long
// runs that climb to the bound, cross it and come back.
TEST(Checksum, EqualsTheByteByByteDefinitionOnLongBodies) {
  // Reference rule, one byte at a time with no shortcut, that bodyChecksum must match on every
  // prefix tried below.
  auto definition = [](const Bytes& body) {
    std::int32_t sum = 0;
    for (std::uint8_t b : body) {
      sum += static_cast<std::int8_t>(b);
      sum %= 32768;
    }
    return sum;
  };
  // A fixed seed makes the random bodies identical on every run, so a failing index and cut
  // reproduce.
  std::mt19937 gen(42);
  std::vector<Bytes> bodies;
  // Uniform fills push the sum one way for 300000 bytes: 0x7F passes 32767 about every 258 bytes,
  // 0x80 reaches -32768 every 256, and 0x01 and 0xFF move one step at a time.
  for (std::uint8_t fill : {0x7F, 0x80, 0x01, 0xFF}) bodies.push_back(Bytes(300000, fill));
  for (int bias : {0, 40, -40, 127}) {
    Bytes body(200000);
    for (auto& b : body) b = static_cast<std::uint8_t>(static_cast<int>(gen() % 256) - 128 + bias);
    bodies.push_back(body);
  }
  // Each round adds 400 * 127 = 50800, enough to pass 32767, then 700 * -128 = -89600, enough to
  // pass -32768.
  Bytes seesaw;  // climbs past the bound, then falls past the other one
  for (int round = 0; round < 6; ++round) {
    seesaw.insert(seesaw.end(), 400, 0x7F);
    seesaw.insert(seesaw.end(), 700, 0x80);
  }
  bodies.push_back(seesaw);
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    // Cuts cover the empty prefix, one byte, 257 bytes (257 * 127 = 32639, just under the bound
    // for the 0x7F fill) and the whole body.
    for (std::size_t cut : {std::size_t(0), std::size_t(1), std::size_t(257), bodies[i].size()}) {
      const Bytes part(bodies[i].begin(), bodies[i].begin() + static_cast<long>(cut));
      EXPECT_EQ(gui::bodyChecksum(part.data(), part.size()), definition(part)) << i << " " << cut;
    }
  }
}

// Headers are 64 bytes: four-byte version and interface slots, an eight-byte datasize slot written
// with at least four digits and ended by a zero byte, then an eight-byte checksum slot filled
// completely, zero-padded after a minus when negative. 9999999 is the largest datasize shown;
// 10000000 is refused with length_error.
TEST(RequestHeader, GoldenLayouts) {
  // version, interface, datasize, checksum (filling its 8 bytes), key_id, rest
  EXPECT_EQ(headerText(116, 395), std::string("1\0\0\0" "3\0\0\0" "0116\0\0\0\0" "00000395", 24) +
                                      zeros(40));
  EXPECT_EQ(headerText(116, -1024),
            std::string("1\0\0\0" "3\0\0\0" "0116\0\0\0\0" "-0001024", 24) + zeros(40));
  EXPECT_EQ(headerText(10000, 0),
            std::string("1\0\0\0" "3\0\0\0" "10000\0\0\0" "00000000", 24) + zeros(40));
  EXPECT_EQ(headerText(9999999, -32767),
            std::string("1\0\0\0" "3\0\0\0" "9999999\0" "-0032767", 24) + zeros(40));
  EXPECT_THROW(gui::buildRequestHeader(1, 3, 10000000, 0), std::length_error);
}

// parseSlotNumber accepts leading spaces and zeros, a minus sign and zero padding after the
// digits; it returns nullopt for any non-digit, anything after the first zero byte, an all-zero
// slot and a sign with no digits.
TEST(RequestHeader, SlotsAreReadStrictlyWithinThemselves) {
  struct Case {
    std::string slot;
    std::optional<long> expected;
  };
  const Case cases[] = {
      {std::string("0257", 4), 257},
      {std::string("257\0", 4), 257},
      {std::string(" 42\0", 4), 42},
      {std::string("-0000395", 8), -395},
      {std::string("116\0\0\0\0\0", 8), 116},
      {std::string("12a\0", 4), std::nullopt},
      {std::string("12\0" "7", 4), std::nullopt},  // text after the terminating zero
      {std::string("\0\0\0\0", 4), std::nullopt},
      {std::string("-\0\0\0", 4), std::nullopt},
  };
  for (const Case& c : cases) {
    const Bytes b = bytesOf(c.slot);
    EXPECT_EQ(gui::parseSlotNumber(b.data(), b.size()), c.expected) << c.slot;
  }

  // A whole header round-trips; a damaged slot fails the whole header.
  auto h = gui::buildRequestHeader(1, 3, 132, -1024);
  const auto fields = gui::parseRequestHeader(h.data());
  ASSERT_TRUE(fields);
  EXPECT_EQ(fields->version, 1);
  EXPECT_EQ(fields->interfaceNumber, 3);
  EXPECT_EQ(fields->datasize, 132);
  EXPECT_EQ(fields->checksum, -1024);
  // Byte 9 lies in the datasize slot (bytes 8 to 15), turning "0132" into "0x32", which the slot
  // parser refuses.
  h[9] = 'x';
  EXPECT_FALSE(gui::parseRequestHeader(h.data()));
}

// A command body is "0005" and the four-digit command; a named payload is the name length in four
// digits, the name, then the data unchanged, so the PUT body nests one inside the other.
TEST(CommandBody, Framing) {
  EXPECT_EQ(gui::buildCommandBody(15, nullptr, 0), bytesOf("00050015"));

  const Bytes named = gui::buildNamedPayload("quorlix", nullptr, 0);
  EXPECT_EQ(named, bytesOf("0007quorlix"));
  const std::string text = "A=1\n";
  const Bytes put = gui::buildNamedPayload(
      "ann.b", reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  EXPECT_EQ(gui::buildCommandBody(4, put.data(), put.size()), bytesOf("000500040005ann.bA=1\n"));
  EXPECT_EQ(gui::buildNamedPayload("", nullptr, 0), bytesOf("0000"));

  // Each passphrase length sits in a two-character field padded with a space: "abc" gives " 3" and
  // 11 fills it; an empty old passphrase gives " 0", then 99 fills the next field.
  EXPECT_EQ(gui::buildPassphrasePayload("abc", "defghijklmn"), " 3abc11defghijklmn");
  EXPECT_EQ(gui::buildPassphrasePayload("", std::string(99, 'x')), " 099" + std::string(99, 'x'));
}

// Both limits follow the field widths: two digits cap a passphrase at 99 characters, four digits
// cap a name at 9999 bytes, and 9999 itself is still framed.
TEST(CommandBody, LengthsThatDoNotFitTheirFieldsAreRefused) {
  try {
    gui::buildPassphrasePayload(std::string(100, 'p'), "new");
    FAIL() << "a 100-character passphrase was framed";
  } catch (const std::length_error& e) {
    EXPECT_STREQ(e.what(), "Passphrase too long: at most 99 characters");
  }
  EXPECT_THROW(gui::buildPassphrasePayload("old", std::string(100, 'p')), std::length_error);
  try {
    gui::buildNamedPayload(std::string(10000, 'n'), nullptr, 0);
    FAIL() << "a 10000-byte name was framed";
  } catch (const std::length_error& e) {
    EXPECT_STREQ(e.what(), "Name too long for its four-digit length field");
  }
  EXPECT_NO_THROW(gui::buildNamedPayload(std::string(9999, 'n'), nullptr, 0));
}

// The code is bytes 4 to 7 read as one slot, so "1234" after it stays reply data and the code is
// 257, not 2571234.
TEST(ReplyBody, CodeIsReadFromItsFourBytesOnly) {
  // Reply data that starts with digits must not become part of the code.
  const Bytes digitsAfter = bytesOf("00050257" "1234");
  const auto code = gui::parseReplyCode(digitsAfter.data(), digitsAfter.size());
  EXPECT_EQ(code.status, gui::ReplyStatus::Ok);
  EXPECT_EQ(code.code, 257);

  const Bytes notNumber = bytesOf("0005xx12");
  EXPECT_EQ(gui::parseReplyCode(notNumber.data(), notNumber.size()).status,
            gui::ReplyStatus::BadCode);
  const Bytes shortReply = bytesOf("0005025");
  EXPECT_EQ(gui::parseReplyCode(shortReply.data(), shortReply.size()).status,
            gui::ReplyStatus::TooShort);
}

// After the eight-byte code come a four-digit name length, the name and the content; spaces read
// as length 0, content ends at the first zero byte, and nullopt means a negative length, a name
// running past the reply, or a reply without its four length bytes (10 bytes of 12 needed).
TEST(ReplyBody, ConfigContentAfterTheName) {
  struct Case {
    const char* what;
    std::string reply;
    std::optional<std::string> content;
  };
  const Case cases[] = {
      {"named", "00050257" "0007quorlix" "A=1\nB=2\n", "A=1\nB=2\n"},
      {"name length 0", "00050257" "0000" "A=1\n", "A=1\n"},
      {"no number counts as 0", "00050257" "    " "A=1\n", "A=1\n"},
      {"empty content", "00050257" "0003abc", ""},
      {"zero byte ends the text", std::string("00050257" "0000" "A=1\0B=2", 19), "A=1"},
      {"name longer than the reply", "00050257" "0008abc", std::nullopt},
      {"negative name length", "00050257" "-001" "abc", std::nullopt},
      {"too short for the name length", "0005025700", std::nullopt},
  };
  for (const Case& c : cases) {
    const Bytes b = bytesOf(c.reply);
    EXPECT_EQ(gui::parseConfigContent(b.data(), b.size()), c.content) << c.what;
  }
}

}  // namespace
