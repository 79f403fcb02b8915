// Contexts and first packets: the shared-key road of the command channel,
// text mode, recipients, signers, and packets that lie about themselves.
#include "test_support.h"

#include <orvcrypt/context.h>
#include <orvcrypt/packet.h>
#include <orvcrypt/packet_util.h>

#include <functional>

using namespace orvcrypt;
using namespace testsupport;

namespace {

const std::int32_t TWOFISH = 4;
const char* const KEY_ID = "QUORLIXCHANNEL01";

// Everything that goes into a shared-key first packet with Twofish and the
// CBC suite, and a builder that lays it out straight from the format, with
// the cipher and MAC computed on Crypto++ directly.
struct SharedPacket {
    bytes key = range(0x00, 32);
    std::string key_id = KEY_ID;
    bytes context_id = range(0x10, 16);
    std::uint32_t tag = 0x5F5E1000;
    bytes payload = text_bytes("hello, engine");
    std::uint8_t padding = 0xA5;
    std::uint32_t inner_type = 0x0002;
    long payload_length_field = -1; // -1: the real length

    bytes build() const
    {
        bytes p(12, 0);
        put_be16(p, 0x0004);
        put_be16(p, TWOFISH);
        put_be16(p, 0x0101);
        put_be16(p, static_cast<std::uint32_t>(key_id.size()));
        p.insert(p.end(), key_id.begin(), key_id.end());
        const std::size_t e0 = p.size();
        while (p.size() % 4)
            p.push_back(padding);
        const std::size_t s = p.size();
        put_be16(p, inner_type);
        p.insert(p.end(), context_id.begin(), context_id.end());
        put_le32(p, tag);
        p.insert(p.end(), 10, padding); // 22 bytes padded to 32
        put_le32(p, payload_length_field < 0 ? static_cast<std::uint32_t>(payload.size())
                                             : static_cast<std::uint32_t>(payload_length_field));
        p.insert(p.end(), payload.begin(), payload.end());
        while ((p.size() - s) % 16)
            p.push_back(padding);
        const std::uint32_t total = static_cast<std::uint32_t>(p.size() + 32);
        for (int i = 0; i < 4; ++i)
            p[i] = static_cast<std::uint8_t>(total >> (8 * i));
        p[8] = 0x02;
        p[9] = 0x01;
        const std::uint16_t sum = checksum10(p);
        p[10] = static_cast<std::uint8_t>(sum);
        p[11] = static_cast<std::uint8_t>(sum >> 8);

        // The layer starts over [0, E(0)): the HMAC takes those bytes as they
        // are, the CBC chain runs over them zero-padded to whole blocks.
        const bytes clear(p.begin(), p.begin() + e0);
        bytes padded = clear;
        padded.resize((clear.size() + 15) / 16 * 16, 0);
        const bytes chain = twofish_cbc_encrypt(key, bytes(16, 0), padded);
        const bytes iv(chain.end() - 16, chain.end());
        const bytes body(p.begin() + s, p.end());
        bytes out(p.begin(), p.begin() + s);
        const bytes cipher = twofish_cbc_encrypt(key, iv, body);
        out.insert(out.end(), cipher.begin(), cipher.end());
        const bytes mac = hmac_sha256_pad256(key, concat(clear, body));
        out.insert(out.end(), mac.begin(), mac.end());
        return out;
    }
};

bytes write_shared(const bytes& payload, bool text = false, std::int32_t suite = 0x0101,
                   std::int32_t algorithm = TWOFISH)
{
    Context sender(ROLE_SENDER, text);
    sender.add_shared_key(range(0, 32), KEY_ID, algorithm, suite);
    const std::uint32_t capacity = sender.feed(payload.data(), static_cast<std::uint32_t>(payload.size()));
    bytes out(capacity);
    std::uint32_t written = 0;
    EXPECT_EQ(1, sender.process(out.data(), capacity, written));
    out.resize(written);
    return out;
}

// Opens a shared-key packet the way the command channel does; returns the
// payload.
bytes read_shared(const bytes& packet, bool text = false, const bytes& key = range(0, 32))
{
    Context receiver(ROLE_RECEIVER, text);
    const std::uint32_t total = receiver.feed(packet.data(), static_cast<std::uint32_t>(packet.size()));
    bytes out(total);
    std::uint32_t written = 0;
    if (receiver.process(out.data(), total, written) != 0)
        throw std::logic_error("no key request");
    if (receiver.received_key_id() != KEY_ID)
        throw std::logic_error("wrong key id");
    receiver.set_shared_key_checked(key, KEY_ID);
    if (receiver.process(out.data(), total, written) != 1)
        throw std::logic_error("not finished");
    out.resize(written);
    return out;
}

} // namespace

class FirstPacket : public ::testing::Test {
protected:
    void SetUp() override { rng = &scripted_rng(); }
    ScriptedRng* rng = nullptr;
};

TEST_F(FirstPacket, GoldenSharedKeyPacket)
{
    SharedPacket golden;
    Context sender(ROLE_SENDER, false);
    sender.set_context_id(golden.context_id);
    sender.set_context_tag(golden.tag);
    sender.add_shared_key(golden.key, golden.key_id, TWOFISH, 0x0101);
    const std::uint32_t capacity =
        sender.feed(golden.payload.data(), static_cast<std::uint32_t>(golden.payload.size()));
    EXPECT_EQ(13u + 2024u, capacity);
    bytes out(capacity);
    std::uint32_t written = 0;
    ASSERT_EQ(1, sender.process(out.data(), capacity, written));
    out.resize(written);

    const bytes expected = golden.build();
    ASSERT_EQ(132u, expected.size());
    EXPECT_EQ(expected, out);
    EXPECT_EQ(300, sender.state());
    EXPECT_EQ(132u, sender.packet_length());

    Context receiver(ROLE_RECEIVER, false);
    ASSERT_EQ(132u, receiver.feed(expected.data(), 132));
    bytes plain(132);
    ASSERT_EQ(0, receiver.process(plain.data(), 132, written));
    EXPECT_EQ(207, receiver.state());
    EXPECT_CODE(orvcrypt::exception, receiver.pending_key_request(), 504);
    EXPECT_EQ(golden.key_id, receiver.received_key_id());
    EXPECT_EQ(208, receiver.state());
    EXPECT_CODE(orvcrypt::exception, receiver.set_shared_key_checked(golden.key, "QUORLIXCHANNEL02"), 450);
    receiver.set_shared_key_checked(golden.key, golden.key_id);
    ASSERT_EQ(1, receiver.process(plain.data(), 132, written));
    plain.resize(written);
    EXPECT_EQ(golden.payload, plain);
    EXPECT_EQ(golden.context_id, receiver.context_id());
    EXPECT_EQ(golden.tag, receiver.context_tag());
    EXPECT_EQ(400, receiver.state());
}

TEST_F(FirstPacket, SharedKeyPacketSizes)
{
    const struct {
        std::size_t payload, total;
    } cases[] = {{0, 116}, {8, 116}, {12, 116}, {13, 132}, {300, 404}};
    for (const auto& c : cases) {
        const bytes payload = range(0x30, c.payload);
        const bytes packet = write_shared(payload);
        EXPECT_EQ(c.total, packet.size()) << c.payload;
        EXPECT_EQ(payload, read_shared(packet)) << c.payload;
    }
}

TEST_F(FirstPacket, EverySuiteAndTextModeRoundTrip)
{
    rng->counting = true;
    const bytes payload = text_bytes("GET /config\r\nkey=value");
    const struct {
        std::int32_t suite, algorithm;
    } layers[] = {{0x0001, 0}, {0x0101, 4}, {0x0101, 3}, {0x0202, 5}, {0x0202, 4}};
    for (const auto& l : layers) {
        for (bool text : {false, true}) {
            const bytes packet = write_shared(payload, text, l.suite, l.algorithm);
            EXPECT_EQ(payload, read_shared(packet, text)) << l.suite << " text " << text;
        }
    }
}

TEST_F(FirstPacket, TextModeBreaksLinesAfterSixtyFourCharacters)
{
    const bytes packet = write_shared(range(0, 8), true);
    ASSERT_EQ(162u, packet.size()); // 156 characters and three CR LF
    for (std::size_t at : {64u, 130u, 160u}) {
        EXPECT_EQ('\r', packet[at]) << at;
        EXPECT_EQ('\n', packet[at + 1]) << at;
    }
    EXPECT_EQ(base64_length(116, true), 162u);
}

TEST_F(FirstPacket, DamagedTextPackets)
{
    const bytes packet = write_shared(range(0, 8), true);
    bytes out(200);
    {
        Context receiver(ROLE_RECEIVER, true);
        EXPECT_CODE(orvcrypt::exception, receiver.feed(packet.data(), 15), 1005);
    }
    {
        // Characters outside the alphabet are skipped, so this text decodes
        // to fewer bytes than its header promises.
        bytes damaged = packet;
        std::fill(damaged.begin() + 20, damaged.begin() + 28, '!');
        Context receiver(ROLE_RECEIVER, true);
        EXPECT_CODE(orvcrypt::exception,
                    receiver.feed(damaged.data(), static_cast<std::uint32_t>(damaged.size())), 1011);
    }
    {
        Context receiver(ROLE_RECEIVER, true);
        EXPECT_EQ(116u, receiver.feed(packet.data(), 100));
        EXPECT_EQ(201, receiver.state());
        EXPECT_EQ(116u, receiver.feed(packet.data(), static_cast<std::uint32_t>(packet.size())));
        std::uint32_t written = 0;
        EXPECT_EQ(0, receiver.process(out.data(), 116, written));
        EXPECT_EQ(text_bytes(KEY_ID), receiver.received_key_id_bytes());
        receiver.set_shared_key(range(0, 32));
        EXPECT_EQ(1, receiver.process(out.data(), 116, written));
        EXPECT_EQ(range(0, 8), bytes(out.begin(), out.begin() + written));
    }
}

TEST_F(FirstPacket, PacketGivenInTwoParts)
{
    const bytes packet = SharedPacket().build();
    Context receiver(ROLE_RECEIVER, false);
    EXPECT_EQ(132u, receiver.feed(packet.data(), 12));
    EXPECT_EQ(201, receiver.state());
    EXPECT_EQ(132u, receiver.feed(packet.data(), 132));
    EXPECT_EQ(202, receiver.state());
}

TEST_F(FirstPacket, DamagedPacketsFailWithTheirCodes)
{
    const bytes good = SharedPacket().build();
    auto with = [&](std::function<void(bytes&)> change) {
        bytes p = good;
        change(p);
        return p;
    };
    auto fix_checksum = [](bytes& p) {
        const std::uint16_t sum = checksum10(p);
        p[10] = static_cast<std::uint8_t>(sum);
        p[11] = static_cast<std::uint8_t>(sum >> 8);
    };
    SharedPacket inner3;
    inner3.inner_type = 0x0003;
    SharedPacket huge_payload;
    huge_payload.payload_length_field = 0x7FFFFFF0;
    SharedPacket long_payload;
    long_payload.payload_length_field = 29; // one byte into the MAC

    const struct {
        const char* what;
        bytes packet;
        int code;
    } cases[] = {
        {"11 bytes", bytes(good.begin(), good.begin() + 11), 1005},
        {"version 0x0201", with([&](bytes& p) { p[8] = 0x01; p[9] = 0x02; fix_checksum(p); }), 1010},
        {"checksum", with([](bytes& p) { p[10] ^= 1; }), 1019},
        {"sequence word", with([&](bytes& p) { p[4] = 1; fix_checksum(p); }), 1008},
        {"first block type 2", with([](bytes& p) { p[13] = 0x02; }), 1018},
        {"payload bit", with([](bytes& p) { p[80] ^= 0x10; }), 1016},
        // The tag is the last 32 bytes: a bit in each half.
        {"MAC bit, first half", with([](bytes& p) { p[100] ^= 0x80; }), 1016},
        {"MAC bit, second half", with([](bytes& p) { p[131] ^= 0x01; }), 1016},
        {"inner header type 3", inner3.build(), 301},
        {"payload length past the packet", huge_payload.build(), 1006},
        {"payload length into the MAC", long_payload.build(), 1006},
        {"total shorter than the blocks",
         with([&](bytes& p) { p[0] = 40; fix_checksum(p); }), 1006},
        {"total shorter than the header",
         with([&](bytes& p) { p[0] = 8; fix_checksum(p); }), 1006},
        {"key id length past the packet",
         with([](bytes& p) { p[18] = 0xFF; p[19] = 0xFF; }), 1006},
        {"total too short for the MAC",
         with([&](bytes& p) { p[0] = 68; fix_checksum(p); }), 1006},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Context receiver(ROLE_RECEIVER, false);
        std::uint32_t written = 0;
        bytes out;
        try {
            const std::uint32_t total =
                receiver.feed(c.packet.data(), static_cast<std::uint32_t>(c.packet.size()));
            out.assign(total, 0xEE);
            if (receiver.process(out.data(), total, written) == 0) {
                receiver.received_key_id();
                receiver.set_shared_key(range(0, 32));
                receiver.process(out.data(), total, written);
            }
            ADD_FAILURE() << "no exception";
        } catch (const orvcrypt::exception& e) {
            EXPECT_EQ(c.code, e.code);
            // Whatever check failed, no plain text is left behind (301 comes
            // after the layer was opened and its MAC found good).
            EXPECT_EQ(std::string::npos, std::string(out.begin(), out.end()).find("hello"))
                << "plain text left in the output";
        }
    }
}

TEST_F(FirstPacket, WrongKeyFailsTheMacAndLeavesNoPlainText)
{
    const bytes packet = write_shared(text_bytes("secret payload"));
    EXPECT_CODE(orvcrypt::exception, read_shared(packet, false, range(1, 32)), 1016);

    Context receiver(ROLE_RECEIVER, false);
    const std::uint32_t total = receiver.feed(packet.data(), static_cast<std::uint32_t>(packet.size()));
    bytes out(total);
    std::uint32_t written = 0;
    receiver.process(out.data(), total, written);
    receiver.received_key_id();
    receiver.set_shared_key(range(1, 32));
    EXPECT_CODE(orvcrypt::exception, receiver.process(out.data(), total, written), 1016);
    EXPECT_EQ(bytes(total, 0), out);
}

TEST_F(FirstPacket, KeyTextIsDecodedLeniently)
{
    // range(0, 32) in Base64, broken by blanks, a tab and CR LF.
    const std::string text = "AAECAwQF BgcICQoL\tDA0ODxAREhMU\r\nFRYXGBkaGxwdHh8=";
    Context sender(ROLE_SENDER, false);
    sender.add_shared_key_base64(text, KEY_ID, TWOFISH, 0x0101);
    const bytes payload = text_bytes("x");
    bytes out(sender.feed(payload.data(), 1));
    std::uint32_t written = 0;
    sender.process(out.data(), static_cast<std::uint32_t>(out.size()), written);
    out.resize(written);
    EXPECT_EQ(payload, read_shared(out));

    Context receiver(ROLE_RECEIVER, false);
    bytes plain(receiver.feed(out.data(), written));
    receiver.process(plain.data(), static_cast<std::uint32_t>(plain.size()), written);
    receiver.set_shared_key_base64("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8", KEY_ID);
    EXPECT_EQ(1, receiver.process(plain.data(), static_cast<std::uint32_t>(plain.size()), written));
}

TEST_F(FirstPacket, ContextOperationErrors)
{
    Context receiver(ROLE_RECEIVER, false);
    EXPECT_CODE(orvcrypt::exception, receiver.context_id(), 1004);
    EXPECT_CODE(orvcrypt::exception, receiver.received_key_id(), 507);
    EXPECT_CODE(orvcrypt::exception, receiver.pending_key_request(), 507);
    EXPECT_CODE(orvcrypt::exception, receiver.set_shared_key(range(0, 32)), 506);
    EXPECT_CODE(orvcrypt::exception, receiver.packet_length(), 1004);

    Context sender(ROLE_SENDER, false);
    EXPECT_CODE(orvcrypt::exception, sender.set_context_id(range(0, 15)), 1);
    EXPECT_EQ(16u, sender.context_id().size());
    EXPECT_NE(bytes(16, 0), sender.context_id());
    EXPECT_CODE(orvcrypt::exception, sender.signature_verified(), 1015);
    EXPECT_CODE(orvcrypt::exception, sender.add_shared_key(range(0, 32), "QUORLIXCHANNEL0", TWOFISH, 0x0101), 450);
    EXPECT_CODE(orvcrypt::exception, sender.add_shared_key(range(0, 32), "QUORLIXCHANNEL012", TWOFISH, 0x0101), 450);
    // The layer's own checks, and a key shorter than the suite's cipher key.
    EXPECT_CODE(orvcrypt::exception, sender.add_shared_key(range(0, 32), KEY_ID, 1, 0x0101), 100);
    EXPECT_CODE(orvcrypt::exception, sender.add_shared_key(range(0, 32), KEY_ID, TWOFISH, 4), 101);
    EXPECT_CODE(orvcrypt::exception, sender.add_shared_key(range(0, 32), KEY_ID, TWOFISH, 2), 5);
    EXPECT_CODE(orvcrypt::exception, sender.add_shared_key(range(0, 31), KEY_ID, TWOFISH, 0x0101), 1);
    EXPECT_EQ(0u, sender.layer_count());
    bytes out(4096);
    std::uint32_t written = 0;
    sender.feed(out.data(), 10);
    EXPECT_CODE(orvcrypt::exception, sender.process(out.data(), 4096, written), 1022);

    // The shared key stays the only layer; its entry keeps pointing at it.
    Context shared(ROLE_SENDER, false);
    shared.add_shared_key(range(0, 32), KEY_ID, TWOFISH, 0x0101);
    EXPECT_CODE(orvcrypt::exception, shared.add_shared_key(range(0, 32), KEY_ID, TWOFISH, 0x0101), 400);
    EXPECT_CODE(orvcrypt::exception,
                shared.add_rsa_recipient(RsaPublicKey(rsa_key_2048()), key_id_66('A'), TWOFISH, 0x0101), 400);
    const bytes payload = text_bytes("still fine");
    bytes packet(shared.feed(payload.data(), 10));
    ASSERT_EQ(1, shared.process(packet.data(), static_cast<std::uint32_t>(packet.size()), written));
    packet.resize(written);
    EXPECT_EQ(payload, read_shared(packet));
    EXPECT_CODE(orvcrypt::exception,
                shared.add_rsa_recipient(RsaPublicKey(rsa_key_2048()), key_id_66('A'), TWOFISH, 0x0101), 506);
    EXPECT_CODE(orvcrypt::exception, shared.feed(payload.data(), 10), 1004);

    // Too little room for the packet the blocks promise.
    Context small(ROLE_SENDER, false);
    small.add_shared_key(range(0, 32), KEY_ID, TWOFISH, 0x0101);
    small.feed(payload.data(), 10);
    bytes tiny(100);
    EXPECT_CODE(orvcrypt::exception, small.process(tiny.data(), 100, written), 1024);
    EXPECT_CODE(orvcrypt::exception, Context(ROLE_SENDER, false).process(nullptr, 0, written), 1007);
}

TEST_F(FirstPacket, KeysHandedOverOutOfTurnAreRefused)
{
    const bytes packet = SharedPacket().build();
    Context receiver(ROLE_RECEIVER, false);
    bytes out(receiver.feed(packet.data(), static_cast<std::uint32_t>(packet.size())));
    const std::uint32_t capacity = static_cast<std::uint32_t>(out.size());
    std::uint32_t written = 0;
    ASSERT_EQ(0, receiver.process(out.data(), capacity, written));
    receiver.received_key_id();
    EXPECT_CODE(orvcrypt::exception, receiver.set_rsa_private_key(rsa_key_2048(), key_id_66('A')), 500);
    EXPECT_CODE(orvcrypt::exception, receiver.set_rsa_verify_key(rsa_key_1024(), ""), 506);
    EXPECT_CODE(orvcrypt::exception, receiver.expect_verify_key(), 506);
    receiver.set_shared_key(range(0, 32));
    // The reader has its place in the first buffer; another one is refused.
    bytes other(capacity);
    EXPECT_CODE(orvcrypt::exception, receiver.process(other.data(), capacity, written), 1);
    EXPECT_EQ(1, receiver.process(out.data(), capacity, written));
}

TEST_F(FirstPacket, SequenceCounters)
{
    Context sender(ROLE_SENDER, false), receiver(ROLE_RECEIVER, false);
    const struct {
        Context* context;
        std::uint32_t kind, sequence;
    } cases[] = {
        {&sender, 0xC0000000u, 0xC0000001u}, {&sender, 0x80000000u, 0x80000001u},
        {&sender, 0x20000000u, 0x00000001u}, {&sender, 0x60000000u, 0x40000001u},
        {&receiver, 0x00000002u, 0x80000001u}, {&receiver, 0xA0000000u, 0x80000002u},
        {&receiver, 0xE0000000u, 0xC0000001u}, {&receiver, 0x00000000u, 0x00000001u},
        {&receiver, 0x40000000u, 0x40000001u}, {&receiver, 0x00000001u, 0u},
    };
    for (const auto& c : cases) {
        Packet p(*c.context, c.kind);
        EXPECT_EQ(c.sequence, p.sequence_word()) << std::hex << c.kind;
    }
    EXPECT_CODE(orvcrypt::exception, Packet(sender, 0x40000000u), 1001);
    EXPECT_CODE(orvcrypt::exception, Packet(receiver, 0x80000000u), 1001);
}

TEST_F(FirstPacket, DataHeaderParsing)
{
    Context receiver(ROLE_RECEIVER, false);
    DataHeader h;
    bytes header(24, 0);
    header[0] = 72;
    EXPECT_CODE(orvcrypt::exception, receiver.parse_data_header(header.data(), 23, h), 1005);
    EXPECT_CODE(orvcrypt::exception, receiver.parse_data_header(nullptr, 24, h), 1020);
    receiver.parse_data_header(header.data(), 24, h);
    EXPECT_EQ(72u, h.total);
    EXPECT_EQ(1u, h.channel);
    EXPECT_TRUE(h.context_id.empty());
    header[7] = 0x80;
    header[4] = 5;
    header[8] = 1; // a context id that is not this context's
    EXPECT_CODE(orvcrypt::exception, receiver.parse_data_header(header.data(), 24, h), 1009);
}

// ---- Public-key recipients and signers -------------------------------------

namespace {

struct Opened {
    bytes payload;
    int pauses_for_recipients = 0;
    int pauses_for_signers = 0;
    bool verified = false;
};

// Drives a receiving context through a public-key packet, supplying keys by
// the ids it asks for.
Opened open_public(const bytes& packet, bool text, bool tolerate = false,
                   const DsaPublicKey* dsa_verify = nullptr)
{
    Context receiver(ROLE_RECEIVER, text);
    if (tolerate)
        receiver.tolerate_bad_signatures();
    const std::uint32_t total = receiver.feed(packet.data(), static_cast<std::uint32_t>(packet.size()));
    bytes out(total);
    std::uint32_t written = 0;
    Opened result;
    while (receiver.process(out.data(), total, written) == 0) {
        const int state = receiver.state();
        const auto request = receiver.pending_key_request();
        if (state == 207) {
            ++result.pauses_for_recipients;
            if (request.first == key_id_66('A'))
                receiver.set_rsa_private_key(rsa_key_2048(), request.first);
            else
                receiver.set_elgamal_private_key(elgamal_key_2048(), request.first);
        } else {
            ++result.pauses_for_signers;
            EXPECT_EQ(receiver.expect_verify_key(), result.pauses_for_signers);
            if (request.first == key_id_66('C'))
                receiver.set_rsa_verify_key(rsa_key_1024(), request.first);
            else
                receiver.set_dsa_verify_key(dsa_verify ? *dsa_verify : dsa_key_1024(), "");
        }
    }
    out.resize(written);
    result.payload = out;
    result.verified = receiver.signature_verified();
    return result;
}

bytes write_public(const bytes& payload, bool text, bool two_recipients, int signers)
{
    Context sender(ROLE_SENDER, text);
    sender.add_rsa_recipient(rsa_key_2048(), key_id_66('A'), TWOFISH, 0x0101);
    if (two_recipients)
        sender.add_elgamal_recipient(elgamal_key_2048(), key_id_66('B'), 5, 0x0202);
    for (int i = 0; i < signers; ++i) {
        if (i % 2 == 0)
            sender.add_rsa_signer(rsa_key_1024(), key_id_66('C'), 1);
        else
            sender.add_dsa_signer(dsa_key_1024(), key_id_66('D'), 5);
    }
    bytes out(sender.feed(payload.data(), static_cast<std::uint32_t>(payload.size())));
    std::uint32_t written = 0;
    EXPECT_EQ(1, sender.process(out.data(), static_cast<std::uint32_t>(out.size()), written));
    out.resize(written);
    return out;
}

} // namespace

TEST_F(FirstPacket, RecipientPathsRoundTrip)
{
    rng->counting = true;
    const bytes payload = text_bytes("for the recipients only");
    for (bool text : {false, true}) {
        const Opened one = open_public(write_public(payload, text, false, 0), text);
        EXPECT_EQ(payload, one.payload);
        EXPECT_EQ(1, one.pauses_for_recipients);

        // The second recipient's block is only readable once the first
        // layer is open: two pauses, in order.
        const Opened two = open_public(write_public(payload, text, true, 0), text);
        EXPECT_EQ(payload, two.payload);
        EXPECT_EQ(2, two.pauses_for_recipients);
    }
}

TEST_F(FirstPacket, RecipientKeyErrors)
{
    rng->counting = true;
    Context sender(ROLE_SENDER, false);
    EXPECT_CODE(orvcrypt::exception,
                sender.add_rsa_recipient(rsa_key_1024(), key_id_66('A'), TWOFISH, 0x0101), 102);

    const bytes packet = write_public(text_bytes("x"), false, false, 0);
    Context receiver(ROLE_RECEIVER, false);
    bytes out(receiver.feed(packet.data(), static_cast<std::uint32_t>(packet.size())));
    std::uint32_t written = 0;
    ASSERT_EQ(0, receiver.process(out.data(), static_cast<std::uint32_t>(out.size()), written));
    EXPECT_CODE(orvcrypt::exception, receiver.received_key_id(), 401);
    receiver.pending_key_request();
    EXPECT_CODE(orvcrypt::exception, receiver.set_rsa_private_key(rsa_key_2048(), key_id_66('B')), 502);
    // A private key that does not belong to the recipient: the unwrapped
    // layer key is garbage, which shows as a refused key or a failed MAC.
    RsaPrivateKey other = rsa_key_2048();
    std::swap(other.dP, other.dQ);
    receiver.set_rsa_private_key(other, key_id_66('A'));
    try {
        receiver.process(out.data(), static_cast<std::uint32_t>(out.size()), written);
        ADD_FAILURE() << "opened with the wrong key";
    } catch (const orvcrypt::exception& e) {
        EXPECT_TRUE(e.code == 104 || e.code == 100 || e.code == 101 || e.code == 1016) << e.code;
    }
}

TEST_F(FirstPacket, SignedPacketsVerify)
{
    rng->counting = true;
    const bytes payload = text_bytes("signed twice");
    const Opened opened = open_public(write_public(payload, false, true, 2), false);
    EXPECT_EQ(payload, opened.payload);
    EXPECT_EQ(2, opened.pauses_for_signers);
    EXPECT_TRUE(opened.verified);
}

TEST_F(FirstPacket, BadSignatureFailsUnlessTolerated)
{
    rng->counting = true;
    const bytes packet = write_public(text_bytes("signed"), false, false, 2);
    DsaPublicKey wrong = dsa_key_1024();
    wrong.y = wrong.g; // another signer's public key
    EXPECT_CODE(orvcrypt::exception, open_public(packet, false, false, &wrong), 1017);
    const Opened tolerated = open_public(packet, false, true, &wrong);
    EXPECT_EQ(text_bytes("signed"), tolerated.payload);
    EXPECT_FALSE(tolerated.verified);
}

TEST_F(FirstPacket, VerifyKeyForAnotherSignerIsRefused)
{
    rng->counting = true;
    const bytes packet = write_public(text_bytes("signed once"), false, false, 1);
    Context receiver(ROLE_RECEIVER, false);
    bytes out(receiver.feed(packet.data(), static_cast<std::uint32_t>(packet.size())));
    const std::uint32_t capacity = static_cast<std::uint32_t>(out.size());
    std::uint32_t written = 0;
    ASSERT_EQ(0, receiver.process(out.data(), capacity, written));
    receiver.pending_key_request();
    receiver.set_rsa_private_key(rsa_key_2048(), key_id_66('A'));
    ASSERT_EQ(0, receiver.process(out.data(), capacity, written));
    EXPECT_EQ(key_id_66('C'), receiver.pending_key_request().first);
    EXPECT_CODE(orvcrypt::exception, receiver.set_rsa_verify_key(rsa_key_1024(), key_id_66('D')), 503);
    EXPECT_CODE(orvcrypt::exception, receiver.set_rsa_private_key(rsa_key_2048(), key_id_66('A')), 506);
    receiver.set_rsa_verify_key(rsa_key_1024(), key_id_66('C'));
    ASSERT_EQ(1, receiver.process(out.data(), capacity, written));
    EXPECT_TRUE(receiver.signature_verified());
}

TEST_F(FirstPacket, LayersOfOneContextShareTheBlockSize)
{
    rng->counting = true;
    const bytes payload = text_bytes("two layers");
    {
        // The writer refuses a null-suite layer (block size 0) beside a
        // Twofish layer (16).
        Context sender(ROLE_SENDER, false);
        sender.add_rsa_recipient(rsa_key_2048(), key_id_66('A'), TWOFISH, 0x0101);
        sender.add_elgamal_recipient(elgamal_key_2048(), key_id_66('B'), 0, 0x0001);
        bytes out(sender.feed(payload.data(), 10));
        std::uint32_t written = 0;
        EXPECT_CODE(orvcrypt::exception,
                    sender.process(out.data(), static_cast<std::uint32_t>(out.size()), written), 5);
    }
    {
        // The reader refuses it when the second layer key names the null
        // suite: the sender's second layer enciphers with Twofish, but the
        // integer it wraps carries the null suite's trailer.
        Context sender(ROLE_SENDER, false);
        sender.add_rsa_recipient(rsa_key_2048(), key_id_66('A'), TWOFISH, 0x0101);
        sender.add_elgamal_recipient(elgamal_key_2048(), key_id_66('B'), TWOFISH, 0x0101);
        BigInteger null_key;
        CipherLayer(0, 0x0001, 256).key_integer(null_key);
        CipherLayer& second = sender.layer(1);
        second.parse(null_key);
        second.set_algorithm(TWOFISH);
        second.set_suite(0x0101);
        second.make_suite();
        bytes packet(sender.feed(payload.data(), 10));
        std::uint32_t written = 0;
        ASSERT_EQ(1, sender.process(packet.data(), static_cast<std::uint32_t>(packet.size()), written));
        packet.resize(written);
        EXPECT_CODE(orvcrypt::exception, open_public(packet, false), 5);
    }
}

TEST_F(FirstPacket, AFourthSignerIsRefused)
{
    rng->counting = true;
    const bytes packet = write_public(text_bytes("four"), false, false, 4);
    EXPECT_CODE(orvcrypt::exception, open_public(packet, false), 316);
}
