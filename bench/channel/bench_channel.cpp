// The command channel, timed beside the least an exchange of the same sizes
// must do: a bare loopback TCP request and response carrying as many bytes,
// plus Twofish-CBC and the channel's HMAC-SHA-256 (256-byte pads) over as
// many bytes as the protected bodies hold, with Crypto++ called directly and
// keyed once.
//
//   client side:  our client against a server that replays a fixed sealed
//                 reply, beside a bare exchange with the same server plus the
//                 client's crypto (seal the request, open the reply);
//   both ends:    our client against the engine double, beside a bare
//                 exchange with a server that opens every request and seals
//                 every reply, plus the client's crypto.
//
//   quorlix-bench-channel [hello] [double] [getconfig]
#include <bench_runner.h>

#include <guichannel/client.h>
#include <guichannel/request_header.h>
#include <guichannel/transformer_interface.h>

#include <cipherpp/rng.h>
#include <engine_double/engine_double.h>

#include <cryptopp/modes.h>
#include <cryptopp/osrng.h>
#include <cryptopp/sha.h>
#include <cryptopp/twofish.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using quorlix_bench::compare;
using quorlix_bench::keep;
using quorlix_bench::pseudo_random;
using Bytes = std::vector<std::uint8_t>;

std::string base64(const Bytes& bytes)
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        for (int s = 18; s >= 0; s -= 6)
            out += alphabet[(v >> s) & 63];
    }
    if (i < bytes.size())
        throw std::logic_error("key length must be a multiple of 3");
    return out;
}

bool readAll(int fd, std::uint8_t* to, std::size_t n)
{
    std::size_t got = 0;
    while (got < n) {
        const ssize_t r = ::recv(fd, to + got, n - got, 0);
        if (r <= 0)
            return false;
        got += static_cast<std::size_t>(r);
    }
    return true;
}

bool writeAll(int fd, const std::uint8_t* from, std::size_t n)
{
    std::size_t sent = 0;
    while (sent < n) {
        const ssize_t r = ::send(fd, from + sent, n - sent, MSG_NOSIGNAL);
        if (r <= 0)
            return false;
        sent += static_cast<std::size_t>(r);
    }
    return true;
}

// The crypto of one message as a user who keeps the channel's keys would
// write it: Twofish keyed once per direction and re-synchronised per
// message, the 256-byte-pad HMAC-SHA-256 with its padded key hashed once;
// per message the random bytes a first packet carries (its context id and
// paddings, from Crypto++'s generator), CBC over the protected bytes and
// the HMAC over them.
struct RawCrypto {
    static constexpr std::size_t RANDOM_BYTES = 32;
    Bytes key = pseudo_random(32, 7), iv = pseudo_random(16, 8), macKey = pseudo_random(32, 9);
    mutable CryptoPP::CBC_Mode<CryptoPP::Twofish>::Encryption enc{key.data(), key.size(), iv.data()};
    mutable CryptoPP::CBC_Mode<CryptoPP::Twofish>::Decryption dec{key.data(), key.size(), iv.data()};
    CryptoPP::SHA256 innerKeyed, outerKeyed;

    RawCrypto()
    {
        std::uint8_t innerPad[256], outerPad[256];
        for (std::size_t i = 0; i < 256; ++i) {
            const std::uint8_t k = i < macKey.size() ? macKey[i] : 0;
            innerPad[i] = static_cast<std::uint8_t>(k ^ 0x36);
            outerPad[i] = static_cast<std::uint8_t>(k ^ 0x5c);
        }
        innerKeyed.Update(innerPad, sizeof innerPad);
        outerKeyed.Update(outerPad, sizeof outerPad);
    }
    void mac(const std::uint8_t* data, std::size_t length, std::uint8_t tag[32]) const
    {
        CryptoPP::SHA256 inner(innerKeyed), outer(outerKeyed);
        inner.Update(data, length);
        inner.Final(tag);
        outer.Update(tag, 32);
        outer.Final(tag);
    }
    // plain (a whole number of blocks) to cipher text and tag.
    void seal(const Bytes& plain, Bytes& out) const
    {
        static thread_local CryptoPP::AutoSeededRandomPool rng;
        std::uint8_t random[RANDOM_BYTES];
        rng.GenerateBlock(random, sizeof random);
        keep(random);
        out.resize(plain.size() + 32);
        enc.Resynchronize(iv.data());
        enc.ProcessData(out.data(), plain.data(), plain.size());
        mac(plain.data(), plain.size(), out.data() + plain.size());
    }
    bool open(const Bytes& sealed, Bytes& out) const
    {
        const std::size_t length = sealed.size() - 32;
        out.resize(length);
        dec.Resynchronize(iv.data());
        dec.ProcessData(out.data(), sealed.data(), length);
        std::uint8_t tag[32];
        mac(out.data(), length, tag);
        return std::memcmp(tag, sealed.data() + length, 32) == 0;
    }
};

// The protected part of a first packet of the given size: what its cipher
// and MAC run over (the clear header included, as the chain and the MAC
// take it too), rounded to whole blocks.
Bytes protectedPart(std::size_t packetSize)
{
    return pseudo_random((packetSize - 32 + 15) / 16 * 16, 12);
}

// Reads a 64-byte header and the body its datasize slot announces, then
// answers and closes: with fixed reply bytes, or, in the crypto mode, by
// opening the body as a sealed message and sealing a reply of the given
// size. A connection that sends nothing (the handshake's first) is closed.
class BareServer {
public:
    BareServer()
    {
        m_listen = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(m_listen, 64) != 0
            || ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            throw std::runtime_error("cannot listen");
        m_port = ntohs(a.sin_port);
        m_thread = std::thread([this] { serve(); });
    }
    ~BareServer()
    {
        m_stop = true;
        ::shutdown(m_listen, SHUT_RDWR);
        ::close(m_listen);
        m_thread.join();
    }
    int port() const { return m_port; }
    // Sends reply as it is.
    void replay(Bytes reply) { m_reply = std::move(reply); m_crypto = false; }
    // Opens each request's protected part and seals a reply of replyPlain.
    void answerWithCrypto(Bytes replyPlain)
    {
        m_replyPlain = std::move(replyPlain);
        m_crypto = true;
    }

private:
    void serve()
    {
        Bytes body, opened, sealed, reply;
        for (;;) {
            const int fd = ::accept(m_listen, nullptr, nullptr);
            if (fd < 0 || m_stop) {
                if (fd >= 0)
                    ::close(fd);
                return;
            }
            std::uint8_t header[gui::REQUEST_HEADER_SIZE];
            if (readAll(fd, header, sizeof header)) {
                const auto size = gui::parseSlotNumber(header + gui::HEADER_DATASIZE_OFFSET,
                                                       gui::HEADER_DATASIZE_SIZE);
                body.resize(size ? static_cast<std::size_t>(*size) : 0);
                if (readAll(fd, body.data(), body.size())) {
                    if (m_crypto) {
                        m_raw.open(body, opened);
                        m_raw.seal(m_replyPlain, sealed);
                        reply.assign(header, header + sizeof header);
                        reply.insert(reply.end(), sealed.begin(), sealed.end());
                        writeAll(fd, reply.data(), reply.size());
                    } else {
                        writeAll(fd, m_reply.data(), m_reply.size());
                    }
                }
            }
            ::close(fd);
        }
    }

    int m_listen = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    bool m_crypto = false;
    Bytes m_reply, m_replyPlain;
    RawCrypto m_raw;
    std::thread m_thread;
};

// A protected reply as the engine sends it: header, then the sealed body.
Bytes sealedReply(const std::string& key, const Bytes& plain)
{
    const auto packet = gui::TransformerInterface::encryptMessage(key.c_str(), plain.data(), plain.size());
    if (!packet)
        throw std::runtime_error("cannot seal the reply");
    const auto header = gui::buildRequestHeader(gui::CHANNEL_HEADER_VERSION, gui::CHANNEL_INTERFACE,
                                                packet->size(), gui::bodyChecksum(plain.data(), plain.size()));
    Bytes reply(header.size() + packet->size());
    std::memcpy(reply.data(), header.data(), header.size());
    std::memcpy(reply.data() + header.size(), packet->data(), packet->size());
    return reply;
}

std::size_t sealedSize(const std::string& key, const Bytes& plain)
{
    return gui::TransformerInterface::encryptMessage(key.c_str(), plain.data(), plain.size())->size();
}

// One bare exchange: connect, send header and body at once, read the reply
// of the size given, close.
void bareExchange(int port, const Bytes& request, Bytes& reply)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        throw std::runtime_error("anchor cannot connect");
    if (!writeAll(fd, request.data(), request.size()) || !readAll(fd, reply.data(), reply.size()))
        throw std::runtime_error("anchor exchange failed");
    ::close(fd);
}

// The client's side of an anchor exchange: seal the request's protected
// part and send it as the body (at most 15 bytes longer than ours, the part
// being rounded to whole blocks), read a reply of the size given, open the
// reply's protected part.
struct AnchorClient {
    const RawCrypto& raw;
    Bytes requestPart, request, reply, opened;

    AnchorClient(const RawCrypto& crypto, std::size_t requestPacket, std::size_t replySize)
        : raw(crypto), requestPart(protectedPart(requestPacket)), reply(replySize)
    {
    }
    void exchange(int port, const Bytes& replySealed)
    {
        Bytes sealed;
        raw.seal(requestPart, sealed);
        const auto header = gui::buildRequestHeader(1, 3, sealed.size(), 0);
        request.assign(header.begin(), header.end());
        request.insert(request.end(), sealed.begin(), sealed.end());
        bareExchange(port, request, reply);
        raw.open(replySealed, opened);
        keep(opened);
    }
};

const Bytes kHelloPlain = {'0', '0', '0', '5', '0', '0', '1', '5'};
const Bytes kOkPlain = {'0', '0', '0', '5', '0', '2', '5', '7'};

// One HELLO exchange of ours.
void hello(gui::TransformerInterface& channel)
{
    std::string text;
    if (channel.sendCommand(CMD_HELLO, nullptr, 0, 1) < 0 || channel.readReply(text) != REPLY_OK)
        throw std::runtime_error("HELLO failed");
}

void helloClientSide(const std::string& key, BareServer& server, const RawCrypto& raw)
{
    server.replay(sealedReply(key, kOkPlain));
    gui::TransformerInterface channel("127.0.0.1", server.port(), key);
    channel.handshake();
    auto ours = [&] { hello(channel); };
    const std::size_t replyPacket = sealedSize(key, kOkPlain);
    AnchorClient anchor(raw, sealedSize(key, kHelloPlain), gui::REQUEST_HEADER_SIZE + replyPacket);
    Bytes replySealed;
    raw.seal(protectedPart(replyPacket), replySealed);
    compare("HELLO, client side", ours, [&] { anchor.exchange(server.port(), replySealed); }, 1.2);
}

void helloBothEnds(const std::string& key, BareServer& server, const RawCrypto& raw)
{
    engine_double::EngineDouble engine(key, gui::CHANNEL_KEY_ID);
    gui::TransformerInterface channel("127.0.0.1", engine.port(), key);
    channel.handshake();
    auto ours = [&] { hello(channel); };
    const Bytes replyPart = protectedPart(sealedSize(key, kOkPlain));
    server.answerWithCrypto(replyPart);
    Bytes replySealed;
    raw.seal(replyPart, replySealed);
    AnchorClient anchor(raw, sealedSize(key, kHelloPlain), gui::REQUEST_HEADER_SIZE + replySealed.size());
    compare("HELLO, with the engine double", ours, [&] { anchor.exchange(server.port(), replySealed); }, 1.3);
    if (!engine.errors().empty())
        throw std::runtime_error("the engine double found errors: " + engine.errors().front());
}

void getConfigClientSide(const std::string& key, BareServer& server, const RawCrypto& raw)
{
    const std::string name = "quorlix";
    std::string text;
    const std::string line = "TR_SOME_KEY=some value of the configuration # with a comment\n";
    while (text.size() + line.size() <= (1u << 20))
        text += line;
    text.resize(1u << 20, '#');
    Bytes replyPlain = kOkPlain;
    char length[8];
    std::snprintf(length, sizeof length, "%04d", static_cast<int>(name.size()));
    replyPlain.insert(replyPlain.end(), length, length + 4);
    replyPlain.insert(replyPlain.end(), name.begin(), name.end());
    replyPlain.insert(replyPlain.end(), text.begin(), text.end());
    server.replay(sealedReply(key, replyPlain));

    gui::TransformerInterface channel("127.0.0.1", server.port(), key);
    channel.handshake();
    auto ours = [&] {
        std::string content;
        if (channel.sendCommandWithName(CMD_GET_CONFIG, name, nullptr, 0) < 0
            || channel.readData(content) != static_cast<int>(replyPlain.size() - 8))
            throw std::runtime_error("GET_CONFIG failed");
        keep(content);
    };
    Bytes requestPlain = {'0', '0', '0', '5', '0', '0', '0', '3', '0', '0', '0', '7'};
    requestPlain.insert(requestPlain.end(), name.begin(), name.end());
    const std::size_t replyPacket = sealedSize(key, replyPlain);
    AnchorClient anchor(raw, sealedSize(key, requestPlain), gui::REQUEST_HEADER_SIZE + replyPacket);
    Bytes replySealed;
    raw.seal(protectedPart(replyPacket), replySealed);
    compare("GET_CONFIG of 1 MiB, client side", ours,
            [&] {
                anchor.exchange(server.port(), replySealed);
                // The configuration text out of the opened reply, as ours
                // hands it over.
                std::string content(anchor.opened.begin() + 16, anchor.opened.begin() + 16 + text.size());
                keep(content);
            },
            1.1);
}

}  // namespace

int main(int argc, char** argv)
{
    quorlix_bench::init_from_environment();
    ensureGlobalRng(globalRng);
    auto wanted = [&](const char* group) { return quorlix_bench::wanted(argc, argv, group); };
    const std::string key = base64(pseudo_random(48, 3));
    BareServer server;
    RawCrypto raw;
    quorlix_bench::print_header("channel (anchor: a bare loopback exchange of the same sizes + the same crypto)");
    if (wanted("hello"))
        helloClientSide(key, server, raw);
    if (wanted("double"))
        helloBothEnds(key, server, raw);
    if (wanted("getconfig"))
        getConfigClientSide(key, server, raw);
    return 0;
}
