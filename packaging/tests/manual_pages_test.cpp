// The manual pages as the build makes them, held against the programs they
// describe: every option a program's --help shows is in its page, and man
// reads each page without a warning (what lintian asks of a package's
// pages too).
#include <platformprocess/process.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace {

std::string read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The options a --help text names: "-c", "--refuse-served", ...
std::set<std::string> options_in(const std::string& help) {
  static const std::regex option(R"((?:^|[\s\[|(,])(--?[a-z][a-z-]*))");
  std::set<std::string> out;
  for (std::sregex_iterator it(help.begin(), help.end(), option), end; it != end; ++it) out.insert((*it)[1]);
  return out;
}

// A page's source as plain text: its minus signs as written, its font
// changes gone.
std::string plain(std::string page) {
  page = std::regex_replace(page, std::regex(R"(\\f[BIRP])"), "");
  return std::regex_replace(page, std::regex(R"(\\-)"), "-");
}

bool names(const std::string& text, const std::string& option) {
  return std::regex_search(text, std::regex("(^|[\\s\\[|(,])" + option + "($|[^a-z-])"));
}

platformprocess::exit_status run_captured(const std::string& program, const std::vector<std::string>& arguments,
                                          const std::vector<std::string>& environment = {}) {
  platformprocess::spawn_options options;
  options.capture_output = true;
  options.no_input = true;
  if (!environment.empty()) options.environment = environment;
  return platformprocess::run(program, arguments, options);
}

TEST(ManualPages, NameEveryOptionTheirProgramShowsAndReadWithoutAWarning) {
  const struct {
    const char* page;
    const char* program;
  } cases[] = {{"quorlix-redir-bs.8", QUORLIX_REDIR_BS}, {"quorlix-redir.8", QUORLIX_REDIR}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page);
    const std::string page = std::string(QUORLIX_MAN_PAGES) + "/" + c.page;
    const std::string source = plain(read(page));
    ASSERT_FALSE(source.empty()) << page;
    const platformprocess::exit_status help = run_captured(c.program, {"--help"});
    ASSERT_TRUE(help.success()) << help.describe() << "\n" << help.output;
    const std::set<std::string> options = options_in(help.output);
    EXPECT_GE(options.size(), 3u) << help.output;
    for (const std::string& option : options) EXPECT_TRUE(names(source, option)) << option << " is not in " << page;

    if (::access("/usr/bin/man", X_OK) != 0) continue;  // man-db: scripts/install-deps.sh installs it
    const platformprocess::exit_status shown = run_captured(
        "/usr/bin/man", {"--warnings", "-l", "-P", "/bin/cat", page}, {"PATH=/usr/bin:/bin", "LANG=C.UTF-8", "MANWIDTH=80"});
    EXPECT_TRUE(shown.success()) << shown.describe() << "\n" << shown.output;
    EXPECT_EQ(shown.output.find("warning"), std::string::npos) << shown.output;
    EXPECT_EQ(shown.output.find("troff:"), std::string::npos) << shown.output;
  }
}

}  // namespace
