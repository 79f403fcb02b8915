// A reading of the whole rule set that fails for want of rights is told
// apart from other failures by what the -save program says: each front
// end's words for it, as iptables-nft and iptables-legacy and older ones
// print them without CAP_NET_ADMIN, raise firewall_no_rights (a removal
// then ends at once, and tells the firewall has none of our rules);
// another failure stays a firewall_error that is tried again.
#include <platformfirewall/firewall.h>

#include "../src/front_end.h"

#include <gtest/gtest.h>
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

}  // namespace
