// Tests of the address, domain, number and path recognisers.
#include <mavrosi/recognisers.h>

#include <gtest/gtest.h>

#include <string>

using namespace mavrosi;

namespace {

struct FrontCase {
    const char* input;
    bool accepted;
    const char* canonical;
};

std::string show(const std::string& s)
{
    std::string out;
    for (char c : s) {
        if (c == '\r')
            out += "\\r";
        else if (c == '\n')
            out += "\\n";
        else if (c == '\t')
            out += "\\t";
        else
            out += c;
    }
    return out;
}

void expectFront(int (*front)(std::string&, const char*, const char*, int),
                 const FrontCase& c)
{
    std::string result = "untouched";
    int r = front(result, c.input, nullptr, 1);
    EXPECT_EQ(c.accepted ? 1 : 0, r) << "input: " << show(c.input);
    EXPECT_EQ(c.accepted ? std::string(c.canonical) : std::string("untouched"), result)
        << "input: " << show(c.input);
}

// Runs one rule over the whole text with a zeroed state and reports how many
// characters it consumed, or -1 when it did not match.
int consumed(int (*rule)(const char*, const char*, RecogniserState&, int), const std::string& text,
             SkipFunction skipper = nullptr)
{
    RecogniserState state{};
    state.skipper = skipper;
    const char* begin = text.c_str();
    if (!rule(begin, begin + text.size(), state, 1)) {
        EXPECT_TRUE(state.position == nullptr || state.position == begin);
        return -1;
    }
    return static_cast<int>(state.position - begin);
}

} // namespace

TEST(ParseAddrSpec, WholeInputCanonicalText)
{
    const FrontCase cases[] = {
        {" a.b@c.d (x)", true, "a.b@c.d"},
        {"a b@c d", true, "ab@cd"},                 // blanks inside atoms are dropped
        {"\"a b\"@x", true, "\"ab\"@x"},            // quotes kept, FWS inside dropped
        {"a@[1.2.3.4]", true, "a@[1.2.3.4]"},
        {"a@b", true, "a@b"},                       // no dot needed in the domain
        {"(c1)a(c2)@(c3)b.c(c4)", true, "a@b.c"},
        {"a((nested) comment)@b", true, "a@b"},
        {"a\\@b@c", false, ""},                      // no quoted pair outside quotes
        {"\"a\\\"b\"@c", true, "\"a\\\"b\"@c"},     // quoted pair kept with its backslash
        {"a@b\r\n c", true, "a@bc"},                // folded line inside a label
        {"a@b\r\nc", false, ""},                    // a line break without white space
        {"Mixed.Case@Example.ORG", true, "Mixed.Case@Example.ORG"},
        {"a.@x", false, ""},
        {".a@x", false, ""},
        {"a..b@x", false, ""},
        {"a@", false, ""},
        {"@x", false, ""},
        {"a@b (x", false, ""},                      // unclosed comment
        {"a@b c@d", false, ""},
        {"a@[]", false, ""},
        {"   ", false, ""},
        {"(only a comment)", false, ""},
    };
    for (const FrontCase& c : cases)
        expectFront(parseAddrSpec, c);
}

TEST(ParseDomain, WholeInputCanonicalText)
{
    const FrontCase cases[] = {
        {"example.com", true, "example.com"},
        {" localhost ", true, "localhost"},
        {"c(x)d.e", true, "cd.e"},
        {"[10.0.0.1]", true, "[10.0.0.1]"},
        {"[ 1.2 ]", true, "[1.2]"},
        {"c.d.", false, ""},
        {"[]", false, ""},
        {"no host!", true, "nohost!"},              // the blank goes, '!' is atext
        {"a@b", false, ""},
        {"a,b", false, ""},
    };
    for (const FrontCase& c : cases)
        expectFront(parseDomain, c);
}

TEST(ParseAddrSpec, PrefixModeAndExplicitEnd)
{
    std::string result;
    const char text[] = "a@b c";
    EXPECT_EQ(1, parseAddrSpec(result, text, nullptr, 0));
    EXPECT_EQ("a@b", result);

    // An explicit end stops the match even though more text follows.
    result.clear();
    const char longer[] = "x@example.comJUNK";
    EXPECT_EQ(1, parseAddrSpec(result, longer, longer + 13, 1));
    EXPECT_EQ("x@example.com", result);

    // Empty input, or begin equal to end, is refused and result kept.
    result = "kept";
    EXPECT_EQ(0, parseAddrSpec(result, "", nullptr, 1));
    EXPECT_EQ(0, parseDomain(result, text, text, 1));
    EXPECT_EQ("kept", result);
}

TEST(ParseAddrSpec, DeeplyNestedCommentsAreRefusedNotFatal)
{
    // Hostile input: a long run of "(" must not exhaust the stack.
    std::string deep = "a@b" + std::string(200000, '(');
    std::string result;
    EXPECT_EQ(0, parseAddrSpec(result, deep.c_str(), nullptr, 1));

    // Nesting up to the limit is still a comment.
    std::string ok = "a@b" + std::string(kMaxCommentDepth, '(') + std::string(kMaxCommentDepth, ')');
    EXPECT_EQ(1, parseAddrSpec(result, ok.c_str(), nullptr, 1));
    EXPECT_EQ("a@b", result);
    std::string tooDeep = "a@b" + std::string(kMaxCommentDepth + 1, '(')
        + std::string(kMaxCommentDepth + 1, ')');
    EXPECT_EQ(0, parseAddrSpec(result, tooDeep.c_str(), nullptr, 1));
}

// Where "(" is plain text (quoted strings, domain literals) the skipper still
// tries a comment after every character; what it takes is dropped from the
// canonical text, what it cannot take stays. Its comments count the nesting
// of the comments around them.
TEST(ParseAddrSpec, CommentsTheSkipperMeetsInsideTokens)
{
    const std::string deep62 = std::string(62, '(');
    const std::string deep63 = std::string(63, '(');
    const std::string deep64 = std::string(64, '(');
    const std::string close62 = std::string(62, ')');
    const std::string close63 = std::string(63, ')');
    const std::string close64 = std::string(64, ')');
    const struct {
        std::string input;
        bool accepted;
        std::string canonical;
    } cases[] = {
        {"\"a(b)c\"@x", true, "\"ac\"@x"},
        {"\"a (b)\"@x", true, "\"a\"@x"},
        {"\"((a)(b))\"@x", true, "\"\"@x"},
        {"\"a(b\"@x", true, "\"a(b\"@x"},              // never closed: plain text
        {"\"a(b\\)c\"@x", true, "\"a(b\\)c\"@x"},       // \) closes nothing
        {"\"\\((b)\"@x", true, "\"\\(\"@x"},            // the escaped ( starts no comment
        {"\"a\r\n(b)\"@x", false, ""},
        {"\"a(\\", false, ""},
        {"a@[1(x)2]", true, "a@[12]"},
        {"a@[1(x\r\n y)2]", true, "a@[12]"},
        {"a@[1(x\r\ny)2]", false, ""},                   // a break without a blank
        {"a@[((\\()]", true, "a@[(]"},
        {"a@[(\\(]", true, "a@[(\\(]"},
        {"a(b\\)c)@x", true, "a@x"},
        {"a@b(x \r\n)", true, "a@b"},
        {"a@b(x\r\n)", false, ""},
        // ((y)) met at depth 62 nests to 63, at depth 63 one too deep.
        {"a@b" + deep62 + "x((y))x" + close62, true, "a@b"},
        {"a@b" + deep63 + "x((y))x" + close63, false, ""},
        {"\"" + deep62 + "(y)" + close62 + "\"@x", true, "\"\"@x"},
        {"\"" + deep64 + "(y)" + close64 + "\"@x", true, "\"()\"@x"},
        {"\"((" + deep63 + close63 + "\"@x", true, "\"((\"@x"},
    };
    for (const auto& c : cases) {
        std::string result = "untouched";
        EXPECT_EQ(c.accepted ? 1 : 0, parseAddrSpec(result, c.input.c_str(), nullptr, 1)) << show(c.input);
        EXPECT_EQ(c.accepted ? c.canonical : "untouched", result) << show(c.input);
    }
}

TEST(Recognisers, OutputBufferTooSmallDropsCharactersButMatches)
{
    char buffer[4];
    RecogniserState state{};
    state.output = buffer;
    state.capacity = sizeof buffer;
    const std::string text = "abc@def";
    EXPECT_EQ(1, matchAddrSpec(text.c_str(), text.c_str() + text.size(), state, 0));
    EXPECT_EQ(3u, state.length);
    EXPECT_STREQ("abc", buffer);
    EXPECT_EQ(text.c_str() + text.size(), state.position);
}

TEST(Recognisers, FailedRuleRestoresState)
{
    char buffer[16] = "zzzzzzzzzzzzzzz";
    RecogniserState state{};
    state.output = buffer;
    state.capacity = sizeof buffer;
    const std::string text = "a.b.@x";
    const char* begin = text.c_str();
    EXPECT_EQ(0, matchDotAtomText(begin, begin + text.size(), state, 0));
    EXPECT_EQ(begin, state.position);
    EXPECT_EQ(0u, state.length);
    EXPECT_EQ(0, state.inToken);
}

TEST(MatchFws, LineBreakRules)
{
    EXPECT_EQ(1, consumed(matchFws, " "));
    EXPECT_EQ(3, consumed(matchFws, "\r\n x"));
    EXPECT_EQ(3, consumed(matchFws, " \r\nx"));   // a break after white space is taken
    EXPECT_EQ(-1, consumed(matchFws, "\r\nx"));
    EXPECT_EQ(-1, consumed(matchFws, "\r"));
}

TEST(MatchNumber, AcceptedAndRefusedForms)
{
    const struct {
        const char* text;
        int length;   // characters consumed, -1 refused
    } cases[] = {
        {"12", 2},   {"-1.5", 4}, {".5", 2},   {"5.", 2},    {"1,000", 5},
        {"1e10", 4}, {"2.5E-3", 6}, {"+7", 2}, {"1,23,456", 8}, {",123", 4},
        {".", -1},   {"e5", -1},  {"1e", -1},  {"1,2345", -1}, {"12,", -1},
        {"5min", 1}, {"", -1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.length, consumed(matchNumber, c.text)) << c.text;

    // With white space skipping, "1 2" is one number; the blanks before and
    // after it are consumed with it.
    EXPECT_EQ(5, consumed(matchNumber, " 1 2 ", skipSpaces));
}

TEST(MatchPath, PrintableWithoutDoubleSlash)
{
    EXPECT_EQ(12, consumed(matchPath, "/usr/local/x"));
    EXPECT_EQ(8, consumed(matchPath, "my stuff"));
    EXPECT_EQ(6, consumed(matchPath, "./data"));
    EXPECT_EQ(-1, consumed(matchPath, "/usr//local"));
    EXPECT_EQ(-1, consumed(matchPath, "a\tb"));
    EXPECT_EQ(-1, consumed(matchPath, "caf\xe9"));
    EXPECT_EQ(-1, consumed(matchPath, ""));
}
