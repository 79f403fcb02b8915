// The crypto toolkit and the channel's packet protection, each case timed
// beside its anchor: the library it wraps (Crypto++, GMP) called the
// fastest way it offers on the same bytes, or, where the toolkit does the
// work itself (Base64), the plain loop a user would write for the same
// output. Ratios are our time over the anchor's.
#include <bench_runner.h>

#include <cipherpp/base64.h>
#include <cipherpp/biginteger.h>
#include <cipherpp/hash.h>
#include <cipherpp/mac.h>
#include <cipherpp/modes.h>
#include <cipherpp/rng.h>
#include <orvcrypt/context.h>

#include <cryptopp/filters.h>
#include <cryptopp/hmac.h>
#include <cryptopp/md5.h>
#include <cryptopp/modes.h>
#include <cryptopp/sha.h>
#include <cryptopp/twofish.h>
#include <cryptopp/whrlpool.h>
#include <gmp.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using quorlix_bench::compare;
using quorlix_bench::keep;
using quorlix_bench::pseudo_random;
using bytes = std::vector<std::uint8_t>;

// Algorithm, mode and suite numbers handed to the cipherpp and orvcrypt calls below. They are used
// only as the values those calls take, and stay the same on every run.
constexpr std::int32_t TWOFISH = 4;
constexpr std::uint32_t MODE_CBC = 5;
constexpr std::int32_t SUITE_CBC_HMAC = 0x0101;
// seal adds the channel key under this id and open sets the key under the same id, so the two must
// match for a packet to open.
const char* const KEY_ID = "bench-channel-id";

// Row label for a size: a whole number of KiB where it divides evenly, else bytes. For example,
// 65536 gives "64 KiB", 1000 gives "1000 B", and 0 gives "0 B", since the KiB branch needs at
// least 1024.
std::string size_text(std::size_t n)
{
    if (n >= 1024 && n % 1024 == 0)
        return std::to_string(n / 1024) + " KiB";
    return std::to_string(n) + " B";
}

// Standard padded Base64 for the channel key text. A 32-byte key makes ten full groups (40
// characters), and its last two bytes give three characters plus one '=', 44 in all.
std::string base64(const bytes& data)
{
    static const char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 3 <= data.size(); i += 3) {
        const std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
        for (int s = 18; s >= 0; s -= 6)
            out += alphabet[(v >> s) & 63];
    }
    // Tail of one or two bytes: two input bytes give three characters and '=', one byte gives two
    // characters and "==".
    if (i < data.size()) {
        std::uint32_t v = data[i] << 16;
        if (i + 1 < data.size())
            v |= data[i + 1] << 8;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += i + 1 < data.size() ? alphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// A case whose result differs from its anchor's measures nothing useful.
void require_same(bool same, const std::string& what)
{
    // Exits with status 1 before any row is printed, so a table never shows a timing for outputs
    // that disagree.
    if (!same) {
        std::fprintf(stderr, "%s: our result differs from the anchor's\n", what.c_str());
        std::exit(1);
    }
}

// ---- big integers ----------------------------------------------------------

void bench_bigint()
{
    quorlix_bench::print_header("big integer from bytes (anchor: mpz_import of 8-byte big-endian words)");
    // One BigInteger and one mpz_t serve every size and every timed call; each call overwrites the
    // value already there.
    BigInteger ours;
    mpz_t anchor;
    mpz_init(anchor);
    for (std::size_t n : {32u, 256u, 4096u, 65536u}) {
        const bytes data = pseudo_random(n, 1);
        ours.setFromBigEndian(data.data(), static_cast<std::uint32_t>(n));
        // Imports n/8 words of 8 bytes, most significant word first, each word big-endian. Every
        // size here is a multiple of 8, so all n bytes are read.
        mpz_import(anchor, n / 8, 1, 8, 1, 0, data.data());
        bytes exported(n);
        std::size_t count = 0;
        // Exporting one byte at a time gives the minimal big-endian form. count leaves out leading
        // zero bytes, so the check compares both values in that form.
        mpz_export(exported.data(), &count, 1, 1, 0, 0, anchor);
        exported.resize(count);
        require_same(bigint_to_bytes(ours) == exported, "setFromBigEndian");
        compare("setFromBigEndian " + size_text(n),
                [&] { ours.setFromBigEndian(data.data(), static_cast<std::uint32_t>(n)); keep(ours); },
                [&] { mpz_import(anchor, n / 8, 1, 8, 1, 0, data.data()); keep(anchor); }, 1.1);
    }
    // Only the mpz_t needs freeing by hand; GMP owns its limbs.
    mpz_clear(anchor);
}

// ---- Base64 ----------------------------------------------------------------

// The plain loops a user would write for the same output: a table per
// character, no pieces, no leniency beyond skipping the line breaks the
// text holds.
const char BASE64_ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Output is sized exactly before writing. With 1024 input bytes there are (1026/3)*4 = 1368
// characters, and line breaks add 2 for each started 64-character line, (1368+63)/64 = 22 lines,
// so 1412 bytes.
void plain_encode(const bytes& in, bool lineBreaks, bytes& out)
{
    const std::size_t chars = (in.size() + 2) / 3 * 4;
    out.resize(chars + (lineBreaks ? 2 * ((chars + 63) / 64) : 0));
    std::uint8_t* o = out.data();
    // column counts the characters on the current line, so a CRLF goes in after every 16 groups.
    std::size_t i = 0, column = 0;
    for (; i + 3 <= in.size(); i += 3) {
        const std::uint32_t g = (std::uint32_t(in[i]) << 16) | (std::uint32_t(in[i + 1]) << 8) | in[i + 2];
        o[0] = BASE64_ALPHABET[g >> 18];
        o[1] = BASE64_ALPHABET[(g >> 12) & 63];
        o[2] = BASE64_ALPHABET[(g >> 6) & 63];
        o[3] = BASE64_ALPHABET[g & 63];
        o += 4;
        // When a line fills exactly, column returns to 0. A text whose last line ends on a full 64
        // then gets no second CRLF.
        if (lineBreaks && (column += 4) == 64) {
            *o++ = '\r';
            *o++ = '\n';
            column = 0;
        }
    }
    // One leftover byte pads with "==", two with '='. The missing low byte counts as zero, so no
    // bits beyond the input reach the output.
    if (i < in.size()) {
        const std::uint32_t g = (std::uint32_t(in[i]) << 16) | (i + 1 < in.size() ? std::uint32_t(in[i + 1]) << 8 : 0);
        *o++ = BASE64_ALPHABET[g >> 18];
        *o++ = BASE64_ALPHABET[(g >> 12) & 63];
        *o++ = i + 1 < in.size() ? BASE64_ALPHABET[(g >> 6) & 63] : '=';
        *o++ = '=';
        // The tail group counts toward the line, so the partial last line below still gets its
        // CRLF.
        column += 4;
    }
    // Every line ends in CRLF, the last one included, whether or not it is full.
    if (lineBreaks && column != 0) {
        *o++ = '\r';
        *o++ = '\n';
    }
}

void plain_decode(const bytes& text, bytes& out)
{
    // Built once on first call: each alphabet character maps to its 6-bit value and every other
    // byte to 0xFF. This includes '=', CR and LF.
    static const auto table = [] {
        std::vector<std::uint8_t> t(256, 0xFF);
        for (int i = 0; i < 64; ++i)
            t[static_cast<unsigned char>(BASE64_ALPHABET[i])] = static_cast<std::uint8_t>(i);
        return t;
    }();
    // Sized at three bytes per four input characters. Line breaks and padding only lower how many
    // are written, and the vector is trimmed to the bytes written at the end.
    out.resize(text.size() / 4 * 3);
    std::uint8_t* o = out.data();
    std::uint32_t group = 0;
    int count = 0;
    const std::uint8_t* p = text.data();
    const std::uint8_t* const end = p + text.size();
    while (p != end) {
        // Four characters at once where all four are in the alphabet.
        if (count == 0 && end - p >= 4) {
            const std::uint8_t a = table[p[0]], b = table[p[1]], c = table[p[2]], d = table[p[3]];
            // Any 0xFF entry sets the top two bits, so this path is taken only when all four
            // characters are in the alphabet. A CR, LF or '=' among them sends the loop to the
            // one-character path.
            if ((a | b | c | d) != 0xFF && ((a | b | c | d) & 0xC0) == 0) {
                const std::uint32_t g = (std::uint32_t(a) << 18) | (std::uint32_t(b) << 12) | (std::uint32_t(c) << 6) | d;
                o[0] = static_cast<std::uint8_t>(g >> 16);
                o[1] = static_cast<std::uint8_t>(g >> 8);
                o[2] = static_cast<std::uint8_t>(g);
                o += 3;
                p += 4;
                continue;
            }
        }
        const std::uint8_t c = *p++;
        // The first '=' ends decoding; anything after it is not read.
        if (c == '=')
            break;
        const std::uint8_t v = table[c];
        // Characters outside the alphabet, the line breaks here, are skipped without changing the
        // group.
        if (v == 0xFF)
            continue;
        group = (group << 6) | v;
        if (++count == 4) {
            o[0] = static_cast<std::uint8_t>(group >> 16);
            o[1] = static_cast<std::uint8_t>(group >> 8);
            o[2] = static_cast<std::uint8_t>(group);
            o += 3;
            count = 0;
            group = 0;
        }
    }
    // A partial group holds 6*count bits. With count 2 (12 bits), a shift of 4 leaves one byte.
    // With count 3 (18 bits), shifts of 10 and 2 give two bytes. One leftover character (6 bits)
    // gives none.
    if (count >= 2)
        *o++ = static_cast<std::uint8_t>(group >> (6 * count - 8));
    if (count == 3)
        *o++ = static_cast<std::uint8_t>(group >> 2);
    out.resize(static_cast<std::size_t>(o - out.data()));
}

// A coder with no output pointer yields an empty vector, so a comparison with an empty expected
// result still holds.
bytes coder_output(const cte::GenericEncoder& coder)
{
    const std::uint8_t* p = coder.output_data();
    return p ? bytes(p, p + coder.output_size()) : bytes();
}

void bench_base64()
{
    quorlix_bench::print_header("Base64 (anchor: a plain scalar loop with the same output)");
    for (std::size_t n : {1024u, 65536u}) {
        const bytes data = pseudo_random(n, 9);
        // Each size is run both without line breaks and with 64-character CRLF lines, the form
        // plain_encode produces with lineBreaks set.
        for (bool lineBreaks : {false, true}) {
            const std::string form = lineBreaks ? ", 64-character lines" : "";
            bytes anchor_text;
            plain_encode(data, lineBreaks, anchor_text);
            {
                cte::Base64Encoder e(lineBreaks);
                e.process(data.data(), data.data() + n);
                e.finish();
                require_same(coder_output(e) == anchor_text, "Base64 encode");
                cte::Base64Decoder d;
                d.process(anchor_text.data(), anchor_text.data() + anchor_text.size());
                d.finish();
                bytes anchor_plain;
                plain_decode(anchor_text, anchor_plain);
                // Both decoders must turn the anchor's text back into the original bytes. Ours and
                // the plain loop are checked on the same input before either is timed.
                require_same(coder_output(d) == data && anchor_plain == data, "Base64 decode");
            }
            // Shared by both anchors and resized on each call, so after the first call the anchors
            // do no allocation while ours builds a coder each call.
            bytes out;
            compare("Base64 encode " + size_text(n) + form,
                    [&] {
                        cte::Base64Encoder e(lineBreaks);
                        e.process(data.data(), data.data() + n);
                        keep(*e.finish());
                    },
                    [&] { plain_encode(data, lineBreaks, out); keep(out); }, 1.5);
            compare("Base64 decode " + size_text(n) + form,
                    [&] {
                        cte::Base64Decoder d;
                        d.process(anchor_text.data(), anchor_text.data() + anchor_text.size());
                        keep(*d.finish());
                    },
                    [&] { plain_decode(anchor_text, out); keep(out); }, 1.5);
        }
    }
}

// ---- HMAC ------------------------------------------------------------------

void bench_hmac()
{
    quorlix_bench::print_header("HMAC-SHA-256, 256-byte pads (anchor: the same construction over Crypto++ SHA-256)");
    const bytes key = pseudo_random(32, 10);
    for (std::size_t n : {64u, 1024u, 65536u}) {
        const bytes data = pseudo_random(n, 11);
        // Keys shorter than the 256-byte block are padded with zeros before the 0x36 and 0x5c
        // masks. The pads are rebuilt on every call, as ours must key itself per call.
        auto anchor_mac = [&](std::uint8_t tag[32]) {
            std::uint8_t inner_pad[256], outer_pad[256];
            for (std::size_t i = 0; i < 256; ++i) {
                const std::uint8_t k = i < key.size() ? key[i] : 0;
                inner_pad[i] = static_cast<std::uint8_t>(k ^ 0x36);
                outer_pad[i] = static_cast<std::uint8_t>(k ^ 0x5c);
            }
            // Crypto++ restarts a hash after Final, so the same object computes the outer hash
            // over the outer pad and the inner tag.
            CryptoPP::SHA256 h;
            h.Update(inner_pad, sizeof inner_pad);
            h.Update(data.data(), data.size());
            h.Final(tag);
            h.Update(outer_pad, sizeof outer_pad);
            h.Update(tag, 32);
            h.Final(tag);
        };
        {
            // Checked once outside the timing: the cipherpp HMAC must give the anchor's tag for
            // this key and data.
            cipherpp::Hmac mac(cipherpp::HASH_SHA256, key);
            mac.update(data.data(), data.size());
            std::uint8_t tag[32];
            anchor_mac(tag);
            require_same(std::memcmp(mac.final(), tag, 32) == 0, "HMAC");
        }
        // Only the 1024-byte row carries a goal; 0 tells compare to print none.
        compare("HMAC " + size_text(n),
                [&] {
                    cipherpp::Hmac mac(cipherpp::HASH_SHA256, key);
                    mac.update(data.data(), data.size());
                    keep(*mac.final());
                },
                [&] {
                    std::uint8_t tag[32];
                    anchor_mac(tag);
                    keep(tag);
                },
                n == 1024 ? 1.1 : 0);
    }
}

// ---- first packet, channel form --------------------------------------------

// What the channel does per body: a sender context under the channel key.
bytes seal(const std::string& key_text, const bytes& plain)
{
    // A fresh sender context per body, keyed from the Base64 text, as the channel does per
    // message. Keying is therefore part of every timed seal.
    orvcrypt::Context context(orvcrypt::ROLE_SENDER, false);
    // A fixed tag, so every sealed packet is built from the same tag value.
    context.set_context_tag(1700000000u);
    context.add_shared_key_base64(key_text, KEY_ID, TWOFISH, SUITE_CBC_HMAC);
    // feed returns the capacity the packet needs. process writes into it and reports the bytes
    // actually written, and the packet is trimmed to that.
    const std::uint32_t capacity = context.feed(plain.data(), static_cast<std::uint32_t>(plain.size()));
    bytes packet(capacity);
    std::uint32_t written = 0;
    context.process(packet.data(), capacity, written);
    packet.resize(written);
    return packet;
}

bytes open(const std::string& key_text, const bytes& packet)
{
    // The receiver is fed the whole packet first. The first process call runs before any key is
    // set; the key is then set under KEY_ID, and the second call's written count is what the
    // plaintext is trimmed to.
    orvcrypt::Context context(orvcrypt::ROLE_RECEIVER, false);
    const std::uint32_t total = context.feed(packet.data(), static_cast<std::uint32_t>(packet.size()));
    bytes plain(total);
    std::uint32_t written = 0;
    context.process(plain.data(), total, written);
    context.set_shared_key_base64(key_text, KEY_ID);
    context.process(plain.data(), total, written);
    plain.resize(written);
    return plain;
}

void bench_first_packet()
{
    quorlix_bench::print_header("first packet, channel form (anchor: Crypto++ Twofish-CBC + HMAC-SHA256)");
    const bytes key = pseudo_random(32, 2);
    // A 32-byte key becomes 44 characters of padded Base64, the text form both seal and open take.
    const std::string key_text = base64(key);
    for (std::size_t n : {1024u, 65536u}) {
        const bytes plain = pseudo_random(n, 3);
        const bytes packet = seal(key_text, plain);
        // The round trip must give back the payload, or the program exits with status 1 before
        // timing.
        if (open(key_text, packet) != plain) {
            std::fprintf(stderr, "first packet does not open to its payload\n");
            std::exit(1);
        }
        // The anchor keys the cipher and the MAC once, as a seal must, and
        // runs them over as many bytes as the packet holds.
        const std::size_t length = packet.size() - packet.size() % 16;
        // length rounds the packet down to whole 16-byte blocks for CBC; a 1100-byte packet, say,
        // would give 1088. The buffer receives the anchor's cipher output on every call.
        bytes anchor_out(length);
        compare("first packet seal " + size_text(n),
                [&] { keep(seal(key_text, plain)); },
                [&] {
                    // Cipher and MAC are built inside the call with a zero IV, so the anchor pays
                    // a keying per seal, as ours does.
                    CryptoPP::CBC_Mode<CryptoPP::Twofish>::Encryption cbc(key.data(), key.size(),
                                                                         bytes(16, 0).data());
                    cbc.ProcessData(anchor_out.data(), packet.data(), length);
                    CryptoPP::HMAC<CryptoPP::SHA256> mac(key.data(), key.size());
                    std::uint8_t tag[32];
                    mac.Update(packet.data(), length);
                    mac.Final(tag);
                    keep(tag);
                },
                n == 1024 ? 2.0 : 0);
        compare("first packet open " + size_text(n),
                [&] { keep(open(key_text, packet)); },
                [&] {
                    CryptoPP::CBC_Mode<CryptoPP::Twofish>::Decryption cbc(key.data(), key.size(),
                                                                         bytes(16, 0).data());
                    // Decryption runs over the packet bytes, and the MAC is then taken over the
                    // decrypted block, the order an open follows.
                    cbc.ProcessData(anchor_out.data(), packet.data(), length);
                    CryptoPP::HMAC<CryptoPP::SHA256> mac(key.data(), key.size());
                    std::uint8_t tag[32];
                    mac.Update(anchor_out.data(), length);
                    mac.Final(tag);
                    keep(tag);
                },
                n == 1024 ? 2.0 : 0);
    }
}

// ---- hashes ----------------------------------------------------------------

void bench_hashes()
{
    quorlix_bench::print_header("hashes (anchor: Crypto++)");
    for (std::size_t n : {64u, 1024u, 65536u}) {
        const bytes data = pseudo_random(n, 4);
        {
            // Whirlpool must match Crypto++'s digest byte for byte before it is timed.
            cipherpp::Hash h(cipherpp::HASH_WHIRLPOOL);
            h.update(data.data(), data.size());
            std::uint8_t d[64];
            CryptoPP::Whirlpool().CalculateDigest(d, data.data(), data.size());
            require_same(std::memcmp(h.final(), d, 64) == 0, "Whirlpool");
        }
        compare("Whirlpool " + size_text(n),
                [&] {
                    cipherpp::Hash h(cipherpp::HASH_WHIRLPOOL);
                    h.update(data.data(), data.size());
                    keep(*h.final());
                },
                [&] {
                    CryptoPP::Whirlpool h;
                    std::uint8_t d[64];
                    h.CalculateDigest(d, data.data(), data.size());
                    keep(d);
                },
                1.1);
    }
    for (std::size_t n : {1024u, 65536u}) {
        const bytes data = pseudo_random(n, 5);
        // Different algorithms, so no equality check. Goal 1.0 asks that our HAVAL run no slower
        // than Crypto++ MD5 on the same bytes.
        compare("HAVAL-256/3 vs MD5 " + size_text(n),
                [&] {
                    cipherpp::Hash h(cipherpp::HASH_HAVAL);
                    h.update(data.data(), data.size());
                    keep(*h.final());
                },
                [&] {
                    CryptoPP::Weak::MD5 h;
                    std::uint8_t d[16];
                    h.CalculateDigest(d, data.data(), data.size());
                    keep(d);
                },
                1.0);
    }
}

// ---- Twofish-CBC -----------------------------------------------------------

void bench_cbc()
{
    quorlix_bench::print_header("Twofish-CBC (anchor: Crypto++ CBC_Mode<Twofish>)");
    const bytes key = pseudo_random(32, 6);
    const bytes iv(16, 0);
    for (std::size_t n : {1024u, 65536u}) {
        bytes data = pseudo_random(n, 7);
        bytes out(n);
        // All four ciphers are keyed once per size, outside the timing, so only per-byte work is
        // measured. The anchor's Crypto++ objects keep their chain from call to call.
        cipherpp::SymmetricEncipher ours_enc(TWOFISH, MODE_CBC, key.data(), key.data() + key.size(),
                                             nullptr, nullptr);
        cipherpp::SymmetricDecipher ours_dec(TWOFISH, MODE_CBC, key.data(), key.data() + key.size(),
                                             nullptr, nullptr);
        CryptoPP::CBC_Mode<CryptoPP::Twofish>::Encryption anchor_enc(key.data(), key.size(), iv.data());
        CryptoPP::CBC_Mode<CryptoPP::Twofish>::Decryption anchor_dec(key.data(), key.size(), iv.data());
        {
            // Both chains start together, so the first outputs must agree.
            bytes ours_out(n), anchor_out(n);
            ours_enc.process(ours_out.data(), ours_out.data() + n, data.data(), data.data() + n);
            anchor_enc.ProcessData(anchor_out.data(), data.data(), n);
            require_same(ours_out == anchor_out, "Twofish-CBC encrypt");
            // Random bytes serve as cipher text here. Both decrypters are still fresh, so their
            // outputs must agree as the encrypters' did.
            ours_dec.process(ours_out.data(), ours_out.data() + n, data.data(), data.data() + n);
            anchor_dec.ProcessData(anchor_out.data(), data.data(), n);
            require_same(ours_out == anchor_out, "Twofish-CBC decrypt");
        }
        // out is shared by both sides; each timed call overwrites it with the next stretch of its
        // chain.
        compare("Twofish-CBC encrypt " + size_text(n),
                [&] { ours_enc.process(out.data(), out.data() + n, data.data(), data.data() + n); keep(out); },
                [&] { anchor_enc.ProcessData(out.data(), data.data(), n); keep(out); }, 1.1);
        compare("Twofish-CBC decrypt " + size_text(n),
                [&] { ours_dec.process(out.data(), out.data() + n, data.data(), data.data() + n); keep(out); },
                [&] { anchor_dec.ProcessData(out.data(), data.data(), n); keep(out); }, 1.1);
    }
}

} // namespace

// Groups to run may be named on the command line (bigint, base64, hmac,
// packet, hash, cbc); without names every group runs.
int main(int argc, char** argv)
{
    // Runs before anything is allocated, so the trim threshold and any round or duration overrides
    // hold for every group.
    quorlix_bench::init_from_environment();
    ensureGlobalRng(globalRng);
    // The global generator is set up and started once, before any group runs.
    globalRng->start(std::string());
    // With no group named on the command line, wanted is true for every group.
    auto wanted = [&](const char* group) { return quorlix_bench::wanted(argc, argv, group); };
    if (wanted("bigint"))
        bench_bigint();
    if (wanted("base64"))
        bench_base64();
    if (wanted("hmac"))
        bench_hmac();
    if (wanted("packet"))
        bench_first_packet();
    if (wanted("hash"))
        bench_hashes();
    if (wanted("cbc"))
        bench_cbc();
    return 0;
}
