// Tests of the configuration value converters.
#include <mavrosi/converters.h>

#include "test_support.h"

#include <boost/lexical_cast/bad_lexical_cast.hpp>

#include <gtest/gtest.h>

#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

using namespace mavrosi;

namespace {

const char kCastText[] = "bad lexical cast: source type value could not be interpreted as target";

struct WordCase {
    std::function<int(std::string)> convert;
    const char* text;
    int result;
};

struct RefusalCase {
    std::function<void(std::string)> convert;
    const char* text;
    std::string expected;
};

} // namespace

TEST(WordConverters, AcceptedWords)
{
    auto boolean = [](std::string v) { return parseBoolean(v) ? 1 : 0; };
    const WordCase cases[] = {
        {boolean, " TRUE ", 1},
        {boolean, "no", 0},
        {boolean, "1\r", 1},
        {parseStrategy, "Never", 3},
        {parseStrategy, "1", 1},
        {parseSigningStrategy, "yes", 1},
        {parseSigningStrategy, "false", 0},
        {parseConnectionType, "gateway", 2},
        {parseFlpDownload, "FullAuto", 'f'},
        {parseFlpDownload, "p", 'P'},
        {parseFlpDownload, "N", 'N'},
        {parseKeyRenewal, "off", 'I'},
        {parseKeyRenewal, "interactive", 'I'},
        {parseKeyRenewal, "A", 'A'},
        {parseSupMode, "d", 'D'},
        {parseSupMode, "ondemand", 'D'},
        {parseSupMode, "f", 'A'},
        {parseAuthMode, "CRAM-MD5", 3},
        {parseAuthMode, "d", 4},
        {parseHeaderReportOutgoing, "long", 2},
        {parseHeaderReportIncoming, "2", 2},
        {parseHeaderReportIncoming, "from-long", 2},
        {parseHeaderReportIncoming, " Subject-Long ", 4},
    };
    for (const WordCase& c : cases)
        EXPECT_EQ(c.result, c.convert(c.text)) << c.text;
}

TEST(WordConverters, RefusalsShowThePreparedCopy)
{
    const RefusalCase cases[] = {
        {[](std::string v) { parseBoolean(v); }, " Off ",
         "'off' is not a boolean expression ([yes,no]|[1,0]|[true,false])."},
        {[](std::string v) { parseStrategy(v); }, "4",
         "'4' is not a valid strategy ([refuse,warn,try,never]|[0,1,2,3])."},
        {[](std::string v) { parseSigningStrategy(v); }, "sometimes",
         "'sometimes' is not a valid signing strategy ([never,always]|[0,1])."},
        {[](std::string v) { parseConnectionType(v); }, "Static-IP",
         "'static-ip' is not a valid connection type ([static,dynamic,gateway]|[0,1,2])."},
        {[](std::string v) { parseFlpDownload(v); }, "x",
         "'x' is not a valid flp download option ([fullauto,partial,minimal,never]|[f,p,m,n])."},
        {[](std::string v) { parseKeyRenewal(v); }, "never",
         "'never' is not a valid key-renewal option ([automatic,interactive,off]|[a,i,o])."},
        {[](std::string v) { parseSupMode(v); }, "o",
         "'o' is not a valid SUP mode ([fullauto,notify,confirm,ondemand]|[f,n,c,d])."},
        {[](std::string v) { parseAuthMode(v); }, "",
         "'' is not a valid Authentification mode ([plain,login,cram-md5,digest-md5]|[p,l,c,d])."},
        {[](std::string v) { parseHeaderReportOutgoing(v); }, "3",
         "'3' is not a valid header-report-outgoing mode ([none,short,long]|[0,1,2])."},
        {[](std::string v) { parseHeaderReportIncoming(v); }, "5",
         "'5' is not a valid header-report-incoming mode "
         "([none,from-short,from-long,subject-short,subject-long]|[0,1,2,3,4])."},
    };
    for (const RefusalCase& c : cases)
        EXPECT_TRUE(refusedWith([&] { c.convert(c.text); }, c.expected)) << c.text;
}

TEST(ParseNamedMode, CountLimitsTheTable)
{
    const std::vector<std::string> upload{"plain", "asym", "sym"};
    EXPECT_EQ(1, parseNamedMode("ASYM", upload, 2, "IMAP-upload-mode"));
    EXPECT_EQ(1, parseNamedMode("1", upload, 2, "IMAP-upload-mode"));
    EXPECT_EQ(2, parseNamedMode("sym", upload, 3, "IMAP-upload-mode"));
    for (const char* text : {"sym", "2"})
        EXPECT_TRUE(refusedWith(
            [&] { parseNamedMode(text, upload, 2, "IMAP-upload-mode"); },
            "'" + std::string(text) + "' is not a valid IMAP-upload-mode ([plain,asym]|[0,1])."));

    const std::vector<std::string> incoming{"never", "always", "normal"};
    EXPECT_TRUE(refusedWith([&] { parseNamedMode("x", incoming, 3, "incoming capability mode"); },
                            "'x' is not a valid incoming capability mode "
                            "([never,always,normal]|[0,1,2])."));
}

TEST(ParseAddressStrategy, SplitsAtFirstSeparator)
{
    AddressStrategy a = parseAddressStrategy("Boss@Example.com=try");
    EXPECT_EQ("Boss@Example.com", a.address);
    EXPECT_EQ(2, a.strategy);

    a = parseAddressStrategy(" @example.com : Never ");
    EXPECT_EQ("@example.com", a.address);
    EXPECT_EQ(3, a.strategy);

    // ":" before "=": the split is at ":", and "x=1" is no strategy.
    EXPECT_TRUE(refusedWith([] { parseAddressStrategy("a@b:x=1"); },
                            "'x=1' is not a valid strategy ([refuse,warn,try,never]|[0,1,2,3])."));

    AddressStrategy s = parseAddressSigningStrategy("Boss@Example.com:ALWAYS");
    EXPECT_EQ("boss@example.com", s.address);
    EXPECT_EQ(1, s.strategy);

    EXPECT_TRUE(refusedWith([] { parseAddressStrategy(" A@b "); }, "No separator found in ' A@b '."));
    EXPECT_TRUE(refusedWith([] { parseAddressSigningStrategy("A@b"); },
                            "No separator found in 'A@b'."));
    EXPECT_TRUE(refusedWith([] { parseAddressStrategy("a,b=1"); },
                            "'a,b' is not a valid partial address."));
}

TEST(ParseHostPort, HostAndPortChecks)
{
    HostPort hp = parseHostPort(" 127.0.0.1 :8080 ");
    EXPECT_EQ("127.0.0.1", hp.host);
    EXPECT_EQ(8080, hp.port);

    hp = parseHostPort("localhost:25");
    EXPECT_EQ("localhost", hp.host);

    // Split before the port, as every reader of the engine's configuration
    // splits it: at the last ":", a bracketed host without its brackets.
    hp = parseHostPort("[localhost]:110");
    EXPECT_EQ("localhost", hp.host);
    EXPECT_EQ(110, hp.port);
    EXPECT_TRUE(refusedWith([] { parseHostPort("localhost:25:26"); }, "'localhost:25' is not a valid address."));

    EXPECT_TRUE(refusedWith([] { parseHostPort("localhost"); },
                            "No separator ':' found in 'localhost'."));
    EXPECT_TRUE(refusedWith([] { parseHostPort("localhost:0"); },
                            "'0' is not a valid portnumber [1, 65535]."));
    EXPECT_TRUE(refusedWith([] { parseHostPort("a,b:25"); }, "'a,b' is not a valid address."));
}

TEST(ParseHostPortInRange, BoundedPortStep)
{
    const struct {
        const char* port;
        int result;
    } accepted[] = {{"0", 0}, {"65536", 65536}, {"25 ", 25}, {"+25", 25}, {"25\r", 25}};
    for (const auto& c : accepted)
        EXPECT_EQ(c.result, parseHostPortInRange(std::string("localhost:") + c.port).port) << c.port;

    for (const char* port : {"65537", "-1", "-2147483648"}) {
        const std::string text = port;
        EXPECT_TRUE(refusedWith([&] { parseHostPortInRange("localhost:" + text); },
                                "'" + text + "' must be within [0,65536]"))
            << port;
    }

    // Text that is not a number is a cast error, not a range error.
    for (const char* port : {"abc", " 25", "", "2 5", "4294967295", "25x"}) {
        try {
            parseHostPortInRange(std::string("localhost:") + port);
            ADD_FAILURE() << "accepted '" << port << "'";
        } catch (const boost::bad_lexical_cast& e) {
            EXPECT_STREQ(kCastText, e.what());
        }
    }

    EXPECT_TRUE(refusedWith([] { parseHostPortInRange("proxy"); },
                            "No separator ':' found in 'proxy'."));
}

TEST(ParseHostPortAuth, Forms)
{
    HostPortAuth h = parseHostPortAuth("smtp.example.com:587:Login");
    EXPECT_EQ("smtp.example.com", h.host);
    EXPECT_EQ(587, h.port);
    EXPECT_EQ(2, h.auth);

    for (const char* text : {"smtp.example.com:587", "smtp.example.com"})
        EXPECT_TRUE(refusedWith([&] { parseHostPortAuth(text); },
                                "No separator found in '" + std::string(text) + "'."));
    EXPECT_TRUE(refusedWith([] { parseHostPortAuth("h:25:x"); },
                            "'x' is not a valid Authentification mode "
                            "([plain,login,cram-md5,digest-md5]|[p,l,c,d])."));
}

TEST(ParseProtocolPort, NamesAndPorts)
{
    ProtocolPort p = parseProtocolPort(" SMTP =25");
    EXPECT_EQ(1, p.protocol);
    EXPECT_EQ(25, p.port);

    p = parseProtocolPort("FOO=25");
    EXPECT_EQ(0, p.protocol);
    EXPECT_EQ(25, p.port);

    EXPECT_EQ(5, parseProtocolPort("Pop3S=995").protocol);
    EXPECT_EQ(6, parseProtocolPort("simap=993").protocol);

    EXPECT_TRUE(refusedWith([] { parseProtocolPort("smtp:25"); },
                            "No separator found in 'smtp:25'."));
    EXPECT_TRUE(refusedWith([] { parseProtocolPort("smtp=x"); },
                            "'x' is not a valid portnumber [1, 65535]."));
}

TEST(Names, ProtocolAndStrategyNames)
{
    EXPECT_EQ("SPOP3", protocolName(5, true));
    EXPECT_EQ("POP3S", protocolName(5, false));
    EXPECT_EQ("SIMAP", protocolName(6, true));
    EXPECT_EQ("IMAPS", protocolName(6, false));
    EXPECT_EQ("unknown", protocolName(0, true));
    std::string out;
    protocolName(out, 4, false);
    EXPECT_EQ("SSMTP", out);

    const struct {
        const char* text;
        int id;
    } ids[] = {{"SMTP", 1}, {"pop3", 2}, {"IMAPS", 6}, {"spop3", 5}, {"Smtp", 0}, {" smtp", 0}, {"", 0}};
    for (const auto& c : ids)
        EXPECT_EQ(c.id, protocolId(c.text)) << c.text;

    EXPECT_EQ("refuse", strategyName(0));
    EXPECT_EQ("never", strategyName(3));
    EXPECT_EQ("refuse", strategyName(7));
    strategyName(out, 2);
    EXPECT_EQ("try", out);
    EXPECT_EQ("always", signingStrategyName(1));
    signingStrategyName(out, 2);
    EXPECT_EQ("never", out);
}

TEST(ParseTimeSpan, Totals)
{
    const struct {
        const char* text;
        int seconds;
    } cases[] = {
        {"", 0},
        {"90", 90},
        {"1h30m", 5400},
        {"2w", 1209600},
        {"1.5h", 5400},
        {"1d 2h", 93600},
        {"1h1h", 7200},        // a unit may repeat
        {"1m 30", 90},         // a number without unit counts as seconds
        {"30 1m", 1800},       // blanks do not end a number: "30 1" read as 30
        {"5min", 300},         // reading stops where no number starts
        {"5m, 3s", 300},
        {"1 2", 1},            // atof stops at the blank
        {"1,000s", 1},         // and at the thousands comma
        {" 0.1h ", 360},       // 360.00000000000006 reads back as 360
        {"-5m", -300},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.seconds, parseTimeSpan(c.text)) << c.text;

    EXPECT_EQ(4294967295u, parseTimeSpanUnsigned("4294967295"));
    EXPECT_EQ(3600u, parseTimeSpanUnsigned("1h"));
    EXPECT_EQ(60u, parseTimeSpanUnsigned(std::string("1m")));
    EXPECT_EQ(0u, parseTimeSpanUnsigned(static_cast<const char*>(nullptr)));
}

TEST(ParseTimeSpan, Refusals)
{
    const struct {
        const char* text;
        std::string expected;
    } cases[] = {
        {"1m1h", "Invalid order of time units in '1m1h'."},
        {" 5x ", "'5x' has an unknown time unit 'x'. Valid units: [s,m,h,d,w]."},
        {"5M", "'5M' has an unknown time unit 'M'. Valid units: [s,m,h,d,w]."},
        {"0.5s", kCastText},             // a fraction of a second
        {"1e10", kCastText},             // written in exponent notation
        {"2147483648", kCastText},       // beyond int
    };
    for (const auto& c : cases)
        EXPECT_TRUE(refusedWith([&] { parseTimeSpan(c.text); }, c.expected)) << c.text;

    EXPECT_EQ(2147483647, parseTimeSpan("2147483647"));
    EXPECT_TRUE(refusedWith([] { parseTimeSpanUnsigned("4294967296"); }, kCastText));
    // A negative span would wrap to about 136 years; it is refused instead.
    EXPECT_TRUE(refusedWith([] { parseTimeSpanUnsigned("-1m"); }, kCastText));
}

// Builds a locale whose decimal point is a comma (and whose thousands
// separator is a dot) in a folder of the test's own, so that the test needs
// no installed locale. Returns the folder to put in LOCPATH.
std::filesystem::path buildCommaLocale(std::string& failure)
{
    namespace fs = std::filesystem;
    const fs::path folder = fs::current_path() / ("comma-locale-" + std::to_string(::getpid()));
    fs::remove_all(folder);
    fs::create_directories(folder);
    {
        std::ofstream source(folder / "comma.src");
        source << "LC_NUMERIC\n"
                  "decimal_point \",\"\n"
                  "thousands_sep \".\"\n"
                  "grouping 3;3\n"
                  "END LC_NUMERIC\n";
    }
    // localedef comes with the C library; the character map it reads comes
    // with the locales package. It warns (status 1) about the categories the
    // source leaves out, and -c writes the locale all the same.
    const std::string command = "/usr/bin/localedef -c -i '" + (folder / "comma.src").string()
        + "' '" + (folder / "comma").string() + "' >/dev/null 2>&1";
    const int status = std::system(command.c_str());
    if (!fs::exists(folder / "comma" / "LC_NUMERIC"))
        failure = "localedef (status " + std::to_string(status)
            + ") made no locale: are the packages libc-bin and locales installed?";
    return folder;
}

TEST(ParseTimeSpan, IndependentOfNumericLocale)
{
    // The program may run with a locale whose decimal point is a comma.
    std::string failure;
    const std::filesystem::path folder = buildCommaLocale(failure);
    ASSERT_EQ("", failure);
    const char* previousPath = std::getenv("LOCPATH");
    const std::string savedPath = previousPath != nullptr ? previousPath : "";
    ::setenv("LOCPATH", folder.c_str(), 1);
    const char* previous = std::setlocale(LC_NUMERIC, nullptr);
    const std::string saved = previous != nullptr ? previous : "C";

    const char* const texts[] = {"1.5h", "1,5h", "1,000s", "2.5E1m", ".5d"};
    std::vector<int> inC;
    for (const char* text : texts)
        inC.push_back(parseTimeSpan(text));

    ASSERT_NE(nullptr, std::setlocale(LC_NUMERIC, "comma"));
    char printed[16];
    std::snprintf(printed, sizeof printed, "%.1f", 1.5);
    EXPECT_STREQ("1,5", printed);  // the locale is in force
    std::vector<int> inComma;
    for (const char* text : texts)
        inComma.push_back(parseTimeSpan(text));

    std::setlocale(LC_NUMERIC, saved.c_str());
    if (previousPath != nullptr)
        ::setenv("LOCPATH", savedPath.c_str(), 1);
    else
        ::unsetenv("LOCPATH");
    std::filesystem::remove_all(folder);
    EXPECT_EQ(5400, inComma[0]);
    EXPECT_EQ(inC, inComma);
}

TEST(ParseTimeSpanToken, UnitAndLength)
{
    const std::string text = " 2.5 h 3";
    TimeSpanToken token;
    const char* begin = text.c_str();
    EXPECT_EQ(7u, parseTimeSpanToken(token, begin, begin + text.size()));
    EXPECT_DOUBLE_EQ(2.5, token.number);
    ASSERT_NE(nullptr, token.unitBegin);
    EXPECT_EQ("h ", std::string(token.unitBegin, token.unitEnd));

    EXPECT_EQ(1u, parseTimeSpanToken(token, begin + 7, begin + text.size()));
    EXPECT_EQ(nullptr, token.unitBegin);
    const std::string word = "min";
    EXPECT_EQ(0u, parseTimeSpanToken(token, word.c_str(), word.c_str() + word.size()));
}
