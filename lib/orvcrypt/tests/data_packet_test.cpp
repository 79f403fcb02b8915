// Data packets after the first packet: layout, numbering and checks.
#include "test_support.h"

#include <orvcrypt/context.h>
#include <orvcrypt/packet.h>

#include <memory>

using namespace orvcrypt;
using namespace testsupport;

namespace {

const std::int32_t TWOFISH = 4;
const char* const KEY_ID = "QUORLIXCHANNEL01";

// A sender and a receiver context that have exchanged their first packet.
struct Pair {
    Context sender;
    Context receiver;

    Pair(bool text, bool shared)
        : sender(ROLE_SENDER, text), receiver(ROLE_RECEIVER, text)
    {
        if (shared)
            sender.add_shared_key(range(0, 32), KEY_ID, TWOFISH, 0x0101);
        else
            sender.add_rsa_recipient(rsa_key_2048(), key_id_66('A'), TWOFISH, 0x0101);
        const bytes hello = text_bytes("hello");
        bytes packet(sender.feed(hello.data(), 5));
        std::uint32_t written = 0;
        sender.process(packet.data(), static_cast<std::uint32_t>(packet.size()), written);
        bytes out(receiver.feed(packet.data(), written));
        while (receiver.process(out.data(), static_cast<std::uint32_t>(out.size()), written) == 0) {
            if (shared) {
                receiver.set_shared_key_checked(range(0, 32), receiver.received_key_id());
            } else {
                receiver.pending_key_request();
                receiver.set_rsa_private_key(rsa_key_2048(), key_id_66('A'));
            }
        }
    }
};

bytes send(Packet& packet, const bytes& payload)
{
    bytes out(packet.begin(payload.data(), static_cast<std::uint32_t>(payload.size())));
    std::uint32_t written = 0;
    EXPECT_EQ(1, packet.process(out.data(), static_cast<std::uint32_t>(out.size()), written));
    out.resize(written);
    return out;
}

bytes receive(Packet& packet, const bytes& wire)
{
    bytes out(packet.begin(wire.data(), static_cast<std::uint32_t>(wire.size())));
    std::uint32_t written = 0;
    EXPECT_EQ(1, packet.process(out.data(), static_cast<std::uint32_t>(out.size()), written));
    out.resize(written);
    return out;
}

} // namespace

class DataPackets : public ::testing::Test {
protected:
    void SetUp() override { rng = &scripted_rng(); }
    ScriptedRng* rng = nullptr;
};

TEST_F(DataPackets, GoldenSharedKeyDataPacket)
{
    Pair pair(false, true);
    const bytes id = range(0x10, 16);
    pair.sender.set_context_id(id);
    const bytes payload = text_bytes("status please");

    // Laid out from the format: 24-byte header, length, payload, padding to
    // the block, then the MAC over header and plain text.
    bytes header;
    put_le32(header, 88);
    put_le32(header, 0x80000001u);
    header.insert(header.end(), id.begin(), id.end());
    bytes body;
    put_le32(body, 13);
    body.insert(body.end(), payload.begin(), payload.end());
    body.insert(body.end(), 15, 0xA5);
    bytes padded_header = header;
    padded_header.resize(32, 0);
    const bytes key = range(0, 32);
    const bytes chain = twofish_cbc_encrypt(key, bytes(16, 0), padded_header);
    const bytes expected = concat(concat(header, twofish_cbc_encrypt(key, bytes(chain.end() - 16, chain.end()), body)),
                                  hmac_sha256_pad256(key, concat(header, body)));

    Packet out(pair.sender, 0x80000000u);
    const bytes wire = send(out, payload);
    EXPECT_EQ(expected, wire);

    Packet in(pair.receiver, 0xA0000000u);
    EXPECT_EQ(payload, receive(in, wire));
}

TEST_F(DataPackets, SizesFollowThePadding)
{
    Pair pair(false, true);
    Packet out(pair.sender, 0x80000000u);
    const struct {
        std::size_t payload, total;
    } cases[] = {{0, 72}, {12, 72}, {13, 88}};
    for (const auto& c : cases)
        EXPECT_EQ(c.total, send(out, range(1, c.payload)).size()) << c.payload;
}

TEST_F(DataPackets, NumberedInBothDirectionsAndTextMode)
{
    rng->counting = true;
    for (bool text : {false, true}) {
        for (bool shared : {true, false}) {
            SCOPED_TRACE(std::string(text ? "text " : "binary ") + (shared ? "shared" : "recipient"));
            Pair pair(text, shared);
            Packet to_receiver(pair.sender, 0x80000000u), at_receiver(pair.receiver, 0xA0000000u);
            Packet to_sender(pair.receiver, 0x00000000u), at_sender(pair.sender, 0x20000000u);
            for (int i = 1; i <= 3; ++i) {
                const bytes down = range(static_cast<std::uint8_t>(i), 20 * i);
                const bytes wire = send(to_receiver, down);
                EXPECT_EQ(down, receive(at_receiver, wire));
                const bytes up = range(static_cast<std::uint8_t>(100 + i), 7 * i);
                EXPECT_EQ(up, receive(at_sender, send(to_sender, up)));
            }
            EXPECT_EQ(0x80000004u, to_receiver.sequence_word());
            EXPECT_EQ(0x80000004u, at_receiver.sequence_word());
        }
    }
}

TEST_F(DataPackets, SequenceAndIdChecks)
{
    rng->counting = true;
    {
        // Public-key contexts check the header at begin.
        Pair pair(false, false);
        Packet out(pair.sender, 0x80000000u);
        const bytes first = send(out, range(0, 10));
        const bytes second = send(out, range(0, 10));
        Packet in(pair.receiver, 0xA0000000u);
        EXPECT_CODE(orvcrypt::exception, in.begin(second.data(), static_cast<std::uint32_t>(second.size())), 1008);
        bytes foreign = first;
        foreign[12] ^= 1;
        EXPECT_CODE(orvcrypt::exception, in.begin(foreign.data(), static_cast<std::uint32_t>(foreign.size())), 1009);
        EXPECT_EQ(range(0, 10), receive(in, first));
    }
    {
        // Shared-key contexts skip those checks; the MACs cover the header.
        Pair pair(false, true);
        Packet out(pair.sender, 0x80000000u);
        const bytes wire = send(out, range(0, 10));
        const struct {
            std::size_t at;
            bool zero_id;
            int code;
        } cases[] = {{4, false, 1016}, {12, false, 1016}, {8, true, 1021}};
        for (const auto& c : cases) {
            bytes changed = wire;
            if (c.zero_id)
                std::fill(changed.begin() + 8, changed.begin() + 24, 0);
            else
                changed[c.at] ^= 1;
            Packet in(pair.receiver, 0xA0000000u);
            bytes plain(in.begin(changed.data(), static_cast<std::uint32_t>(changed.size())), 0xEE);
            std::uint32_t written = 0;
            EXPECT_CODE(orvcrypt::exception,
                        in.process(plain.data(), static_cast<std::uint32_t>(plain.size()), written), c.code);
            EXPECT_EQ(bytes(plain.size(), 0), plain);
        }
    }
}

TEST_F(DataPackets, EveryByteOfTheMacCounts)
{
    // The tag is the last 32 bytes; a bit flipped in either half fails the
    // packet and leaves no plain text, for either kind of key. A context that
    // has refused a packet is done with, so each flip gets a fresh pair.
    rng->counting = true;
    for (bool shared : {true, false}) {
        for (std::size_t fromEnd : {32u, 17u, 16u, 1u}) {
            SCOPED_TRACE(std::string(shared ? "shared, " : "recipient, ") + std::to_string(fromEnd));
            Pair pair(false, shared);
            Packet out(pair.sender, 0x80000000u);
            bytes wire = send(out, range(0, 40));
            wire[wire.size() - fromEnd] ^= 0x04;
            Packet in(pair.receiver, 0xA0000000u);
            bytes plain(in.begin(wire.data(), static_cast<std::uint32_t>(wire.size())), 0xEE);
            std::uint32_t written = 0;
            EXPECT_CODE(orvcrypt::exception,
                        in.process(plain.data(), static_cast<std::uint32_t>(plain.size()), written), 1016);
            EXPECT_EQ(bytes(plain.size(), 0), plain);
        }
    }
}

TEST_F(DataPackets, LyingAndEarlyPacketsAreRefused)
{
    Pair pair(false, true);
    Packet out(pair.sender, 0x80000000u);
    const bytes wire = send(out, range(0, 10));
    Packet in(pair.receiver, 0xA0000000u);
    std::uint32_t written = 0;
    bytes plain(256);
    EXPECT_CODE(orvcrypt::exception, in.begin(wire.data(), 23), 1005);
    EXPECT_CODE(orvcrypt::exception, in.sequence(), 1004);

    const struct {
        std::uint32_t total;
        int code;
    } cases[] = {{24, 1006}, {56, 1006}, {40, 1006}};
    for (const auto& c : cases) {
        bytes lying = wire;
        lying[0] = static_cast<std::uint8_t>(c.total);
        SCOPED_TRACE(c.total);
        Packet reader(pair.receiver, 0xA0000000u);
        reader.begin(lying.data(), static_cast<std::uint32_t>(lying.size()));
        EXPECT_CODE(orvcrypt::exception, reader.process(plain.data(), 256, written), c.code);
    }
    // Half a packet: begin asks for the rest.
    Packet partial(pair.receiver, 0xA0000000u);
    EXPECT_EQ(wire.size(), partial.begin(wire.data(), 30));
    EXPECT_EQ(401, pair.receiver.state());
    EXPECT_EQ(0x80000001u, partial.sequence());
    EXPECT_CODE(orvcrypt::exception, partial.process(plain.data(), 256, written), 1004);

    // No data packet before the first packet has set up the layers.
    Context fresh(ROLE_RECEIVER, false);
    Packet early(fresh, 0xA0000000u);
    EXPECT_CODE(orvcrypt::exception, early.begin(wire.data(), static_cast<std::uint32_t>(wire.size())), 1004);
    Context unsent(ROLE_SENDER, false);
    unsent.add_shared_key(range(0, 32), KEY_ID, TWOFISH, 0x0101);
    Packet too_soon(unsent, 0x80000000u);
    EXPECT_CODE(orvcrypt::exception, too_soon.begin(wire.data(), 10), 1004);
}
