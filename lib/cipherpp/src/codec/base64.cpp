// Base64 coders. Output lines are 64 characters, not RFC 2045's 76, because
// that is what the packet text mode on both ends of the channel expects.
#include <cipherpp/base64.h>

#include <array>

namespace cte {
namespace {

constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Classes of the reverse table beside the 6-bit values 0 to 63.
constexpr std::uint8_t PAD = 64;
constexpr std::uint8_t CR = 65;
constexpr std::uint8_t LF = 66;
constexpr std::uint8_t INVALID = 255;

constexpr std::array<std::uint8_t, 128> makeReverseTable()
{
    std::array<std::uint8_t, 128> t{};
    for (auto& v : t)
        v = INVALID;
    for (std::uint8_t i = 0; i < 64; ++i)
        t[static_cast<unsigned char>(ALPHABET[i])] = i;
    t['='] = PAD;
    t[13] = CR;
    t[10] = LF;
    return t;
}

constexpr std::array<std::uint8_t, 128> REVERSE = makeReverseTable();

std::uint8_t classOf(unsigned char c)
{
    return c < 128 ? REVERSE[c] : INVALID;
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

void Base64Encoder::encodeFullGroups()
{
    std::size_t i = 0;
    for (; i + 3 <= pending_.size(); i += 3) {
        const std::uint32_t g = (std::uint32_t(pending_[i]) << 16) |
                                (std::uint32_t(pending_[i + 1]) << 8) | pending_[i + 2];
        output_.push_back(ALPHABET[(g >> 18) & 63]);
        output_.push_back(ALPHABET[(g >> 12) & 63]);
        output_.push_back(ALPHABET[(g >> 6) & 63]);
        output_.push_back(ALPHABET[g & 63]);
        if (lineBreaks_) {
            column_ = (column_ + 4) % 64;
            if (column_ == 0)
                appendCrLf(output_);
        }
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(i));
}

const std::uint8_t* Base64Encoder::process(const std::uint8_t* begin, const std::uint8_t* end)
{
    cte_require(begin != nullptr && end != nullptr && begin <= end);
    if (finished_) {
        pending_.clear();
        output_.clear();
        finished_ = false;
    }
    pending_.insert(pending_.end(), begin, end);
    encodeFullGroups();
    return output_data();
}

const std::uint8_t* Base64Encoder::finish()
{
    encodeFullGroups();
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

void Base64Decoder::consumePending()
{
    std::size_t used = 0;
    for (; used < pending_.size() && !finished_; ++used) {
        const std::uint8_t c = pending_[used];
        const std::uint8_t v = REVERSE[c]; // only alphabet and "=" are pending
        if (v == PAD) {
            // The first "=" ends this output, whatever the phase; it and
            // everything behind it stay unconsumed.
            finished_ = true;
            break;
        }
        switch (phase_) {
        case 0: output_.push_back(static_cast<std::uint8_t>((previous_ << 2) | (v >> 4))); break;
        case 1: output_.push_back(static_cast<std::uint8_t>(((previous_ & 15) << 4) | (v >> 2))); break;
        case 2: output_.push_back(static_cast<std::uint8_t>(((previous_ & 3) << 6) | v)); break;
        default: break; // first character of a group: nothing to write yet
        }
        previous_ = v;
        phase_ = static_cast<std::uint8_t>((phase_ + 1) % 4);
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(used));
}

const std::uint8_t* Base64Decoder::process(const std::uint8_t* begin, const std::uint8_t* end)
{
    cte_require(begin != nullptr && end != nullptr && begin <= end);
    if (finished_) {
        pending_.clear();
        output_.clear();
        phase_ = 3;
        finished_ = false;
    }
    for (const std::uint8_t* p = begin; p != end; ++p) {
        const std::uint8_t k = classOf(*p);
        if (k < 64 || k == PAD)
            pending_.push_back(*p);
    }
    consumePending();
    return output_data();
}

const std::uint8_t* Base64Decoder::finish()
{
    // Characters are left pending only behind a "=", which has already
    // finished the output; consuming them again stops at once.
    if (!pending_.empty())
        consumePending();
    finished_ = true;
    phase_ = 3;
    return output_data();
}

} // namespace cte
