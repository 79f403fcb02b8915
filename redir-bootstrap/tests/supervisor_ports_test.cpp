// Which ports a user's refusal covers when the user's configuration cannot
// be used by a redirector: the ports last read from it, or else the ports
// diverted by default; never none, and never a list read in part.
#include "supervisor_fixture.h"

namespace {

using namespace bootstrap_test;

constexpr const char* kEngine = "TR_ADDRESS_TO_LISTEN=127.0.0.1:4001\n";

TEST_F(AsRoot, AConfigurationTheRedirectorCannotUseIsRefusedOnTheLastPortsReadOrTheDefaults) {
  temp_folder t;
  fixture f(t);
  // B names no mail port at all.
  write(f.b.folder + "/quorlix.conf", std::string(kEngine) + "LSP_PORTS=\n", kOther);
  write(f.a.folder + "/quorlix.conf", std::string(kEngine) + "LSP_PORTS=25,1x0,143\n", kUser);
  redirbootstrap::supervisor sup(f.s, f.log);
  sup.scan();
  ASSERT_TRUE(f.settle(sup, [&] { return f.refusals.size() == 2; })) << f.all_said();
  const std::vector<std::uint16_t> defaults{25, 110, 143, 220, 465, 587, 993, 995};
  EXPECT_EQ(f.refusals.at(kUser), defaults) << "not 0, 1, 25 and 143";
  EXPECT_EQ(f.refusals.at(kOther), defaults);
  EXPECT_TRUE(sup.running().empty()) << "a redirector was started on a configuration it refuses";
  EXPECT_EQ(f.said("the configuration of user64101 cannot be used by its redirector (line 2 (LSP_PORTS): '1x0' is "
                   "no port and no range of ports): until it changes, its new mail connections are refused on ports "
                   "25,110,143,220,465,587,993,995 (those diverted by default)"),
            1)
      << f.all_said();
  EXPECT_EQ(f.said("the configuration of user64102 cannot be used by its redirector (it names no mail port, "
                   "LSP_PORTS)"),
            1)
      << f.all_said();

  // Mended: its own ports, and its redirector.
  write(f.a.folder + "/quorlix.conf", std::string(kEngine) + "LSP_PORTS=25,587\n", kUser);
  sup.scan();
  ASSERT_TRUE(f.settle(sup, [&] { return sup.running().count(kUser) == 1; })) << f.all_said();
  EXPECT_EQ(f.refusals.at(kUser), (std::vector<std::uint16_t>{25, 587}));

  // Broken again while it runs: the running redirector keeps what it has
  // (it refuses the reload), and so does the refusal; once it has ended
  // (the real one ends with status 2 on such a copy) nothing else is
  // started, and the refusal stays on the ports last read.
  ASSERT_TRUE(wait_for([&] { return !f.started(kUser).empty(); }));
  std::ofstream(f.record + std::to_string(kUser) + ".status") << "2";
  write(f.a.folder + "/quorlix.conf", std::string(kEngine) + "LSP_PORTS=25,70000\n", kUser);
  sup.scan();
  ASSERT_EQ(sup.running().count(kUser), 1u) << f.all_said();
  ::kill(sup.running().at(kUser), SIGKILL);
  ASSERT_TRUE(f.settle(sup, [&] {
    return f.said("quorlix-redir for user64101 is started again once its configuration changes") == 1;
  })) << f.all_said();
  EXPECT_EQ(f.refusals.at(kUser), (std::vector<std::uint16_t>{25, 587}));
  EXPECT_EQ(f.said("(line 2 (LSP_PORTS): '70000' is out of the port range (0-65535)): until it changes, its new "
                   "mail connections are refused on ports 25,587 (the last it could be read with)"),
            1)
      << f.all_said();
}

// What a user was refused on is kept (the users served, for the next boot):
// a bootstrap started again while the user's configuration is still
// broken, its refusal removed meanwhile, refuses them on those ports, not
// on the defaults.
TEST_F(AsRoot, TheLastPortsReadOutliveARestartOfTheBootstrap) {
  temp_folder t;
  fixture f(t);
  f.s.served_file = t.path + "/state/served-users";
  write(f.a.folder + "/quorlix.conf", std::string(kEngine) + "LSP_PORTS=25,587\n", kUser);
  {
    redirbootstrap::supervisor sup(f.s, f.log);
    sup.scan();
    ASSERT_TRUE(f.settle(sup, [&] { return sup.running().size() == 2u; })) << f.all_said();
    sup.scan();
    ASSERT_TRUE(f.settle(sup, [&] {
      return read(f.s.served_file).find(std::to_string(kUser) + " 25,587") != std::string::npos;
    })) << read(f.s.served_file);
  }
  write(f.a.folder + "/quorlix.conf", std::string(kEngine) + "LSP_PORTS=25,1x0\n", kUser);
  f.refusals.clear();
  redirbootstrap::supervisor again(f.s, f.log);
  again.scan();
  ASSERT_TRUE(f.settle(again, [&] { return f.refusals.count(kUser) != 0; })) << f.all_said();
  EXPECT_EQ(f.refusals.at(kUser), (std::vector<std::uint16_t>{25, 587}));
  EXPECT_EQ(f.said("its new mail connections are refused on ports 25,587 (the last it could be read with)"), 1)
      << f.all_said();
}

}  // namespace
