// Tests of the configuration value validators.
#include <mavrosi/validators.h>

#include "test_support.h"

#include <cpputils/cpputils.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

using namespace mavrosi;

TEST(ValidatePort, AcceptedForms)
{
    const struct {
        const char* text;
        int port;
    } cases[] = {{" 25 ", 25}, {"+25", 25}, {"025", 25}, {"65535", 65535}, {"1", 1}, {"25\r\n", 25}};
    for (const auto& c : cases)
        EXPECT_EQ(c.port, validatePort(c.text)) << c.text;
}

TEST(ValidatePort, RefusedWithUntrimmedText)
{
    const char* cases[] = {"0",  "65536", "-1", "25a", "0x19", "12345678901",
                           "",   " ",     "2 5", "4294967321" /* 25 after 32-bit wrap */};
    for (const char* text : cases)
        EXPECT_TRUE(refusedWith([&] { validatePort(text); },
                                "'" + std::string(text) + "' is not a valid portnumber [1, 65535]."))
            << text;
    EXPECT_TRUE(refusedWith([] { validatePort(" 0 "); },
                            "' 0 ' is not a valid portnumber [1, 65535]."));
}

TEST(ValidateAddress, AddressesAndHostNames)
{
    const struct {
        const char* text;
        const char* result;
    } cases[] = {
        {" 10.0.0.1 ", "10.0.0.1"},
        {"127.1", "127.1"},             // inet_aton's short form, kept as typed
        {"0x7f000001", "0x7f000001"},   // and its numeric form
        {"localhost", "localhost"},
        {"  mail.example.org\t", "mail.example.org"},
        // White space inside an IPv4 text sends it to the host-name step,
        // which takes the blank out of the atom.
        {"1.2.3.4 5", "1.2.3.45"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.result, validateAddress(c.text)) << c.text;
}

TEST(ValidateAddress, TrailingJunkAfterIpv4IsRefused)
{
    // inet_aton alone stops at the first white space and would accept these,
    // letting a second configuration line ride along with the address.
    const char* cases[] = {"1.2.3.4 junk!,", "1.2.3.4\nFOO=bar", "1.2.3.4\tx,y", "a,b", "", "[1.2"};
    for (const char* text : cases)
        EXPECT_TRUE(refusedWith([&] { validateAddress(text); },
                                "'" + std::string(text) + "' is not a valid address."))
            << text;
    // Nor may an embedded NUL cut the text short (what() ends at the NUL).
    EXPECT_TRUE(refusedWith([] { validateAddress(std::string("1.2.3.4\0x", 9)); }, "'1.2.3.4"));
    EXPECT_EQ("1.2.3.4", validateAddress(" 1.2.3.4\r"));
}

TEST(ValidateAddress, NoHostWithBlankBecomesOneAtom)
{
    // Blanks inside atoms are dropped and '!' is an atext character, so this
    // is the host name "nohost!".
    EXPECT_EQ("nohost!", validateAddress("no host!"));
}

TEST(ValidateHostname, BothFormsAndRefusal)
{
    EXPECT_EQ("example.com", validateHostname(std::string(" example.com (main) ")));
    EXPECT_EQ("example.com", validateHostname(" example.com "));
    EXPECT_TRUE(refusedWith([] { validateHostname(std::string()); }, "'' is not a valid hostname."));
    EXPECT_TRUE(refusedWith([] { validateHostname(static_cast<const char*>(nullptr)); },
                            "'' is not a valid hostname."));
    EXPECT_TRUE(refusedWith([] { validateHostname("a..b"); }, "'a..b' is not a valid hostname."));
    // Text after an embedded NUL is part of the value and makes it invalid.
    // (what() ends at the NUL.)
    EXPECT_TRUE(refusedWith([] { validateHostname(std::string("ok.com\0bad", 10)); }, "'ok.com"));
}

TEST(ValidateEmailAddress, CanonicalAndRefused)
{
    EXPECT_EQ("A.B@Example.com", validateEmailAddress(" A.B @ Example.com "));
    EXPECT_TRUE(refusedWith([] { validateEmailAddress("a@"); },
                            "'a@' is not a valid email-address."));
}

TEST(ValidatePartialAddress, Forms)
{
    const struct {
        const char* text;
        const char* result;
    } cases[] = {
        {"@example.com", "@example.com"},
        {"example.com", "example.com"},
        {"   user@example.com", "user@example.com"},
        {".sales@example.com", ".sales@example.com"},
        {" @ex (c) ample.com ", "@example.com"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.result, validatePartialAddress(c.text)) << c.text;

    EXPECT_TRUE(refusedWith([] { validatePartialAddress(""); },
                            "'' is not a valid partial address."));
    EXPECT_TRUE(refusedWith([] { validatePartialAddress("  a@b@c "); },
                            "'a@b@c' is not a valid partial address."));
}

TEST(CheckOrvgicAddress, Outcomes)
{
    const struct {
        const char* text;
        int result;
        const char* output;   // expected output; the initial text is "before"
    } cases[] = {
        {"John.Doe@Example.COM", 1, "john.doe@example.com"},
        {"@Example.COM", 1, "@example.com"},
        {" (c) @Example.COM", 1, "@example.com"},
        {"\"a b\"@x.com", 0, ""},       // quoted local part holds a forbidden quote
        {"a@[1.2.3.4]", 0, ""},         // domain literal holds brackets
        {"a!b@x.com", 0, ""},
        {"example.com", 0, "before"},   // no "@": output left alone
        {"@", 0, "before"},
        {"@bad..domain", 0, "before"},
        {"", 0, "before"},
    };
    for (const auto& c : cases) {
        std::string output = "before";
        EXPECT_EQ(c.result, checkOrvgicAddress(output, c.text)) << c.text;
        EXPECT_EQ(c.output, output) << c.text;
    }

    // An explicit end limits the text.
    const char text[] = "a@b.cXX";
    std::string output;
    EXPECT_EQ(1, checkOrvgicAddress(output, text, text + 5));
    EXPECT_EQ("a@b.c", output);
}

TEST(ValidateOrvgicAddress, BlankAndAddresses)
{
    EXPECT_EQ("", validateOrvgicAddress("   "));
    EXPECT_EQ("", validateOrvgicAddress(""));
    EXPECT_EQ("me@example.com", validateOrvgicAddress("Me@Example.com "));
    EXPECT_EQ("@example.com", validateOrvgicAddress("@example.com"));
    EXPECT_TRUE(refusedWith([] { validateOrvgicAddress(" example.com"); },
                            "' example.com' is not a valid orvgic address."));
    EXPECT_TRUE(refusedWith([] { validateOrvgicAddress("a@[1.2.3.4]"); },
                            "'a@[1.2.3.4]' is not a valid orvgic address."));
}

TEST(ValidatePathDirectory, AcceptAndRefuse)
{
    EXPECT_EQ("./data", validatePathDirectory("./data"));
    EXPECT_EQ("/usr/local/my dir/", validatePathDirectory("/usr/local/my dir/"));
    const char* refused[] = {"", "/usr//local", "a\tb"};
    for (const char* text : refused)
        EXPECT_TRUE(refusedWith([&] { validatePathDirectory(text); },
                                "'" + std::string(text) + "' is not a path directory ."))
            << text;
}

TEST(ValidateDirectory, NormalisesAndRefuses)
{
    std::string empty;
    cpputils::normalisePath(empty);
    EXPECT_EQ(empty, validateDirectory(""));
    EXPECT_EQ("/a/c", validateDirectory("/a/b/../c"));
    EXPECT_EQ(cpputils::currentAbsolutePath() + "/data", validateDirectory("./data"));
    EXPECT_TRUE(refusedWith([] { validateDirectory("/x//y"); },
                            "'/x//y' is not a valid directory ."));
    EXPECT_TRUE(refusedWith([] { validateDirectory("caf\xe9"); },
                            "'caf\xe9' is not a valid directory ."));
}

// Values typed in the configuration program reach the address grammar, whose
// skipper may start a comment after every consumed character. Hostile shapes
// of about 100 KB must be answered in one pass, not one pass per character
// (this took minutes when every quoted pair re-scanned the comment after it).
TEST(AddressValidators, HostileCommentsOf100KbAreAnsweredInLinearTime)
{
    auto repeat = [](const std::string& unit) {
        std::string s;
        while (s.size() < 100000)
            s += unit;
        return s;
    };
    const std::string pairs = repeat("\\(");
    const std::string refused = "(refused)";
    struct Case {
        std::string value, hostname, email;
    };
    const Case cases[] = {
        {"(" + pairs, refused, refused},                              // comment never closed
        {"a@b(" + pairs, refused, refused},                           // ... after an address
        {"a@b(" + repeat("x("), refused, refused},                    // nesting past the limit
        {"a(" + pairs + ")", "a", refused},                           // a comment inside a label
        {"a(" + pairs + "x).b", "a.b", refused},
        {"a@b(" + pairs + ").c", refused, "a@b.c"},
        {"\"" + pairs + "\"@b", refused, "\"" + pairs + "\"@b"},      // quoted local part
        {"[" + pairs + "]", "[" + pairs + "]", refused},              // domain literal
        {"a@b" + repeat("( )") + "c", refused, "a@bc"},               // many comments
    };
    for (const Case& c : cases) {
        auto outcome = [&](std::string (*validate)(const std::string&)) {
            try {
                return validate(c.value);
            } catch (const invalid_argument&) {
                return refused;
            }
        };
        const std::string shown = c.value.substr(0, 12);
        EXPECT_EQ(c.hostname, outcome(validateHostname)) << shown;
        EXPECT_EQ(c.hostname, outcome(validateAddress)) << shown;
        EXPECT_EQ(c.email, outcome(validateEmailAddress)) << shown;
    }
}
