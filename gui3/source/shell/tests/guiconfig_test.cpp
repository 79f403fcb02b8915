// The settings file: its exact bytes, a round trip, and what missing or
// damaged files do to the record.
#include <guishell/guiconfig.h>
#include <guishell/userpaths.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <system_error>
#include <unistd.h>

namespace {

// Each test gets its own new folder under /tmp from mkdtemp, removed with everything in it
// afterwards.
class GuiConfigFile : public ::testing::Test
{
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/guiconfig-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
        m_path = m_dir + "/quorlix-gui.conf";
    }
    void TearDown() override
    {
        std::error_code ignored;  // clean-up only: what cannot go stays in /tmp
        std::filesystem::remove_all(m_dir, ignored);
    }

    // Lists the file names in the folder, to show that save leaves no other file beside the
    // settings.
    std::vector<std::string> entries() const
    {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(m_dir))
            names.push_back(entry.path().filename().string());
        return names;
    }

    // Reads the whole file in binary, so exact bytes can be compared.
    std::string readBytes() const
    {
        std::ifstream in(m_path.c_str(), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // Truncates before writing, so the test's bytes replace whatever was there.
    void writeBytes(const std::string& bytes) const
    {
        std::ofstream out(m_path.c_str(), std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }

    std::string m_dir;
    std::string m_path;
};

// Four bytes, most significant first: be32(4711) gives 00 00 12 67.
std::string be32(std::uint32_t v)
{
    return std::string{char(v >> 24), char((v >> 16) & 0xff), char((v >> 8) & 0xff), char(v & 0xff)};
}

// A text is its length as be32 followed by its bytes, with no terminator: text("de") is 00 00 00
// 02 'd' 'e'.
std::string text(const std::string& s)
{
    return be32(static_cast<std::uint32_t>(s.size())) + s;
}

// A record with small, distinct values, and its file bytes.
GuiConfig sampleRecord()
{
    GuiConfig c;
    c.m_mode = 0;
    c.m_orvtraHost = "engine host";
    c.m_orvtraPort = 4711;
    c.m_pluginsDirectory = "";
    c.m_languageFile = "de";
    c.m_showRevoked = 1;
    c.m_lastImportPath = "/a b/in.p12";
    c.m_lastExportPath = "/out";
    return c;
}

// The field order of the file is mode, host, port, plugins folder, language, show-revoked flag,
// import path and export path; integers are be32 and the rest are texts.
const std::string kSampleBytes = be32(0) + text("engine host") + be32(4711) + text("") + text("de") +
                                 be32(1) + text("/a b/in.p12") + text("/out");

void expectEqual(const GuiConfig& a, const GuiConfig& b)
{
    EXPECT_EQ(a.m_mode, b.m_mode);
    EXPECT_EQ(a.m_orvtraHost, b.m_orvtraHost);
    EXPECT_EQ(a.m_orvtraPort, b.m_orvtraPort);
    EXPECT_EQ(a.m_pluginsDirectory, b.m_pluginsDirectory);
    EXPECT_EQ(a.m_languageFile, b.m_languageFile);
    EXPECT_EQ(a.m_showRevoked, b.m_showRevoked);
    EXPECT_EQ(a.m_lastImportPath, b.m_lastImportPath);
    EXPECT_EQ(a.m_lastExportPath, b.m_lastExportPath);
}

TEST_F(GuiConfigFile, DefaultsAreWrittenAsDocumented)
{
    // A default record writes mode 1, port -1 as be32(0xffffffff), and the user folder for both
    // last paths.
    GuiConfig defaults;
    defaults.save(m_path);
    const std::string expected = be32(1) + text("localhost") + be32(0xffffffffu) + text("plugins") +
                                 text("default") + be32(0) + text(userConfigDirectory) +
                                 text(userConfigDirectory);
    EXPECT_EQ(readBytes(), expected);
}

TEST_F(GuiConfigFile, RecordIsWrittenFieldByFieldAndReadBack)
{
    sampleRecord().save(m_path);
    EXPECT_EQ(readBytes(), kSampleBytes);  // the empty text is 00 00 00 00
    // Nothing left beside it, and the user's only.
    EXPECT_EQ(entries(), std::vector<std::string>{"quorlix-gui.conf"});
    // 0600 means read and write for the owner only.
    struct stat info {};
    ASSERT_EQ(::stat(m_path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    GuiConfig loaded;
    loaded.load(m_path);
    expectEqual(loaded, sampleRecord());
}

// save truncates, so an older, longer file leaves no trailing bytes.
TEST_F(GuiConfigFile, SaveReplacesAnOlderLongerFile)
{
    writeBytes(kSampleBytes + std::string(100, 'x'));
    sampleRecord().save(m_path);
    EXPECT_EQ(readBytes(), kSampleBytes);
}

// Loading a file that does not exist changes no field.
TEST_F(GuiConfigFile, MissingFileLeavesTheRecordAlone)
{
    GuiConfig c = sampleRecord();
    c.load(m_path);
    expectEqual(c, sampleRecord());
}

// Saving into a folder that does not exist creates neither the folder nor the file, and the test
// only passes if save does not throw.
TEST_F(GuiConfigFile, UnwritableFolderChangesNothing)
{
    GuiConfig().save(m_dir + "/missing-folder/quorlix-gui.conf");
    EXPECT_NE(access((m_dir + "/missing-folder").c_str(), F_OK), 0);
}

// Damaged files: reading stops at the damage; integers after it keep the
// record's values, texts from the damaged one on become empty.
struct DamagedCase
{
    // what names the case and becomes the test name; the other fields are the record expected
    // after load.
    const char* what;
    std::string bytes;
    std::int32_t mode, port, showRevoked;
    const char* host;
    const char* plugins;
    const char* language;
    const char* importPath;
    const char* exportPath;
};

class GuiConfigDamaged : public GuiConfigFile, public ::testing::WithParamInterface<DamagedCase>
{
};

TEST_P(GuiConfigDamaged, ReadingStopsAtTheDamage)
{
    const DamagedCase& c = GetParam();
    writeBytes(c.bytes);
    // The three integers are set to 7, 8 and 9, which no default and no file here holds, so a kept
    // integer can be told from one read from the file.
    GuiConfig loaded = sampleRecord();  // so kept values are told from defaults
    loaded.m_mode = 7;
    loaded.m_orvtraPort = 8;
    loaded.m_showRevoked = 9;
    loaded.load(m_path);
    EXPECT_EQ(loaded.m_mode, c.mode);
    EXPECT_EQ(loaded.m_orvtraHost, c.host);
    EXPECT_EQ(loaded.m_orvtraPort, c.port);
    EXPECT_EQ(loaded.m_pluginsDirectory, c.plugins);
    EXPECT_EQ(loaded.m_languageFile, c.language);
    EXPECT_EQ(loaded.m_showRevoked, c.showRevoked);
    EXPECT_EQ(loaded.m_lastImportPath, c.importPath);
    EXPECT_EQ(loaded.m_lastExportPath, c.exportPath);
}

// A valid start of file up to the port: mode 0, host "h", port 42.
const std::string kHead = be32(0) + text("h") + be32(42);  // mode, host, port

// Traced cases: 0xfffffffe read as a signed length is -2 and is refused, so every later text is
// empty and showRevoked keeps 9. The five-byte text "pl\0ug" reads back as "pl", but reading goes
// on after all five bytes, so every later field is still read.
INSTANTIATE_TEST_SUITE_P(
    Files, GuiConfigDamaged,
    ::testing::Values(
        DamagedCase{"empty", "", 7, 8, 9, "", "", "", "", ""},
        DamagedCase{"cut in the mode", std::string("\0\0", 2), 7, 8, 9, "", "", "", "", ""},
        DamagedCase{"cut in the port", be32(0) + text("h") + std::string("\0", 1), 0, 8, 9, "h", "",
                    "", "", ""},
        DamagedCase{"cut in a text", kHead + be32(10) + "abc", 0, 42, 9, "h", "", "", "", ""},
        DamagedCase{"negative length", kHead + be32(0xfffffffeu) + "abcd" + text("x"), 0, 42, 9,
                    "h", "", "", "", ""},
        DamagedCase{"length beyond the file", kHead + be32(0x7fffffffu) + text("x") + be32(1), 0,
                    42, 9, "h", "", "", "", ""},
        DamagedCase{"ends before the last text", kHead + text("p") + text("l") + be32(1) +
                    text("/i"), 0, 42, 1, "h", "p", "l", "/i", ""},
        DamagedCase{"zero byte cuts a text", kHead + text(std::string("pl\0ug", 5)) + text("l") +
                    be32(0) + text("/i") + text("/e"), 0, 42, 0, "h", "pl", "l", "/i", "/e"}),
    [](const ::testing::TestParamInfo<DamagedCase>& info) {
        // The description becomes the test name with each non-alphanumeric character turned into
        // an underscore: "cut in the mode" becomes "cut_in_the_mode".
        std::string name;
        for (const char* p = info.param.what; *p; ++p)
            name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
        return name;
    });

// A length of 5 with only 3 bytes left is refused, and the old value is emptied, not kept.
TEST(GuiConfigText, ReadStringRefusesLengthsTheStreamCannotHold)
{
    std::string value = "old";
    std::istringstream shortStream(be32(5) + "abc");
    EXPECT_FALSE(readString(shortStream, value));
    EXPECT_EQ(value, "");

    // A good read takes exactly the announced length, leaving "rest" in the stream.
    std::istringstream fine(text("two words") + "rest");
    EXPECT_TRUE(readString(fine, value));
    EXPECT_EQ(value, "two words");
}

// instance returns the same object until destroyInstance. The next call makes a new record with
// defaults, so the changed mode 0 is gone.
TEST(GuiConfigInstance, IsMadeWithDefaultsAndRemadeAfterDestroy)
{
    GuiConfig* first = GuiConfig::instance();
    EXPECT_EQ(first, GuiConfig::instance());
    first->m_mode = 0;
    GuiConfig::destroyInstance();
    EXPECT_EQ(GuiConfig::instance()->m_mode, 1);
    EXPECT_EQ(GuiConfig::instance()->m_orvtraHost, "localhost");
    EXPECT_EQ(GuiConfig::instance()->m_orvtraPort, -1);
    GuiConfig::destroyInstance();
}

} // namespace
