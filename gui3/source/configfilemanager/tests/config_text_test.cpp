// Reading and merging configuration texts, and the value formatters.
#include <configfilemanager/bindings.h>
#include <configfilemanager/config_text.h>
#include <configfilemanager/configuration.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

// A line is the end marker only when the marker starts the line: text after the marker still ends
// the parse, but a leading blank does not.
const std::string END = CONFIG_END_MARKER;

// Pairs of key and value in call order, so EXPECT_EQ checks both which parsers ran and in which
// order.
typedef std::vector<std::pair<std::string, std::string> > Calls;

// A parser map whose entries record what the reader hands them.
ParserMap recordingParsers(Calls& calls, std::initializer_list<const char*> keys)
{
    ParserMap parsers;
    for (const char* key : keys) {
        const std::string name = key;
        // Each parser keeps the calls vector by reference, so that vector must outlive every call
        // made through the map; the key is copied into the lambda.
        parsers[name] = [&calls, name](std::string value) { calls.emplace_back(name, value); };
    }
    return parsers;
}

TEST(ConfigTextReader, SplitsLinesCommentsKeysAndValues)
{
    // The rows show that keys are trimmed and values are not, the value starts after the first '='
    // and stops at '#', and lines with no '=', with an empty key or starting with '#' are skipped.
    // Keys with no parser (OTHER, lower-case k) are ignored, a repeated key calls its parser once
    // per line, and CRLF values keep the trailing CR.
    struct Row {
        std::string text;
        Calls calls;
        bool endReached;
    } rows[] = {
        {"K=value", {{"K", "value"}}, false},
        {"  K  =  word  # comment", {{"K", "  word  "}}, false},
        {"K=a=b", {{"K", "a=b"}}, false},
        {"K=val#ue", {{"K", "val"}}, false},
        {"K\n=x\n# K=y\n\n", {}, false},
        {"K=1\n" + END + " and more\nK=2\n", {{"K", "1"}}, true},
        {" " + END + "\nK=2", {{"K", "2"}}, false},
        {"K=1\nK=2", {{"K", "1"}, {"K", "2"}}, false},
        {"K=1\r\n\tL =2\r\n", {{"K", "1\r"}, {"L", "2\r"}}, false},
        {"OTHER=1\nk=2\nK=3\n", {{"K", "3"}}, false},
        {"", {}, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        Calls calls;
        const ParserMap parsers = recordingParsers(calls, {"K", "L"});
        ConfigText text;
        text.m_text = row.text;
        // endReached starts as the opposite of the expected value, so the test proves that parse
        // sets the flag both ways and does not just leave it alone.
        text.m_endReached = !row.endReached;
        std::vector<ConfigParseError> errors;
        text.parse(parsers, errors, "\n");
        EXPECT_EQ(calls, row.calls);
        EXPECT_EQ(text.m_endReached, row.endReached);
        EXPECT_TRUE(errors.empty());
        // parse only reads m_text; it never rewrites it.
        EXPECT_EQ(text.m_text, row.text);
    }
}

TEST(ConfigTextReader, RecordsRefusalsAndGoesOn)
{
    m_configuration config;
    ParserMap parsers;
    bindEngineKeys(parsers, config);
    ConfigText text;
    text.m_text = "TR_CHAIN_DEPTH=x\n TR_KEY_CACHE =/abs.db\nTR_MAX_OUT_CONNECTIONS=7\n"
                  "TR_NETWORK_TIMEOUT=6\nTR_NETWORK_TIMEOUT=5q\n";
    // One earlier entry is already in the vector; parse appends after it and keeps it at index 0.
    std::vector<ConfigParseError> errors(1);  // the caller's earlier records stay
    text.parse(parsers, errors, "\n");

    // 1 earlier entry plus 3 refusals; TR_MAX_OUT_CONNECTIONS=7 and the first TR_NETWORK_TIMEOUT=6
    // are accepted. The key " TR_KEY_CACHE " is trimmed before lookup, so its value reaches the
    // bound parser and is refused there.
    ASSERT_EQ(errors.size(), 4u);
    const ConfigParseError expected[] = {
        {"TR_CHAIN_DEPTH", "x", "#TAMBRIL:CONFPARSER_BAD_CAST_ERROR %s"},
        {"TR_KEY_CACHE", "/abs.db", "#TAMBRIL:CONFPARSER_LOGICAL_ERROR %s"},
        {"TR_NETWORK_TIMEOUT", "5q", "#TAMBRIL:CONFPARSER_LOGICAL_ERROR %s"},
    };
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(errors[i + 1].key, expected[i].key);
        EXPECT_EQ(errors[i + 1].value, expected[i].value);
        EXPECT_EQ(errors[i + 1].message, expected[i].message);
    }
    // Refused values leave the record as it was: depth and key cache keep their defaults, and the
    // network timeout keeps the 6 from the earlier line, since the later "5q" is refused.
    EXPECT_EQ(config.m_chain_depth, 1);
    EXPECT_EQ(config.m_path_keycache, "./cache.db");
    EXPECT_EQ(config.m_max_out_connections, 7);
    EXPECT_EQ(config.m_network_timeout, 6);
}

TEST(ConfigTextReader, OtherExceptionsEndTheParseAtTheirLine)
{
    // Only refusals are recorded as parse errors; any other exception leaves parse at once, so K=2
    // after the throwing line is never read and nothing is added to errors.
    Calls calls;
    ParserMap parsers = recordingParsers(calls, {"K"});
    parsers["BOOM"] = [](std::string) { throw std::runtime_error("boom"); };
    ConfigText text;
    text.m_text = "K=1\nBOOM=x\nK=2\n";
    std::vector<ConfigParseError> errors;
    EXPECT_THROW(text.parse(parsers, errors, "\n"), std::runtime_error);
    EXPECT_EQ(calls, (Calls{{"K", "1"}}));
    EXPECT_TRUE(errors.empty());
}

// Merges into a copy of before with "\n" as the line end, so each row can compare the whole
// resulting text.
ConfigText merged(const std::string& before, const ChangedValues& changed)
{
    ConfigText text;
    text.m_text = before;
    text.merge(changed, "\n");
    return text;
}

// From the rows: lines after the end marker are dropped and one end marker line closes the text.
// Keys not found are appended in key order (B, A become A=1, B=2), and a key that only appears
// after the marker is appended as new. A rewritten line loses its CR and its leading blanks and is
// written as KEY=value. Lines that are not changed keep their own line ends.
TEST(ConfigTextMerge, RewritesChangedLinesAndKeepsTheRest)
{
    struct Row {
        std::string before;
        ChangedValues changed;
        std::string after;
    } rows[] = {
        {"A=1\n# c\n\nnot a key line\nB=2\n" + END + "\nC=3\n", {},
         "A=1\n# c\n\nnot a key line\nB=2\n" + END + "\n"},
        {"A=1", {}, "A=1\n" + END + "\n"},
        {"", {{"B", "2"}, {"A", "1"}}, "A=1\nB=2\n" + END + "\n"},
        // A value read trimmed keeps the blanks in front of its comment...
        {"  TR_CHAIN_DEPTH = 1   # depth\n", {{"TR_CHAIN_DEPTH", "3"}}, "TR_CHAIN_DEPTH=3   # depth\n" + END + "\n"},
        {"\tTR_CHAIN_DEPTH=1\t# depth\n", {{"TR_CHAIN_DEPTH", "3"}}, "TR_CHAIN_DEPTH=3\t# depth\n" + END + "\n"},
        {"#c\n", {{"A", "3"}}, "#c\nA=3\n" + END + "\n"},
        // ...a text value does not: they would become part of it.
        {"TR_PROXY_PAC_URL=http://a/   # pac\n", {{"TR_PROXY_PAC_URL", "http://b/"}}, "TR_PROXY_PAC_URL=http://b/# pac\n" + END + "\n"},
        {"TR_CHAIN_DEPTH=1", {{"TR_CHAIN_DEPTH", "3"}}, "TR_CHAIN_DEPTH=3\n" + END + "\n"},
        {"A=1\n" + END + "\nZ=5\n", {{"Z", "7"}, {"B", "2"}}, "A=1\nB=2\nZ=7\n" + END + "\n"},
        {"A=1\r\nB=2\r\n", {{"A", "9"}}, "A=9\nB=2\r\n" + END + "\n"},
        {"A=\n", {{"A", ""}}, "A=\n" + END + "\n"},
        // Lines are rewritten where they stand, whatever the keys' order.
        {"B=1\n# c\nA=2 # a\n", {{"A", "8"}, {"B", "9"}, {"C", "7"}}, "B=9\n# c\nA=8 # a\nC=7\n" + END + "\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.before);
        EXPECT_EQ(merged(row.before, row.changed).m_text, row.after);
    }
}

// The reader lets the last line of a key win, so the merge must rewrite that
// line; rewriting the first would leave the old value in force.
TEST(ConfigTextMerge, ChangesTheLineTheReaderTakesWhenAKeyRepeats)
{
    // The second TR_CHAIN_DEPTH line is rewritten and the first is left at 1; reading the result
    // back gives 9, so the merge and the reader agree on which line counts.
    const ConfigText text = merged("TR_CHAIN_DEPTH=1\nX=0\nTR_CHAIN_DEPTH=2 # second\n", {{"TR_CHAIN_DEPTH", "9"}});
    EXPECT_EQ(text.m_text, "TR_CHAIN_DEPTH=1\nX=0\nTR_CHAIN_DEPTH=9 # second\n" + END + "\n");

    m_configuration config;
    ParserMap parsers;
    bindEngineKeys(parsers, config);
    ConfigText reread = text;
    std::vector<ConfigParseError> errors;
    reread.parse(parsers, errors, "\n");
    EXPECT_EQ(config.m_chain_depth, 9);
}

// Blanks kept in front of a comment would end up in a text value (or refuse
// a path): they go for those keys, and for no other.
TEST(ConfigTextMerge, AKeptCommentAddsNoBlanksToTheValue)
{
    m_configuration config;
    ParserMap parsers;
    bindEngineKeys(parsers, config);
    // TR_KEY_CACHE is a path key, so the blanks in front of its comment are dropped; if they were
    // kept, the value read back would be "./new.db   ", which the parser could refuse.
    ConfigText text = merged("TR_KEY_CACHE = ./old.db   # relative to the user folder\n", {{"TR_KEY_CACHE", "./new.db"}});
    EXPECT_EQ(text.m_text, "TR_KEY_CACHE=./new.db# relative to the user folder\n" + END + "\n");
    std::vector<ConfigParseError> errors;
    text.parse(parsers, errors, "\n");
    EXPECT_EQ(config.m_path_keycache, "./new.db");
}

TEST(ConfigTextMerge, RefusesValuesThatWouldNotReadBack)
{
    struct Row {
        const char* value;
        const char* message;
    } rows[] = {
        {"1\nTR_KEY_DB_PRIV=/x", "'1\nTR_KEY_DB_PRIV=/x' cannot be written as the value of K: it holds a line break."},
        {"a\rb", "'a\rb' cannot be written as the value of K: it holds a line break."},
        {"pass#word", "'pass#word' cannot be written as the value of K: it holds the comment marker \"#\"."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.value);
        ConfigText text;
        text.m_text = "K=1\nA=2";
        try {
            // A=3 is valid, but the text is left unchanged because K is refused; a merge writes
            // all of its values or none of them.
            text.merge({{"A", "3"}, {"K", row.value}}, "\n");
            ADD_FAILURE() << "merged";
        } catch (const mavrosi::invalid_argument& e) {
            // The message quotes the value and names the key, so a refused line break or '#' can
            // be traced to its setting.
            EXPECT_STREQ(e.what(), row.message);
        }
        EXPECT_EQ(text.m_text, "K=1\nA=2");
    }
}

// A text with CRLF line ends gives values that end in CR; written back they
// read back the same, so they are not refused.
TEST(ConfigTextMerge, AValueEndingInTheCrOfACrlfLineIsWritten)
{
    ConfigText text;
    text.m_text = "K=1\r\nA=2\r\n";
    // "5\r" merges into "K=5\r\n"; reading that line gives back the value "5\r", so this CR is not
    // counted as a line break.
    text.merge({{"K", "5\r"}}, "\n");
    EXPECT_EQ(text.m_text.find("K=5\r\n"), 0u);
}

TEST(ValueFormatters, JoinListsAsTheReaderExpects)
{
    // Ports are sorted, and a run of consecutive numbers is joined into a range (25, 26, 27
    // becomes 25-27; two numbers, 25 and 26, also become a range); duplicates are kept as two
    // entries, not merged.
    EXPECT_EQ(formatPortRanges({995, 25, 26, 27, 110}), "25-27, 110, 995");
    EXPECT_EQ(formatPortRanges({25, 25}), "25, 25");
    EXPECT_EQ(formatPortRanges({}), "");
    EXPECT_EQ(formatNamedPortRanges({{"smtp", {587, 25, 26}}, {"pop", {110}}, {"none", {}}}),
              "smtp:25-26, 587;pop:110;none:");
    EXPECT_EQ(formatNamedPortRanges({}), "");
    // Each entry is written as NAME=port followed by a blank, joined with ", "; the numbers 1, 5
    // and 6 are expected to map to SMTP, SPOP3 and SIMAP, and 0 to "unknown".
    EXPECT_EQ(formatProtocolPorts({{1, 25}, {5, 995}, {6, 993}, {0, 21}}), "SMTP=25 , SPOP3=995 , SIMAP=993 , unknown=21 ");
    EXPECT_EQ(formatProtocolPorts({}), "");
    EXPECT_EQ(formatPortList({25, 110, 143}), "25,110,143");
    EXPECT_EQ(formatPortList({}), "");
    // An empty host between two others stays as an empty entry; at the front, as the next check
    // shows, it is left out.
    EXPECT_EQ(formatHostPortList({{"a.example.com", 1}, {"", 0}, {"b.example.com", 2}}),
              "a.example.com:1, , b.example.com:2");
    EXPECT_EQ(formatHostPortList({{"", 0}, {"a.example.com", 1}}), "a.example.com:1");
    // The proxy list leaves out every empty host, wherever it stands.
    EXPECT_EQ(formatProxyList({{"a.example.com", 0}, {"", 0}, {"10.0.0.1", 8080}}), "a.example.com:0;10.0.0.1:8080");
    EXPECT_EQ(formatStrategyList({{"a@example.com", 2}, {"@example.org", 7}}, ";"), "a@example.com=try;@example.org=refuse");
    EXPECT_EQ(formatSigningStrategyList({{"example.com", 1}, {"b@example.com", 2}}, ";"),
              "example.com=always;b@example.com=never");
    // The {0, 0} entry is skipped; protocol 9 comes out as "unknown".
    EXPECT_EQ(formatProtocolList({{1, 25}, {0, 0}, {5, 995}, {6, 993}, {9, 21}}),
              "SMTP=25;SPOP3=995;SIMAP=993;unknown=21");

    std::string joined;
    // joinNonEmpty skips empty pieces and puts the separator only between non-empty ones, so "",
    // "a", "", "b" give "a;b".
    joinNonEmpty(joined, ";", "");
    joinNonEmpty(joined, ";", "a");
    joinNonEmpty(joined, ";", "");
    joinNonEmpty(joined, ";", "b");
    EXPECT_EQ(joined, "a;b");
}

TEST(ValueFormatters, RefuseElementsHoldingListSeparators)
{
    // Passes only if format throws mavrosi::invalid_argument with exactly this message; a return,
    // or any other exception type, fails the test.
    const auto expectRefused = [](const std::function<void()>& format, const char* message) {
        try {
            format();
            ADD_FAILURE() << "formatted";
        } catch (const mavrosi::invalid_argument& e) {
            EXPECT_STREQ(e.what(), message);
        }
    };
    // The strategy lists refuse ",;=:", because '=' separates an address from its strategy; the
    // host lists below refuse only ",;:", so '=' is allowed in a host.
    expectRefused([] { formatStrategyList({{"a@example.com;b@example.com", 2}}, ";"); },
                  "'a@example.com;b@example.com' cannot be written as a list item: it holds one of the characters \",;=:\".");
    expectRefused([] { formatSigningStrategyList({{"x=y@example.com", 1}}, ";"); },
                  "'x=y@example.com' cannot be written as a list item: it holds one of the characters \",;=:\".");
    expectRefused([] { formatHostPortList({{"a.example.com,b.example.com", 80}}); },
                  "'a.example.com,b.example.com' cannot be written as a list item: it holds one of the characters \",;:\".");
    expectRefused([] { formatProxyList({{"a.example.com:1", 80}}); },
                  "'a.example.com:1' cannot be written as a list item: it holds one of the characters \",;:\".");
}

} // namespace
