// Signature checks through the mail engine's double, and the cut of the
// signature block.
#include "test_support.h"

#include <supprocessor/signatures.h>
#include <supprocessor/sup_settings.h>

#include <mail_double/mail_double.h>

#include <gtest/gtest.h>

#include <memory>

using sup_test::exists;
using sup_test::temp_dir;

namespace {

// Copies the test text byte for byte into the vector that strip_signature shortens in place, so
// each case can compare what is left with the start of its own text.
sw_update::byte_vector bytes_of(const std::string& text)
{
    return sw_update::byte_vector(text.begin(), text.end());
}

class SignatureCheck : public testing::Test {
protected:
    void SetUp() override { fresh(); }

    // A new client folder, settings and engine double; table cases start here.
    void fresh()
    {
        // Replacing the unique_ptr gives each table case a new client folder and a new engine
        // double, so calls recorded and packages removed by an earlier case are not counted again.
        root_ = std::make_unique<temp_dir>();
        settings = sup_settings{};
        settings.client_folder = root_->path();
        ASSERT_EQ(0, ::mkdir((*root_ / "updates").c_str(), 0755));
        engine = *root_ / "quorlix-mail";
        mail_double::install(engine);
        // Four packages, two per component, written with placeholder content: the engine double's
        // answers alone decide validity, so the bytes never matter.
        settings.client_packages = {"quorlix-client-mac-ppc-000101-000102.sup",
                                    "quorlix-client-mac-ppc-000102-000103.sup"};
        settings.system_packages = {"quorlix-system-mac-ppc-000101-000102.sup",
                                    "quorlix-system-mac-ppc-000102-000103.sup"};
        for (const std::string& name : all_packages())
            sup_test::write_text(package_path(name), "package");
    }

    std::vector<std::string> all_packages() const
    {
        // Client packages come first, then system packages, which is the order the engine is
        // expected to be called in.
        std::vector<std::string> all = settings.client_packages;
        all.insert(all.end(), settings.system_packages.begin(), settings.system_packages.end());
        return all;
    }
    std::string package_path(const std::string& name) const { return *root_ / "updates/" + name; }
    // Counts the package files still on disk: 4 means nothing was removed and 0 means every
    // package was.
    std::size_t packages_left() const
    {
        std::size_t left = 0;
        for (const std::string& name : all_packages())
            left += exists(package_path(name)) ? 1 : 0;
        return left;
    }

    int check(std::string& log)
    {
        // The check's bool becomes 1 or 0 so it can pass through sup_test::logged, which also
        // hands back what was logged during the call.
        return sup_test::logged([this] { return check_sup_signatures(settings) ? 1 : 0; }, log);
    }

    sup_settings settings;
    std::unique_ptr<temp_dir> root_;
    std::string engine;
};

} // namespace

TEST_F(SignatureCheck, EveryPackageValidPassesClientPackagesFirst)
{
    std::string log;
    EXPECT_EQ(1, check(log));
    // One --file-verify call per package in all_packages order, and with every answer 0 no package
    // is removed.
    std::vector<mail_double::call> expected;
    for (const std::string& name : all_packages())
        expected.push_back({"--file-verify", package_path(name)});
    EXPECT_EQ(expected, mail_double::read_calls(engine));
    EXPECT_EQ(4u, packages_left());
    // Only the first package's command line is looked for in the log, as proof of the engine path
    // and arguments used.
    EXPECT_NE(std::string::npos, log.find("[ check sup signatures ]       orvtra path: " + engine +
                                          " --file-verify " + package_path(all_packages()[0]) + "\n"));
    EXPECT_NE(std::string::npos,
              log.find("[ check sup signatures ]       verification of signatures PASSED.\n"));
}

TEST_F(SignatureCheck, StopsAtTheFirstPackageNotAnswering0)
{
    // The answer is kept in words: the run tells "not installed" from
    // "nothing there" by it, and the log names it.
    const struct {
        const char* answers;
        std::size_t engine_runs;
        std::size_t packages_left;
        const char* refusal;
    } cases[] = {
        {"0 0 5", 3, 0, "status 5"},  // invalid: every package goes, accepted ones included
        {"0 1", 2, 4, "status 1"},    // not verified: nothing is removed
        {"0 killed", 2, 4, "killed by signal 9"},
    };
    // Each answer list ends at its first nonzero word and engine_runs equals its length, so the
    // check stops at that package: with "0 0 5" the fourth package is never verified.
    for (const auto& c : cases) {
        fresh();
        mail_double::set_answers(engine, c.answers);
        std::string log;
        EXPECT_EQ(0, check(log)) << c.answers;
        EXPECT_EQ(c.engine_runs, mail_double::read_calls(engine).size()) << c.answers;
        EXPECT_EQ(c.packages_left, packages_left()) << c.answers;
        EXPECT_EQ(std::string::npos, log.find("PASSED")) << c.answers;
        // The refusal kept in settings is the same text the log line ends with after " as valid:
        // ".
        EXPECT_EQ(c.refusal, settings.signature_refusal) << c.answers;
        EXPECT_NE(std::string::npos, log.find(std::string(" as valid: ") + c.refusal + ".\n")) << log;
    }
}

TEST_F(SignatureCheck, MissingEngineRemovesNothing)
{
    ::unlink(engine.c_str());
    std::string log;
    // With the engine file gone nothing can be verified, and no package is removed although none
    // was accepted.
    EXPECT_EQ(0, check(log));
    EXPECT_EQ(4u, packages_left());
    EXPECT_NE(std::string::npos, log.find("[ check sup signatures ]       error:  eXception caught.101 "))
        << log;
    EXPECT_EQ("not run: error 101", settings.signature_refusal);
}

TEST_F(SignatureCheck, EmptyListsPassWithoutRunningTheEngine)
{
    // With both lists empty the check passes and the engine is never called.
    settings.client_packages.clear();
    settings.system_packages.clear();
    std::string log;
    EXPECT_EQ(1, check(log));
    EXPECT_TRUE(mail_double::read_calls(engine).empty());
    EXPECT_NE(std::string::npos, log.find("number of sup files for signature checking 0\n"));
}

TEST(StripSignature, CutsAtTheFirstArmourWithinTheLastWindow)
{
    const std::string armour = SIGNATURE_ARMOUR;
    const std::string window_fill(SIGNATURE_WINDOW, 'x');
    // Result 1 means a block was cut and kept is the size left; 0 means nothing was cut. In
    // "armour at the window's first byte" the data is 1 + SIGNATURE_WINDOW bytes long, so the last
    // window starts at index 1, where the armour begins, and only "a" is kept; one more filler
    // byte moves the window start to index 2, past the armour, and nothing is cut. An armour with
    // nothing after it, or cut to 34 bytes, is left in place too.
    const struct {
        const char* what;
        std::string data;
        int result;
        std::size_t kept;
    } cases[] = {
        {"armour alone", armour, 0, armour.size()},
        {"armour and one byte", armour + "s", 1, 0},
        {"data, armour, block", "data" + armour + "sig", 1, 4},
        {"two armours", "ab" + armour + "x" + armour, 1, 2},
        {"no armour", std::string(100, 'a'), 0, 100},
        {"armour before the window", "a" + armour + window_fill + window_fill, 0,
         1 + armour.size() + 2 * SIGNATURE_WINDOW},
        {"armour at the window's first byte", "a" + armour + std::string(SIGNATURE_WINDOW - armour.size(), 'x'), 1, 1},
        {"armour one byte before the window", "a" + armour + std::string(SIGNATURE_WINDOW - armour.size() + 1, 'x'),
         0, 2 + SIGNATURE_WINDOW},
        {"armour cut off at the end", "data" + armour.substr(0, 34), 0, 38},
    };
    for (const auto& c : cases) {
        sw_update::byte_vector data = bytes_of(c.data);
        EXPECT_EQ(c.result, strip_signature(data)) << c.what;
        EXPECT_EQ(c.kept, data.size()) << c.what;
        // The bytes kept must be the leading bytes of the input, so a cut only shortens the data
        // and never changes it.
        EXPECT_TRUE(std::equal(data.begin(), data.end(), c.data.begin())) << c.what;
    }
}
