// A reading of the whole rule set that fails for want of rights is told
// apart from other failures by what the -save program says: each front
// end's words for it, as iptables-nft and iptables-legacy and older ones
// print them without CAP_NET_ADMIN, raise firewall_no_rights (a removal
// then ends at once, and tells the firewall has none of our rules);
// another failure stays a firewall_error that is tried again. And which
// front end the system's iptables is.
#include <platformfirewall/firewall.h>

#include "../src/front_end.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <netns_sandbox/no_rights_words.h>

namespace {

using namespace platformfirewall;

TEST(FrontEndReading, EachFrontEndsWordsForNoRightsAreNoRights) {
  const std::vector<netns_sandbox::front_end_words> cases = netns_sandbox::no_rights_words();
  const xt::names names("quorlix-t");
  for (const bool ipv6 : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.said);
      const program_runner said = [&](const std::string&, const std::vector<std::string>&,
                                      const std::optional<std::string>&, int) {
        platformprocess::exit_status s;
        s.exited = true;
        s.code = 4;
        s.output = c.said + "\n";
        return s;
      };
      const std::unique_ptr<front_end> fe =
          make_front_end(names, ipv6 ? xt::family::ipv6 : xt::family::ipv4,
                         ipv6 ? "/usr/sbin/ip6tables" : "/usr/sbin/iptables", false, "", said);
      const std::string first_line = c.said.substr(0, c.said.find('\n'));
      try {
        (void)fe->whole(deadline(kCallLimitMs));
        ADD_FAILURE() << "a failed reading was taken";
      } catch (const firewall_no_rights& e) {
        EXPECT_TRUE(c.no_rights) << "taken for no rights: " << e.what();
        EXPECT_NE(std::string(e.what()).find(first_line), std::string::npos) << e.what();
      } catch (const firewall_error& e) {
        EXPECT_FALSE(c.no_rights) << "taken for another failure: " << e.what();
      }
    }
  }
}

// Which kernel interface the system's iptables speaks: known with no run
// where the program is Debian's multi-call program of one interface (the
// links lead to it), asked (--version) where it is another program, or
// where both names are one file (one mounted over the other).
TEST(FrontEndKind, TheMultiCallProgramTellsItWithNoRunAnyOtherIsAsked) {
  char folder[] = "/tmp/quorlix-fe-kind-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  const std::string f = folder;
  for (const char* name : {"/xtables-nft-multi", "/xtables-legacy-multi", "/other"})
    std::ofstream(f + name) << "#!/bin/sh\n";
  ASSERT_EQ(::link((f + "/xtables-legacy-multi").c_str(), (f + "/both").c_str()), 0);
  struct kind_case {
    const char* leads_to;  // what "iptables" is a link to
    const char* says;      // its --version
    bool nf_tables;
    int runs;
  };
  const std::vector<kind_case> cases = {
      {"xtables-nft-multi", "iptables v1.8.9 (legacy)", true, 0},
      {"xtables-legacy-multi", "iptables v1.8.9 (nf_tables)", false, 0},
      {"other", "iptables v1.8.9 (nf_tables)", true, 1},
      {"other", "iptables v1.8.9 (legacy)", false, 1},
  };
  for (const kind_case& c : cases) {
    SCOPED_TRACE(std::string(c.leads_to) + ": " + c.says);
    ::unlink((f + "/iptables").c_str());
    ASSERT_EQ(::symlink(c.leads_to, (f + "/iptables").c_str()), 0);
    int runs = 0;
    const program_runner run = [&](const std::string&, const std::vector<std::string>& args,
                                   const std::optional<std::string>&, int) {
      ++runs;
      EXPECT_EQ(args, std::vector<std::string>{"--version"});
      platformprocess::exit_status s;
      s.exited = true;
      s.output = std::string(c.says) + "\n";
      return s;
    };
    EXPECT_EQ(is_nf_tables(f + "/iptables", run, deadline(kCallLimitMs)), c.nf_tables);
    EXPECT_EQ(runs, c.runs);
  }
  // Both names one file: asked.
  ::unlink((f + "/xtables-nft-multi").c_str());
  ASSERT_EQ(::link((f + "/both").c_str(), (f + "/xtables-nft-multi").c_str()), 0);
  int runs = 0;
  const program_runner legacy = [&](const std::string&, const std::vector<std::string>&,
                                    const std::optional<std::string>&, int) {
    ++runs;
    platformprocess::exit_status s;
    s.exited = true;
    s.output = "iptables v1.8.9 (legacy)\n";
    return s;
  };
  EXPECT_FALSE(is_nf_tables(f + "/xtables-legacy-multi", legacy, deadline(kCallLimitMs)));
  EXPECT_EQ(runs, 1);
  std::error_code ignored;
  std::filesystem::remove_all(f, ignored);
}

}  // namespace
