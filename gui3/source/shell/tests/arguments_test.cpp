// The option pairs of the command line, read in-process.
#include <guishell/guiconfig.h>
#include <guishell/startup.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <string>

namespace {

// One option and value, and the port expected after it.
struct OptionCase {
    const char* option;
    const char* value;
    std::int32_t port;   // expected m_orvtraPort after a "-p"
};

TEST(ParseArgument, OptionPairs) {
    GuiConfig* config = GuiConfig::instance();

    EXPECT_TRUE(parseArgument("-h", "engine.example"));
    EXPECT_EQ(config->m_orvtraHost, "engine.example");

    // Traced through decimalValue: leading blanks are skipped ("  42" gives 42), digits stop at
    // the first letter ("12ab" gives 12), no digits give 0, and a value beyond int32 is held at
    // INT_MAX.
    const OptionCase ports[] = {
        {"-p", "4711", 4711}, {"-p", "  42", 42}, {"-p", "12ab", 12},
        {"-p", "abc", 0},     {"-p", "", 0},      {"-p", "99999999999", INT_MAX},
    };
    for (const OptionCase& c : ports) {
        SCOPED_TRACE(c.value);
        EXPECT_TRUE(parseArgument(c.option, c.value));
        EXPECT_EQ(config->m_orvtraPort, c.port);
    }

    // The key keeps at most 64 characters; a later "-k" replaces it whole.
    const std::string seventy(70, 'k');
    // strncpy copies at most KEY_BUFFER_SIZE - 1 characters. With the 60 zero bytes counted below
    // after five characters, the buffer holds 65 bytes, room for 64 characters and the end.
    EXPECT_TRUE(parseArgument("-k", seventy.c_str()));
    EXPECT_EQ(std::string(keyBuffer), seventy.substr(0, 64));
    EXPECT_TRUE(parseArgument("-k", "short"));
    EXPECT_EQ(std::string(keyBuffer), "short");
    // The memset before each copy clears the whole buffer, so nothing of the 70-character key
    // stays behind the five new characters.
    EXPECT_EQ(std::count(keyBuffer + 5, keyBuffer + KEY_BUFFER_SIZE, '\0'), 60);

    // Options are matched exactly. Anything else returns false and leaves the key as it was.
    for (const char* option : {"-k2", "-", "h", "-H", ""}) {
        SCOPED_TRACE(option);
        EXPECT_FALSE(parseArgument(option, "v"));
    }
    EXPECT_EQ(std::string(keyBuffer), "short");
    // The singleton is destroyed so later tests start from a fresh default record.
    GuiConfig::destroyInstance();
}

}  // namespace
