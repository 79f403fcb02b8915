// The command channel's client side, timed beside the least an exchange of
// the same sizes must do: a bare loopback TCP request and response carrying
// as many bytes, plus Twofish-CBC and HMAC-SHA-256 (Crypto++ called
// directly) over the request and the reply. Both talk to the same small
// server, which reads a header and its body and answers with fixed bytes.
#include <bench_runner.h>

#include <guichannel/client.h>
#include <guichannel/request_header.h>
#include <guichannel/transformer_interface.h>

#include <cipherpp/rng.h>

#include <cryptopp/hmac.h>
#include <cryptopp/modes.h>
#include <cryptopp/sha.h>
#include <cryptopp/twofish.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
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

// Reads a 64-byte header and the body its datasize slot announces, then
// sends the reply bytes and closes. A connection that sends nothing (the
// handshake's first one) is simply closed.
class ReplayServer {
public:
    ReplayServer()
    {
        m_listen = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        const int one = 1;
        ::setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (::bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(m_listen, 64) != 0
            || ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            throw std::runtime_error("cannot listen");
        m_port = ntohs(a.sin_port);
        m_thread = std::thread([this] { serve(); });
    }
    ~ReplayServer()
    {
        m_stop = true;
        ::shutdown(m_listen, SHUT_RDWR);
        ::close(m_listen);
        m_thread.join();
    }
    int port() const { return m_port; }
    void setReply(Bytes reply) { m_reply = std::move(reply); }

private:
    void serve()
    {
        Bytes body;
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
                if (readAll(fd, body.data(), body.size()))
                    writeAll(fd, m_reply.data(), m_reply.size());
            }
            ::close(fd);
        }
    }

    int m_listen = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    Bytes m_reply;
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

// The anchor's request: a header for a sealed body of plain's size, body left zero.
Bytes bareRequest(const std::string& key, const Bytes& plain)
{
    Bytes r(gui::REQUEST_HEADER_SIZE + sealedSize(key, plain));
    const auto h = gui::buildRequestHeader(1, 3, r.size() - gui::REQUEST_HEADER_SIZE, 0);
    std::memcpy(r.data(), h.data(), h.size());
    return r;
}

// The anchor's crypto: one Twofish key schedule and one HMAC key per
// direction, CBC over the padded body, HMAC-SHA-256 over the result.
struct RawCrypto {
    Bytes key = pseudo_random(32, 7), iv = pseudo_random(16, 8), macKey = pseudo_random(32, 9);

    void seal(const Bytes& plain, Bytes& out) const
    {
        const std::size_t padded = (plain.size() / 16 + 1) * 16;
        out.resize(padded + 32);
        Bytes in(plain);
        in.resize(padded, static_cast<std::uint8_t>(padded - plain.size()));
        CryptoPP::CBC_Mode<CryptoPP::Twofish>::Encryption enc(key.data(), key.size(), iv.data());
        enc.ProcessData(out.data(), in.data(), padded);
        CryptoPP::HMAC<CryptoPP::SHA256> mac(macKey.data(), macKey.size());
        mac.CalculateDigest(out.data() + padded, out.data(), padded);
    }
    void open(const Bytes& sealed, Bytes& out) const
    {
        const std::size_t padded = sealed.size() - 32;
        std::uint8_t digest[32];
        CryptoPP::HMAC<CryptoPP::SHA256> mac(macKey.data(), macKey.size());
        mac.CalculateDigest(digest, sealed.data(), padded);
        keep(digest);
        out.resize(padded);
        CryptoPP::CBC_Mode<CryptoPP::Twofish>::Decryption dec(key.data(), key.size(), iv.data());
        dec.ProcessData(out.data(), sealed.data(), padded);
    }
};

// One bare exchange: connect, send header and body, read the reply, close.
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

}  // namespace

int main()
{
    quorlix_bench::init_from_environment();
    ensureGlobalRng(globalRng);
    const std::string key = base64(pseudo_random(48, 3));
    ReplayServer server;
    RawCrypto raw;
    quorlix_bench::print_header("channel");

    // One HELLO exchange: an 8-byte request body, an 8-byte reply body.
    {
        const Bytes helloPlain = {'0', '0', '0', '5', '0', '0', '1', '5'};
        const Bytes okPlain = {'0', '0', '0', '5', '0', '2', '5', '7'};
        server.setReply(sealedReply(key, okPlain));
        gui::TransformerInterface channel("127.0.0.1", server.port(), key);
        channel.handshake();

        auto ours = [&] {
            std::string text;
            if (channel.sendCommand(CMD_HELLO, nullptr, 0, 1) < 0 || channel.readReply(text) != REPLY_OK)
                throw std::runtime_error("HELLO failed");
        };
        const Bytes request = bareRequest(key, helloPlain);
        Bytes reply(gui::REQUEST_HEADER_SIZE + sealedSize(key, okPlain));
        Bytes sealed, opened;
        auto anchor = [&] {
            raw.seal(helloPlain, sealed);
            bareExchange(server.port(), request, reply);
            raw.open(sealed, opened);
            keep(opened);
        };
        compare("one HELLO exchange", ours, anchor, 1.5);
    }

    // GET_CONFIG of 1 MiB: a named request, a reply carrying 1 MiB of text.
    {
        const std::string name = "quorlix";
        std::string text;
        const std::string line = "TR_SOME_KEY=some value of the configuration # with a comment\n";
        while (text.size() + line.size() <= (1u << 20))
            text += line;
        text.resize(1u << 20, '#');
        Bytes replyPlain = {'0', '0', '0', '5', '0', '2', '5', '7'};
        char length[8];
        std::snprintf(length, sizeof length, "%04d", static_cast<int>(name.size()));
        replyPlain.insert(replyPlain.end(), length, length + 4);
        replyPlain.insert(replyPlain.end(), name.begin(), name.end());
        replyPlain.insert(replyPlain.end(), text.begin(), text.end());
        server.setReply(sealedReply(key, replyPlain));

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
        const Bytes request = bareRequest(key, requestPlain);
        Bytes reply(gui::REQUEST_HEADER_SIZE + sealedSize(key, replyPlain));
        Bytes replySealed;
        raw.seal(replyPlain, replySealed);
        Bytes sealed, opened;
        auto anchor = [&] {
            raw.seal(requestPlain, sealed);
            bareExchange(server.port(), request, reply);
            raw.open(replySealed, opened);
            std::string content(opened.begin() + 16, opened.begin() + 16 + text.size());
            keep(content);
        };
        compare("GET_CONFIG of 1 MiB, client side", ours, anchor, 1.5);
    }
    return 0;
}
