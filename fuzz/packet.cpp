// The packet reader of the command channel. Fuzzed plain text is sealed with
// a fixed shared key so that the reader gets past the MAC into the framing
// behind it: payloads sealed by our own sender open to the same bytes (first
// packets and data packets, binary and text mode), hand-made data packets
// carry fuzzed length fields and padding under a valid MAC, and raw bytes
// are fed to a receiver as a first packet and as a data packet. The only
// failure allowed is orvcrypt::exception.
#include "fuzz_support.h"

#include <orvcrypt/context.h>
#include <orvcrypt/exception.h>
#include <orvcrypt/packet.h>

#include <cipherpp/rng.h>

#include "test_support.h"

#include <algorithm>

using orvcrypt::bytes;
using testsupport::put_le32;

namespace {

const std::int32_t TWOFISH = 4;
const std::int32_t SUITE_CBC_HMAC = 0x0101;
const char* const KEY_ID = "QUORLIXCHANNEL01";

bytes channelKey()
{
    bytes key(32);
    for (std::size_t i = 0; i < key.size(); ++i)
        key[i] = std::uint8_t(i);
    return key;
}

bytes seal_first(const bytes& payload, bool text, std::int32_t suite)
{
    orvcrypt::Context sender(orvcrypt::ROLE_SENDER, text);
    sender.add_shared_key(channelKey(), KEY_ID, TWOFISH, suite);
    bytes out(sender.feed(payload.data(), std::uint32_t(payload.size())));
    std::uint32_t written = 0;
    FUZZ_CHECK(sender.process(out.data(), std::uint32_t(out.size()), written) == 1, "sender did not finish");
    out.resize(written);
    return out;
}

// Opens a first packet the way the command channel does; throws what the
// reader throws.
bytes open_first(orvcrypt::Context& receiver, const bytes& packet, bool ours = true)
{
    const std::uint32_t total = receiver.feed(packet.data(), std::uint32_t(packet.size()));
    // A header that claims more than came would have the channel wait for
    // the rest; the output is never longer than the packet.
    if (total > packet.size())
        return bytes();
    bytes out(total);
    std::uint32_t written = 0;
    int done = 0;
    for (int round = 0; round < 4 && done == 0; ++round) {
        done = receiver.process(out.data(), std::uint32_t(out.size()), written);
        if (done == 0)
            receiver.set_shared_key_checked(channelKey(), receiver.received_key_id());
    }
    if (ours)
        FUZZ_CHECK(done == 1, "a shared-key first packet asks for more than its key");
    FUZZ_CHECK(written <= out.size(), "wrote past the output");
    out.resize(written);
    return out;
}

// A sender and a receiver that have exchanged their first packet.
struct Pair {
    orvcrypt::Context sender;
    orvcrypt::Context receiver;
    explicit Pair(bool text) : sender(orvcrypt::ROLE_SENDER, text), receiver(orvcrypt::ROLE_RECEIVER, text)
    {
        sender.add_shared_key(channelKey(), KEY_ID, TWOFISH, SUITE_CBC_HMAC);
        const bytes hello = {'h', 'e', 'l', 'l', 'o'};
        bytes packet(sender.feed(hello.data(), 5));
        std::uint32_t written = 0;
        sender.process(packet.data(), std::uint32_t(packet.size()), written);
        packet.resize(written);
        FUZZ_CHECK(open_first(receiver, packet) == hello, "the first packet did not open");
    }
};

bytes send(orvcrypt::Packet& packet, const bytes& payload)
{
    bytes out(packet.begin(payload.data(), std::uint32_t(payload.size())));
    std::uint32_t written = 0;
    FUZZ_CHECK(packet.process(out.data(), std::uint32_t(out.size()), written) == 1, "send did not finish");
    out.resize(written);
    return out;
}

bytes receive(orvcrypt::Packet& packet, const bytes& wire)
{
    const std::uint32_t total = packet.begin(wire.data(), std::uint32_t(wire.size()));
    if (total > wire.size())
        return bytes(); // the rest would still be on its way
    bytes out(total);
    std::uint32_t written = 0;
    if (packet.process(out.data(), std::uint32_t(out.size()), written) != 1)
        return bytes();
    FUZZ_CHECK(written <= out.size(), "wrote past the output");
    out.resize(written);
    return out;
}

// A data packet of the CBC suite laid out by hand around plain, the fuzzed
// length field, payload and padding: the 24-byte clear header, the body
// encrypted in CBC chained from the zero-padded header, the MAC over header
// and plain body.
bytes seal_data_by_hand(const bytes& context_id, std::uint32_t sequence, bytes plain)
{
    plain.resize((plain.size() + 15) / 16 * 16, 0);
    bytes header;
    put_le32(header, std::uint32_t(24 + plain.size() + 32));
    put_le32(header, sequence);
    header.insert(header.end(), context_id.begin(), context_id.end());
    header.resize(24, 0);
    bytes padded_header = header;
    padded_header.resize(32, 0);
    const bytes key = channelKey();
    const bytes chain = testsupport::twofish_cbc_encrypt(key, bytes(16, 0), padded_header);
    bytes out = header;
    const bytes cipher = testsupport::twofish_cbc_encrypt(key, bytes(chain.end() - 16, chain.end()), plain);
    out.insert(out.end(), cipher.begin(), cipher.end());
    bytes macked = header;
    macked.insert(macked.end(), plain.begin(), plain.end());
    const bytes mac = testsupport::hmac_sha256_pad256(key, macked);
    out.insert(out.end(), mac.begin(), mac.end());
    return out;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    ensureGlobalRng(globalRng);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzz::Input in(data, size);
    const std::uint8_t mode = in.byte();
    const bool text = (mode & 0x10) != 0;
    const bytes rest = in.rest();
    switch (mode % 4) {
    case 0: { // first packet: sealed, opened, the same payload
        static const std::int32_t suites[] = {1, SUITE_CBC_HMAC, 0x0202};
        const bytes sealed = seal_first(rest, text, suites[(mode >> 2) % 3]);
        orvcrypt::Context receiver(orvcrypt::ROLE_RECEIVER, text);
        FUZZ_CHECK(open_first(receiver, sealed) == rest, "first packet round trip");
        break;
    }
    case 1: { // data packets both ways
        Pair pair(text);
        orvcrypt::Packet out(pair.sender, 0x80000000u);
        orvcrypt::Packet at_receiver(pair.receiver, 0xA0000000u);
        FUZZ_CHECK(receive(at_receiver, send(out, rest)) == rest, "data packet round trip");
        orvcrypt::Packet back(pair.receiver, 0x00000000u);
        orvcrypt::Packet at_sender(pair.sender, 0x20000000u);
        FUZZ_CHECK(receive(at_sender, send(back, rest)) == rest, "answer packet round trip");
        break;
    }
    case 2: { // fuzzed framing under a valid MAC
        Pair pair(false);
        const bytes wire = seal_data_by_hand(pair.receiver.context_id(), 0x80000001u, rest);
        orvcrypt::Packet at_receiver(pair.receiver, 0xA0000000u);
        try {
            const bytes payload = receive(at_receiver, wire);
            bytes plain = rest;
            plain.resize((plain.size() + 15) / 16 * 16, 0);
            FUZZ_CHECK(payload.empty() || payload.size() + 4 <= plain.size(),
                       "payload longer than the plain body");
            FUZZ_CHECK(payload.empty() || std::equal(payload.begin(), payload.end(), plain.begin() + 4),
                       "payload is not the bytes behind the length field");
        } catch (const orvcrypt::exception&) {
        }
        break;
    }
    default: { // raw bytes as a first packet and as a data packet
        try {
            orvcrypt::Context receiver(orvcrypt::ROLE_RECEIVER, text);
            open_first(receiver, rest, false);
        } catch (const orvcrypt::exception&) {
        }
        Pair pair(text);
        orvcrypt::Packet at_receiver(pair.receiver, 0xA0000000u);
        try {
            receive(at_receiver, rest);
        } catch (const orvcrypt::exception&) {
        }
        break;
    }
    }
    return 0;
}
