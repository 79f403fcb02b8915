// The redirector's packet handling on untrusted packets, over the in-memory
// divert service with the engine double answering new connections. The
// input is a run of packets, each either raw bytes or a TCP packet built
// from fuzzed fields among the addresses and ports of one mail connection,
// so that connections are entered, rewritten both ways, closed and reset.
// Every packet is sent on or dropped, never kept; a packet that arrived
// with right checksums and leaves rewritten has right checksums.
#include "fuzz_support.h"

#include <platformlog/line_queue.h>
#include <divertHijacker/divertHijacker.h>
#include <divertHijacker/hijacker_proto.h>
#include <divertHijacker/failure.h>
#include <divertHijacker/log.h>

#include <engine_double/hijack_double.h>
#include <platformdivert/simulated_divert.h>
#include <platformfirewall/firewall.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

using platformdivert::Direction;
using Bytes = std::vector<std::uint8_t>;

namespace {

const char* const KEY = "0123456789abcdef0123456789abcdef";
const std::uint32_t ADDRESSES[] = {0x0A000002u, 0xC0A80101u, 0x7F000001u, 0x08080808u};
const std::uint16_t PORTS[] = {1025, 25, 110, 2525, 1026, 443};

engine_double::HijackDouble* g_engine = nullptr;
platformdivert::SimulatedDivertService* g_divert = nullptr;
redir::redirector* g_redirector = nullptr;

// Lines go nowhere: the fuzzer's output stays readable.
class QuietLines : public platformlog::LineWriter {
public:
    void write(int, const char*) override {}
};
QuietLines quiet;

std::uint32_t sum16(const std::uint8_t* p, std::size_t n, std::uint32_t sum = 0)
{
    for (std::size_t i = 0; i + 1 < n; i += 2)
        sum += std::uint32_t(p[i]) << 8 | p[i + 1];
    if (n % 2)
        sum += std::uint32_t(p[n - 1]) << 8;
    return sum;
}

std::uint16_t fold(std::uint32_t sum)
{
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return std::uint16_t(sum);
}

// Both checksums of an IPv4 TCP packet verify (RFC 1071: the ones'
// complement sum over the covered bytes, checksum included, is all ones).
bool checksumsRight(const Bytes& p)
{
    if (p.size() < 20 || (p[0] >> 4) != 4)
        return false;
    const std::size_t ihl = std::size_t(p[0] & 0x0F) * 4;
    const std::size_t total = std::size_t(p[2]) << 8 | p[3];
    if (ihl < 20 || total > p.size() || total < ihl + 20 || p[9] != 6)
        return false;
    if (fold(sum16(p.data(), ihl)) != 0xFFFF)
        return false;
    std::uint32_t pseudo = sum16(p.data() + 12, 8) + 6 + std::uint32_t(total - ihl);
    return fold(sum16(p.data() + ihl, total - ihl, pseudo)) == 0xFFFF;
}

// The IPv4 header's checksum verifies: the stack's own packets always do,
// also those whose TCP checksum it leaves pending.
bool headerChecksumRight(const Bytes& p)
{
    if (p.size() < 20 || (p[0] >> 4) != 4)
        return false;
    const std::size_t ihl = std::size_t(p[0] & 0x0F) * 4;
    return ihl >= 20 && ihl <= p.size() && fold(sum16(p.data(), ihl)) == 0xFFFF;
}

// A large outgoing segment's field as the stack leaves it (the folded
// pseudo-header sum), and the stack's completion of it when the segment is
// cut up (the segment's sum with the field in place, complemented). For a
// complete TCP packet only.
void leavePending(Bytes& p)
{
    const std::size_t ihl = std::size_t(p[0] & 0x0F) * 4;
    const std::size_t total = std::size_t(p[2]) << 8 | p[3];
    const std::uint16_t sum = fold(sum16(p.data() + 12, 8) + 6 + std::uint32_t(total - ihl));
    p[ihl + 16] = std::uint8_t(sum >> 8);
    p[ihl + 17] = std::uint8_t(sum);
}

void completeAsStack(Bytes& p)
{
    const std::size_t ihl = std::size_t(p[0] & 0x0F) * 4;
    const std::size_t total = std::size_t(p[2]) << 8 | p[3];
    const std::uint16_t sum = std::uint16_t(~fold(sum16(p.data() + ihl, total - ihl)));
    p[ihl + 16] = std::uint8_t(sum >> 8);
    p[ihl + 17] = std::uint8_t(sum);
}

Bytes buildTcp(fuzz::Input& in)
{
    const std::uint8_t addresses = in.byte(), ports = in.byte(), flags = in.byte();
    const Bytes payload = in.bytes(in.byte() % 64);
    Bytes p(40 + payload.size(), 0);
    p[0] = 0x45;
    p[2] = std::uint8_t(p.size() >> 8);
    p[3] = std::uint8_t(p.size());
    p[8] = 64;
    p[9] = 6;
    const std::uint32_t src = ADDRESSES[addresses % 4], dst = ADDRESSES[(addresses >> 2) % 4];
    for (int i = 0; i < 4; ++i) {
        p[12 + i] = std::uint8_t(src >> (24 - 8 * i));
        p[16 + i] = std::uint8_t(dst >> (24 - 8 * i));
    }
    const std::uint16_t sport = PORTS[ports % 6], dport = PORTS[(ports >> 3) % 6];
    p[20] = std::uint8_t(sport >> 8);
    p[21] = std::uint8_t(sport);
    p[22] = std::uint8_t(dport >> 8);
    p[23] = std::uint8_t(dport);
    p[32] = 0x50;
    p[33] = flags;
    std::copy(payload.begin(), payload.end(), p.begin() + 40);
    return p;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    redir::log_to(&quiet);
    g_engine = new engine_double::HijackDouble(KEY);
    g_engine->setDefaultReply("2525");
    char path[] = "/tmp/quorlix-fuzz-redir-loop-XXXXXX";
    const int fd = ::mkstemp(path);
    ::close(fd);
    std::ofstream(path) << "TR_ADDRESS_TO_LISTEN=127.0.0.1:" << g_engine->port() << "\nLSP_PORTS=25,110\n"
                        << "TR_REDIRECTOR_KEY=" << KEY << "\n";
    g_divert = new platformdivert::SimulatedDivertService();
    static platformfirewall::simulated_firewall firewall;
    redir::options opts;
    opts.config_path = path;
    opts.user = std::to_string(::geteuid());
    g_redirector = new redir::redirector(opts, {*g_divert, firewall});
    try {
        g_redirector->start();
    } catch (const redir::redirector_error& e) {
        std::fprintf(stderr, "the redirector did not start: %s\n", e.what());
        std::abort();
    }
    std::remove(path);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    platformdivert::SimulatedDivertService& divert = *g_divert;
    redir::redirector& redirector = *g_redirector;
    {
        std::lock_guard<std::mutex> lock(redirector.table().mutex());
        redirector.table().clear();
    }

    fuzz::Input in(data, size);
    for (int packets = 0; in.left() > 0 && packets < 16; ++packets) {
        const std::uint8_t flags = in.byte();
        Bytes packet = (flags & 4) ? buildTcp(in) : in.piece();
        if (packet.empty())
            continue; // the stack delivers no empty packet; the real endpoint answers one itself
        const std::size_t length = redir::checked_ipv4_length(packet.data(), packet.size());
        if ((flags & 2) && length > 0 && redir::is_complete_tcp(packet.data(), length))
            redir::refresh_checksums(packet.data(), length);
        const bool right = checksumsRight(packet);
        // A large segment that the stack cuts up on its way out: its field
        // holds the pseudo-header's sum, which must stay right for its new
        // addresses.
        const bool large = (flags & 16) != 0 && (flags & 8) != 0 && right && length == packet.size();
        if (large)
            leavePending(packet);
        const std::size_t sentBefore = divert.sent().size();
        const std::size_t droppedBefore = divert.dropped().size();
        platformdivert::PacketOrigin origin{Direction::Outbound, 3};
        if (flags & 1)
            origin.ownerUid = ::geteuid();
        origin.checksumPending = (flags & 8) != 0;
        origin.outboundLargeSegment = large;
        divert.inject(packet, origin);
        try {
            redirector.packet_loop_pass();
        } catch (const redir::redirector_error& e) {
            std::fprintf(stderr, "the redirector ended on a packet: %s\n", e.what());
            std::abort();
        }
        FUZZ_CHECK(redirector.finish_openings(std::chrono::seconds(5)), "an opening was not served to its end");
        FUZZ_CHECK(divert.held() == 0, "a packet was kept");
        const auto sent = divert.sent();
        FUZZ_CHECK(sent.size() - sentBefore + divert.dropped().size() - droppedBefore == 1,
                   "a packet was not answered exactly once");
        const bool stacks = right || (origin.checksumPending && headerChecksumRight(packet));
        if (sent.size() > sentBefore && stacks && sent.back().bytes != packet) {
            Bytes out = sent.back().bytes;
            // Only a rewrite keeps the field pending; a reset the
            // redirector makes is complete.
            const std::size_t ihl = std::size_t(packet[0] & 0x0F) * 4;
            const bool reset = (out[ihl + 13] & 0x04) != 0 && (packet[ihl + 13] & 0x04) == 0;
            if (large && !reset)
                completeAsStack(out);
            FUZZ_CHECK(checksumsRight(out), "a rewritten packet has wrong checksums");
        }
    }
    return 0;
}
