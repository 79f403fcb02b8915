// Base64 coders. Output lines are 64 characters, not RFC 2045's 76, because
// that is what the packet text mode on both ends of the channel expects.
#include <cipherpp/base64.h>

#include <algorithm>
#include <array>

namespace cte {
namespace {

constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Classes of the reverse table beside the 6-bit values 0 to 63.
constexpr std::uint8_t PAD = 64;
constexpr std::uint8_t CR = 65;
constexpr std::uint8_t LF = 66;
constexpr std::uint8_t INVALID = 255;

constexpr std::array<std::uint8_t, 256> makeReverseTable()
{
    std::array<std::uint8_t, 256> t{};
    for (auto& v : t)
        v = INVALID;
    for (std::uint8_t i = 0; i < 64; ++i)
        t[static_cast<unsigned char>(ALPHABET[i])] = i;
    t['='] = PAD;
    t[13] = CR;
    t[10] = LF;
    return t;
}

constexpr std::array<std::uint8_t, 256> REVERSE = makeReverseTable();

std::uint8_t classOf(unsigned char c)
{
    return REVERSE[c];
}

// The four characters of one group of three bytes.
inline std::uint8_t* encodeGroup(std::uint8_t* out, std::uint8_t b0, std::uint8_t b1, std::uint8_t b2)
{
    const std::uint32_t g = (std::uint32_t(b0) << 16) | (std::uint32_t(b1) << 8) | b2;
    out[0] = static_cast<std::uint8_t>(ALPHABET[(g >> 18) & 63]);
    out[1] = static_cast<std::uint8_t>(ALPHABET[(g >> 12) & 63]);
    out[2] = static_cast<std::uint8_t>(ALPHABET[(g >> 6) & 63]);
    out[3] = static_cast<std::uint8_t>(ALPHABET[g & 63]);
    return out + 4;
}

void appendCrLf(std::vector<std::uint8_t>& out)
{
    out.push_back('\r');
    out.push_back('\n');
}

} // namespace

void cte_require(bool condition)
{
    if (!condition)
        throw exception(1);
}

bool is_base64_char(unsigned char c)
{
    return classOf(c) != INVALID;
}

bool is_base64_data_char(unsigned char c)
{
    const std::uint8_t k = classOf(c);
    return k != INVALID && k != CR && k != LF;
}

Base64Encoder::Base64Encoder(bool lineBreaks) : lineBreaks_(lineBreaks) {}

// Encodes the bytes held back from the last call followed by [begin, end)
// straight into the output, and holds back the 0 to 2 bytes of an
// incomplete last group.
void Base64Encoder::encodeFullGroups(const std::uint8_t* begin, const std::uint8_t* end)
{
    std::size_t available = pending_.size() + static_cast<std::size_t>(end - begin);
    const std::size_t groups = available / 3;
    if (groups == 0) {
        pending_.insert(pending_.end(), begin, end);
        return;
    }
    // Four characters a group and a CR LF at most every sixteen groups, and
    // room for what finish may add, so that it never moves the output.
    const std::size_t start = output_.size();
    output_.resize(start + 4 * (groups + 1) + (lineBreaks_ ? 2 * (groups / 16 + 2) : 0));
    std::uint8_t* out = output_.data() + start;
    const std::uint8_t* in = begin;

    std::size_t left = groups;
    if (!pending_.empty()) {
        // The group that straddles the two calls.
        std::uint8_t g[3];
        std::size_t n = 0;
        for (std::uint8_t b : pending_)
            g[n++] = b;
        while (n < 3)
            g[n++] = *in++;
        pending_.clear();
        out = encodeGroup(out, g[0], g[1], g[2]);
        --left;
        if (lineBreaks_) {
            column_ = (column_ + 4) % 64;
            if (column_ == 0) {
                *out++ = '\r';
                *out++ = '\n';
            }
        }
    }
    while (left > 0) {
        // Whole groups up to the end of the line (or of the input).
        std::size_t run = left;
        if (lineBreaks_)
            run = std::min(run, static_cast<std::size_t>(64 - column_) / 4);
        for (std::size_t i = 0; i < run; ++i, in += 3)
            out = encodeGroup(out, in[0], in[1], in[2]);
        left -= run;
        if (lineBreaks_) {
            column_ = (column_ + 4 * static_cast<int>(run)) % 64;
            if (column_ == 0) {
                *out++ = '\r';
                *out++ = '\n';
            }
        }
    }
    output_.resize(static_cast<std::size_t>(out - output_.data()));
    pending_.assign(in, end);
}

const std::uint8_t* Base64Encoder::process(const std::uint8_t* begin, const std::uint8_t* end)
{
    cte_require(begin != nullptr && end != nullptr && begin <= end);
    if (finished_) {
        pending_.clear();
        output_.clear();
        finished_ = false;
    }
    encodeFullGroups(begin, end);
    return output_data();
}

const std::uint8_t* Base64Encoder::finish()
{
    if (pending_.size() == 1) {
        const std::uint8_t b = pending_[0];
        output_.push_back(ALPHABET[b >> 2]);
        output_.push_back(ALPHABET[(b & 3) << 4]);
        output_.push_back('=');
        output_.push_back('=');
        if (lineBreaks_)
            appendCrLf(output_);
    } else if (pending_.size() == 2) {
        const std::uint8_t b0 = pending_[0], b1 = pending_[1];
        output_.push_back(ALPHABET[b0 >> 2]);
        output_.push_back(ALPHABET[((b0 & 3) << 4) | (b1 >> 4)]);
        output_.push_back(ALPHABET[(b1 & 15) << 2]);
        output_.push_back('=');
        if (lineBreaks_)
            appendCrLf(output_);
    } else if (lineBreaks_ && column_ != 0) {
        appendCrLf(output_);
    }
    pending_.clear();
    column_ = 0;
    finished_ = true;
    return output_data();
}

Base64Decoder::Base64Decoder() = default;

const std::uint8_t* Base64Decoder::process(const std::uint8_t* begin, const std::uint8_t* end)
{
    cte_require(begin != nullptr && end != nullptr && begin <= end);
    if (finished_) {
        output_.clear();
        phase_ = 3;
        finished_ = false;
    }
    // At most three bytes for every four characters, and one more for each
    // character that completes a group begun in an earlier call.
    const std::size_t start = output_.size();
    output_.resize(start + static_cast<std::size_t>(end - begin) / 4 * 3 + 3);
    std::uint8_t* out = output_.data() + start;
    const std::uint8_t* p = begin;
    while (p != end) {
        // Whole groups of four alphabet characters, the usual case.
        if (phase_ == 3) {
            while (end - p >= 4) {
                const std::uint8_t a = REVERSE[p[0]], b = REVERSE[p[1]], c = REVERSE[p[2]], d = REVERSE[p[3]];
                if ((a | b | c | d) >= 64)
                    break;
                out[0] = static_cast<std::uint8_t>((a << 2) | (b >> 4));
                out[1] = static_cast<std::uint8_t>(((b & 15) << 4) | (c >> 2));
                out[2] = static_cast<std::uint8_t>(((c & 3) << 6) | d);
                out += 3;
                p += 4;
            }
            if (p == end)
                break;
        }
        // One character at a time: "=" ends the output, and everything
        // outside the alphabet is skipped.
        const std::uint8_t v = REVERSE[*p++];
        if (v == PAD) {
            finished_ = true;
            break;
        }
        if (v >= 64)
            continue;
        switch (phase_) {
        case 0: *out++ = static_cast<std::uint8_t>((previous_ << 2) | (v >> 4)); break;
        case 1: *out++ = static_cast<std::uint8_t>(((previous_ & 15) << 4) | (v >> 2)); break;
        case 2: *out++ = static_cast<std::uint8_t>(((previous_ & 3) << 6) | v); break;
        default: break; // first character of a group: nothing to write yet
        }
        previous_ = v;
        phase_ = static_cast<std::uint8_t>((phase_ + 1) % 4);
    }
    output_.resize(static_cast<std::size_t>(out - output_.data()));
    return output_data();
}

const std::uint8_t* Base64Decoder::finish()
{
    finished_ = true;
    phase_ = 3;
    return output_data();
}

} // namespace cte
