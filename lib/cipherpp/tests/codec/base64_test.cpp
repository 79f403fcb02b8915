// Base64 coders: RFC 4648 vectors, the 64-character line breaks, the lenient
// decoder, pieces split anywhere, and restarts after a completed output.
#include <cipherpp/base64.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

std::string output(const cte::GenericEncoder& coder)
{
    const std::uint8_t* p = coder.output_data();
    return p ? std::string(reinterpret_cast<const char*>(p), coder.output_size()) : std::string();
}

std::string run(cte::GenericEncoder& coder, const std::string& input)
{
    coder.process(input.data(), input.data() + input.size());
    coder.finish();
    return output(coder);
}

std::string encode(const std::string& bytes, bool lineBreaks)
{
    cte::Base64Encoder e(lineBreaks);
    return run(e, bytes);
}

std::string decode(const std::string& text)
{
    cte::Base64Decoder d;
    return run(d, text);
}

std::string sampleBytes(std::size_t n)
{
    std::string s;
    for (std::size_t i = 0; i < n; ++i)
        s += static_cast<char>((i * 73 + 5) & 0xFF);
    return s;
}

TEST(Base64Test, Rfc4648Vectors)
{
    const struct {
        const char* bytes;
        const char* text;
    } cases[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
                 {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        const std::string text = c.text;
        const std::string broken = text.empty() ? "" : text + "\r\n";
        EXPECT_EQ(text, encode(c.bytes, false));
        EXPECT_EQ(broken, encode(c.bytes, true));
        EXPECT_EQ(c.bytes, decode(text));
        EXPECT_EQ(c.bytes, decode(broken));
    }
}

TEST(Base64Test, EmptyOutputIsNull)
{
    for (bool breaks : {false, true}) {
        cte::Base64Encoder e(breaks);
        const std::uint8_t* none = reinterpret_cast<const std::uint8_t*>("");
        EXPECT_EQ(nullptr, e.process(none, none));
        EXPECT_EQ(nullptr, e.finish());
        EXPECT_EQ(0u, e.output_size());
    }
    cte::Base64Decoder d;
    const char* z = "Z";
    EXPECT_EQ(nullptr, d.process(z, z + 1)); // one character yields no byte
    EXPECT_EQ(nullptr, d.finish());
}

TEST(Base64Test, LinesBreakAfterSixtyFourCharacters)
{
    const std::string line(64, 'A'); // 48 zero bytes
    EXPECT_EQ(line + "\r\n", encode(std::string(48, '\0'), true));
    EXPECT_EQ(line + "\r\nAA==\r\n", encode(std::string(49, '\0'), true));
    EXPECT_EQ(line + "\r\n" + line + "\r\n", encode(std::string(96, '\0'), true));
    EXPECT_EQ(std::string(64, 'A') + "AA==", encode(std::string(49, '\0'), false));

    for (std::size_t n = 0; n <= 200; ++n) {
        SCOPED_TRACE(n);
        const std::string bytes = sampleBytes(n);
        const std::string text = encode(bytes, true);
        const std::size_t chars = 4 * ((n + 2) / 3);
        EXPECT_EQ(chars + 2 * ((chars + 63) / 64), text.size());
        // Every line holds at most 64 characters and ends in CR LF.
        std::size_t start = 0;
        while (start < text.size()) {
            const std::size_t crlf = text.find("\r\n", start);
            ASSERT_NE(std::string::npos, crlf);
            EXPECT_LE(crlf - start, 64u);
            start = crlf + 2;
        }
        EXPECT_EQ(bytes, decode(text));
    }
}

TEST(Base64Test, EncoderGivesTheSameTextForAnyPieces)
{
    const std::string bytes = sampleBytes(130);
    for (bool breaks : {false, true}) {
        for (std::size_t step : {1u, 2u, 4u, 47u}) {
            cte::Base64Encoder e(breaks);
            for (std::size_t pos = 0; pos < bytes.size(); pos += step) {
                const std::size_t n = std::min(step, bytes.size() - pos);
                e.process(bytes.data() + pos, bytes.data() + pos + n);
            }
            e.finish();
            EXPECT_EQ(encode(bytes, breaks), output(e)) << step << " " << breaks;
        }
    }
}

TEST(Base64Test, DecoderSkipsEverythingOutsideTheAlphabet)
{
    const std::string noisy = " Zm\t9v\r\nYm-F*y\x80\xff\x01:";
    EXPECT_EQ("foobar", decode(noisy));
}

TEST(Base64Test, DecoderStopsAtTheFirstPad)
{
    EXPECT_EQ("foo", decode("Zm9v=Zm9v"));
    EXPECT_EQ("f", decode("Zg==Zm9v"));
    EXPECT_EQ("", decode("=Zm9v"));
}

TEST(Base64Test, UnpaddedTailsDecodeWhatTheyHold)
{
    EXPECT_EQ("f", decode("Zg"));
    EXPECT_EQ("fo", decode("Zm8"));
    EXPECT_EQ("foo", decode("Zm9vY")); // a lone last character adds nothing
}

// Any cut, also inside a group of four, up to the first "=" (a "=" completes
// the output, so the call after it starts a new one).
TEST(Base64Test, DecoderGivesTheSameBytesForAnySplit)
{
    for (std::size_t n : {99u, 100u, 101u}) {
        const std::string bytes = sampleBytes(n);
        const std::string text = encode(bytes, true);
        const std::size_t lastCut = std::min(text.find('='), text.size());
        for (std::size_t cut = 0; cut <= lastCut; ++cut) {
            cte::Base64Decoder d;
            d.process(text.data(), text.data() + cut);
            d.process(text.data() + cut, text.data() + text.size());
            d.finish();
            EXPECT_EQ(bytes, output(d)) << n << " bytes, cut at " << cut;
        }
    }
}

TEST(Base64Test, CompletedOutputMakesTheNextProcessStartAfresh)
{
    cte::Base64Decoder d;
    d.process("Zm", std::strchr("Zm", 0));
    d.finish();
    EXPECT_EQ("f", output(d));
    d.process("9v", std::strchr("9v", 0)); // a new group, not the rest of "Zm"
    d.finish();
    EXPECT_EQ(std::string(1, '\xf6'), output(d));

    const char* padded = "Zm9v=";
    d.process(padded, padded + 5);
    EXPECT_EQ("foo", output(d));
    d.process("YmFy", std::strchr("YmFy", 0)); // the "=" completed "foo"
    EXPECT_EQ("bar", output(d));

    cte::Base64Encoder e(true);
    e.process("f", std::strchr("f", 0));
    e.finish();
    EXPECT_EQ("Zg==\r\n", output(e));
    e.process("foo", std::strchr("foo", 0));
    e.finish();
    EXPECT_EQ("Zm9v\r\n", output(e));
}

TEST(Base64Test, BadRangesThrowCodeOneAndChangeNothing)
{
    const std::uint8_t text[] = {'Z', 'm', '9', 'v'};
    const std::uint8_t* none = nullptr;
    cte::Base64Encoder e(false);
    cte::Base64Decoder d;
    for (cte::GenericEncoder* coder : {static_cast<cte::GenericEncoder*>(&e),
                                       static_cast<cte::GenericEncoder*>(&d)}) {
        coder->process(text, text + 1);
        const std::vector<std::function<void()>> misuses = {
            [&] { coder->process(none, text); },
            [&] { coder->process(text, none); },
            [&] { coder->process(text + 2, text + 1); }};
        for (const auto& misuse : misuses) {
            try {
                misuse();
                ADD_FAILURE() << "no exception";
            } catch (const cte::exception& ex) {
                EXPECT_EQ(1, ex.code);
                EXPECT_STREQ("", ex.what());
            }
        }
        coder->process(text + 1, text + 4);
        coder->finish();
    }
    EXPECT_EQ("Wm05dg==", output(e));
    EXPECT_EQ("foo", output(d));
}

TEST(Base64Test, CharacterClasses)
{
    for (int c = 0; c < 256; ++c) {
        const bool alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                              (c >= '0' && c <= '9') || c == '+' || c == '/';
        const bool data = alphabet || c == '=';
        const auto u = static_cast<unsigned char>(c);
        EXPECT_EQ(data, cte::is_base64_data_char(u)) << c;
        EXPECT_EQ(data || c == '\r' || c == '\n', cte::is_base64_char(u)) << c;
    }
}

} // namespace
