// The restore text of a change made onto what it made before: what is in
// place is not written again, what went missing since is.
#include <platformfirewall/firewall.h>

#include "../src/iptables_rules.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace {

using namespace platformfirewall;

// A start, a restart and the 15-second check set the rules a user's
// redirector wants; where the firewall holds them already, nothing is
// written (on a loaded machine a write can take seconds, and connections
// wait on it). A guard rule or a rule of the owner's that went missing, or
// a rule in the owner's chain that is not ours, is written again.
TEST(ChangeText, WhatIsInPlaceIsNotWrittenAgain) {
  std::vector<divert_rule> rules{connection_rule(7, 1000, 38001)};
  for (const divert_rule& r : opening_rules(7, 1000, 38001, {25, 110})) rules.push_back(r);
  rules.push_back(engine_rule(7, 1000, 38001, 0x7f000001, 2525));
  const std::map<xt::owner_t, std::vector<divert_rule>> wanted = {{{7, 1000}, rules}};
  const xt::names names("quorlix");
  xt::listing_t made;
  ASSERT_NE(xt::restore_text(names, xt::family::ipv4, made, wanted), "");
  xt::apply(names, xt::family::ipv4, made, wanted);
  EXPECT_EQ(xt::restore_text(names, xt::family::ipv4, made, wanted), "");

  const auto damaged = [&](const std::string& table, const std::string& chain,
                           const std::function<void(std::vector<std::vector<std::string>>&)>& change) {
    xt::listing_t l = made;
    change(l.tables[table][chain]);
    return xt::restore_text(names, xt::family::ipv4, l, wanted);
  };
  const std::string guard = damaged("security", "quorlix-guard-o", [](auto& r) {
    r.erase(std::remove_if(r.begin(), r.end(),
                           [](const auto& w) { return xt::comment_of(w).find("guard ports") != std::string::npos; }),
            r.end());
  });
  EXPECT_EQ(guard, "*security\n-A quorlix-guard-o -p tcp -m tcp --syn -m multiport --dports 25,110 -m comment "
                   "--comment \"quorlix guard ports 25,110\" -j quorlix-users-o\nCOMMIT\n");
  const std::string ownerless_gone = damaged("raw", "quorlix-7-1000-r", [](auto& r) { r.pop_back(); });
  EXPECT_EQ(ownerless_gone.find("*security"), std::string::npos) << ownerless_gone;
  EXPECT_NE(ownerless_gone.find(":quorlix-7-1000-r - [0:0]\n"), std::string::npos) << ownerless_gone;
  const std::string stray =
      damaged("mangle", "quorlix-7-1000-p", [](auto& r) { r.push_back({"-j", "ACCEPT"}); });
  EXPECT_EQ(stray.find("*raw"), std::string::npos) << stray;
  EXPECT_NE(stray.find(":quorlix-7-1000-p - [0:0]\n"), std::string::npos) << stray;

  // A block's jump as nf_tables gives it back (with the comment it has
  // not) is the one jump still, after a change of ports is made on it.
  xt::listing_t read = made;
  for (auto& words : read.tables["filter"]["quorlix-users-f-31"]) words.insert(words.begin(), {"-m", "comment", "--comment", ""});
  std::vector<divert_rule> other_ports = rules;
  other_ports[1].port = other_ports[1].port_last = 143;
  xt::apply(names, xt::family::ipv4, read, {{{7, 1000}, other_ports}});
  EXPECT_EQ(read.tables["filter"]["quorlix-users-f-31"].size(), 1u);
  EXPECT_EQ(xt::restore_text(names, xt::family::ipv4, read, {{{7, 1000}, rules}}).find("-D quorlix-users"), std::string::npos);
}

}  // namespace
