// The engine configuration's lines and listening addresses as every reader
// of the text takes them apart.
#include <cpputils/config_lines.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(ConfigLines, ALineSplitsAtItsFirstEqualsSignAndKeepsEverythingElse)
{
    struct Case {
        std::string line;
        bool split;
        std::string key, value;
    } const cases[] = {
        {"LSP_PORTS=25,110", true, "LSP_PORTS", "25,110"},
        {"KEY=a=b", true, "KEY", "a=b"},
        {" KEY = v \r", true, " KEY ", " v \r"},
        {"=value", true, "", "value"},
        {"KEY=", true, "KEY", ""},
        {"# KEY=v", true, "# KEY", "v"},
        {"no separator", false, "", ""},
        {"", false, "", ""},
    };
    for (const Case& c : cases) {
        cpputils::ConfigLine line;
        ASSERT_EQ(cpputils::splitConfigLine(c.line, line), c.split) << c.line;
        EXPECT_EQ(std::string(line.key), c.key) << c.line;
        EXPECT_EQ(std::string(line.value), c.value) << c.line;
    }
}

TEST(ConfigLines, TheTextIsCutAtLineFeedsOnly)
{
    const auto lines = [](const std::string& text) {
        std::vector<std::string> out;
        cpputils::forEachConfigLine(text, [&](std::string_view line) { out.emplace_back(line); });
        return out;
    };
    using V = std::vector<std::string>;
    EXPECT_EQ(lines(""), V{});
    EXPECT_EQ(lines("a=1"), V{"a=1"});
    EXPECT_EQ(lines("a=1\n"), V{"a=1"});
    EXPECT_EQ(lines("a=1\r\n\nb=2"), (V{"a=1\r", "", "b=2"}));
    EXPECT_EQ(lines("\n"), V{""});

    std::vector<std::string> seen;
    cpputils::forEachConfigLine("a\nb\nc", [&](std::string_view line) {
        seen.emplace_back(line);
        return line != "b";
    });
    EXPECT_EQ(seen, (V{"a", "b"})) << "false from the visitor stops the reading";
}

// Every reader splits a listening address alike: at the last ":", so an
// IPv6 host keeps its colons; in brackets, the host comes without them.
TEST(ConfigLines, AListeningAddressSplitsBeforeItsPort)
{
    struct Case {
        std::string value;
        bool split;
        std::string host, port;
    } const cases[] = {
        {"127.0.0.1:2525", true, "127.0.0.1", "2525"},
        {"localhost:25\r", true, "localhost", "25\r"},
        {"[::1]:2525", true, "::1", "2525"},
        {"[fe80::1%eth0]:143", true, "fe80::1%eth0", "143"},
        {"::1:2525", true, "::1", "2525"},
        {"2001:db8::7:110", true, "2001:db8::7", "110"},
        {"127.0.0.1:2525:9", true, "127.0.0.1:2525", "9"},
        {":2525", true, "", "2525"},
        {"127.0.0.1:", true, "127.0.0.1", ""},
        {"[]:1", true, "", "1"},
        {"127.0.0.1", false, "", ""},
        {"", false, "", ""},
        {"[::1]", false, "", ""},
        {"[::1]2525", false, "", ""},
        {"[::1:2525", false, "", ""},
    };
    for (const Case& c : cases) {
        std::string_view host, port;
        ASSERT_EQ(cpputils::splitHostPort(c.value, host, port), c.split) << c.value;
        EXPECT_EQ(std::string(host), c.host) << c.value;
        EXPECT_EQ(std::string(port), c.port) << c.value;
    }
}

} // namespace
