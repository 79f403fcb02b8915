// The package's scripts where the machine is not the one they install
// on, in the sandbox of lifecycle_test.cpp: in a chroot they start nothing
// and stop only what runs from the chroot's own root, and leave the
// machine's firewall rules alone; where the firewall cannot be read for
// lack of rights, the removal says so and goes on at once.
//
// Needs root and namespaces; skips with the reason otherwise.
#include "in_sandbox.h"
#include "lifecycle_support.h"

#include <gtest/gtest.h>
#include <netns_sandbox/no_rights_words.h>

#include <sys/mount.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace lifecycle;
using namespace std::chrono_literals;

namespace {

// A chroot as schroot makes one: a root folder of its own (a tmpfs) with
// the machine's folders bound into it, and a /run of its own. Empty when
// made, else why not.
std::string make_chroot(const std::string& root) {
  make_folders(root);
  if (::mount("quorlix-chroot", root.c_str(), "tmpfs", 0, "mode=0755") != 0) return "tmpfs: " + std::string(std::strerror(errno));
  for (const char* top : {"bin", "sbin", "lib", "lib32", "lib64", "libx32", "usr", "etc", "var", "opt", "home", "root",
                          "tmp", "dev", "proc", "sys"}) {
    const std::string from = std::string("/") + top, to = root + "/" + top;
    struct stat st {};
    if (::lstat(from.c_str(), &st) != 0) continue;
    if (S_ISLNK(st.st_mode)) {
      char target[256] = {};
      if (::readlink(from.c_str(), target, sizeof target - 1) < 0 || ::symlink(target, to.c_str()) != 0) return "link " + from;
      continue;
    }
    ::mkdir(to.c_str(), 0755);
    if (::mount(from.c_str(), to.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) return "binding " + from;
  }
  make_folders(root + "/run");
  if (::mount("quorlix-chroot-run", (root + "/run").c_str(), "tmpfs", 0, "mode=0755") != 0) return "tmpfs over /run";
  return std::string();
}

// One of the package's scripts run in the chroot at `root`, with
// `path_first` before the usual folders of PATH; the script is copied to
// the sandbox's scratch folder, which the chroot sees.
platformprocess::exit_status chroot_script(const sandbox& box, const std::string& root, const std::string& script,
                                           const std::vector<std::string>& arguments, const std::string& path_first) {
  const std::string copy = box.scratch() + "/" + script;
  write_file(copy, read_file(std::string(LC_BUILD_DIR) + "/packaging/debian/" + script), 0755);
  std::vector<std::string> command = {root, "/usr/bin/env", "PATH=" + path_first + "/usr/sbin:/usr/bin:/sbin:/bin",
                                      "LANG=C", "DPKG_MAINTSCRIPT_PACKAGE=quorlix-desktop",
                                      "DPKG_MAINTSCRIPT_NAME=" + script, "/bin/sh", copy};
  command.insert(command.end(), arguments.begin(), arguments.end());
  return run("/usr/sbin/chroot", command, 120s);
}

// A bootstrap started by hand in the chroot at `root`, in the foreground
// (reaped here, as its shell would); with `own_mounts`, in a mount
// namespace of its own (as a unit's file system or "unshare --mount" gives
// it), where the kernel names its program from the namespace's top, not
// from the chroot's root.
reaped_child start_chroot_bootstrap(const sandbox& box, const std::string& root, bool own_mounts = false) {
  platformprocess::spawn_options o;
  o.clean = platformprocess::clean_state::always;
  o.no_input = true;
  o.output_fd = ::open((box.scratch() + "/chroot-bootstrap.out").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  std::vector<std::string> command = {root, box.install_folder() + "/quorlix-redir-bs", "--foreground"};
  if (!own_mounts) return reaped_child(platformprocess::spawn("/usr/sbin/chroot", command, o));
  command.insert(command.begin(), {"--mount", "--propagation", "private", "--", "/usr/sbin/chroot"});
  return reaped_child(platformprocess::spawn("/usr/bin/unshare", command, o));
}

// The bootstrap's new file put in place of the old one, as dpkg does
// (written beside it and renamed over it): what runs from the old one
// runs a deleted file.
void replace_bootstrap_file(const sandbox& box) {
  const std::string program = box.install_folder() + "/quorlix-redir-bs";
  EXPECT_TRUE(run("/bin/cp", {"-p", program, program + ".dpkg-new"}).success());
  ASSERT_EQ(::rename((program + ".dpkg-new").c_str(), program.c_str()), 0) << std::strerror(errno);
}

// Installing, upgrading and removing in a chroot on a machine that runs
// the product (its bootstrap started by hand, with a rule chain of ours in
// its firewall): the chroot's upgrade stops only the bootstrap started from
// the chroot and starts none, reaches no systemd (though the chroot's /run
// says one runs), and its removal leaves the machine's rules, and the
// machine's /run/quorlix where the chroot shares the machine's /run; the
// machine's own upgrade, the other way round, never stops the chroot's
// bootstrap.
TEST(LifeCycle, InAChrootThePackageStartsNothingAndStopsOnlyWhatRunsFromItsRoot) {
  in_sandbox([](sandbox& box) {
    box.install();
    ::unlink("/usr/sbin/policy-rc.d");
    const std::string root = box.scratch() + "/chroot";
    ASSERT_EQ(make_chroot(root), "");
    // A systemctl that records the package's own calls that would reach a
    // running systemd, first on the chroot's PATH. The offline ones (with
    // --root) only change files, and deb-systemd-helper's reload is
    // Debian's own, which the real systemctl refuses in a chroot: those go
    // to the real one.
    const std::string doubles = box.scratch() + "/systemd";
    make_folders(doubles);
    write_file(doubles + "/systemctl",
               "#!/bin/sh\nfor word; do case \"$word\" in --root=*) exec /usr/bin/systemctl \"$@\";; esac; done\n"
               "case \"$(tr '\\0' ' ' </proc/$PPID/cmdline)\" in *deb-systemd-helper*) exec /usr/bin/systemctl \"$@\";; esac\n"
               "echo \"$*\" >>" + doubles + "/calls\n",
               0755);
    make_folders(root + "/run/systemd/system");
    const bool netfilter = has_netfilter();
    if (netfilter) {
      EXPECT_TRUE(run("/usr/sbin/iptables", {"-t", "security", "-N", "quorlix-users-o"}).success());
    }

    reaped_child machine = start_bootstrap(box);
    ASSERT_TRUE(wait_until([&] { return only_process_of("quorlix-redir-bs") == machine.pid(); }, 30s))
        << read_file(box.scratch() + "/bootstrap.out");

    const auto fresh = chroot_script(box, root, "postinst", {"configure"}, doubles + ":");
    EXPECT_TRUE(fresh.success()) << fresh.describe() << "\n" << fresh.output;
    EXPECT_NE(fresh.output.find("Nothing is started in a chroot"), std::string::npos) << fresh.output;

    // The chroot's upgrade stops the chroot's bootstrap of the old version,
    // whether it shares the chroot's mounts or has its own.
    for (const bool own_mounts : {false, true}) {
      SCOPED_TRACE(own_mounts ? "a bootstrap with mounts of its own" : "a bootstrap sharing the chroot's mounts");
      reaped_child inside = start_chroot_bootstrap(box, root, own_mounts);
      ASSERT_TRUE(wait_until([&] { return platformprocess::find_by_name("quorlix-redir-bs").size() == 2; }, 30s))
          << read_file(box.scratch() + "/chroot-bootstrap.out");
      replace_bootstrap_file(box);
      const auto upgrade = chroot_script(box, root, "postinst", {"configure", "100"}, doubles + ":");
      EXPECT_TRUE(upgrade.success()) << upgrade.describe() << "\n" << upgrade.output;
      EXPECT_NE(upgrade.output.find("was stopped for the upgrade and is not started again in a chroot"),
                std::string::npos)
          << upgrade.output;
      const auto ended = inside.wait(30s);
      EXPECT_TRUE(ended.success()) << "the chroot's bootstrap: " << ended.describe();
      EXPECT_EQ(only_process_of("quorlix-redir-bs"), machine.pid()) << "the machine's bootstrap was touched";
    }

    const auto removal = chroot_script(box, root, "prerm", {"remove"}, doubles + ":");
    EXPECT_TRUE(removal.success()) << removal.describe() << "\n" << removal.output;
    EXPECT_NE(removal.output.find("the firewall rules are the machine's redirectors': none is removed"),
              std::string::npos)
        << removal.output;
    EXPECT_EQ(only_process_of("quorlix-redir-bs"), machine.pid());
    if (netfilter) {
      EXPECT_TRUE(run("/usr/sbin/iptables", {"-t", "security", "-L", "quorlix-users-o", "-n"}).success())
          << "the machine's chain went";
    }
    EXPECT_EQ(read_file(doubles + "/calls"), "") << "systemctl was called from the chroot";

    // The machine's own upgrade replaces its bootstrap and leaves the
    // chroot's running.
    reaped_child again = start_chroot_bootstrap(box, root);
    ASSERT_TRUE(wait_until([&] { return platformprocess::find_by_name("quorlix-redir-bs").size() == 2; }, 30s));
    const auto machine_upgrade = package_script("postinst", {"configure", "100"});
    EXPECT_TRUE(machine_upgrade.success()) << machine_upgrade.describe() << "\n" << machine_upgrade.output;
    EXPECT_TRUE(machine.wait(30s).success()) << "the machine's old bootstrap did not end";
    EXPECT_TRUE(wait_until([&] { return platformprocess::find_by_name("quorlix-redir-bs").size() == 2; }, 30s))
        << "the machine's new bootstrap and the chroot's should run";
    const auto running = platformprocess::find_by_name("quorlix-redir-bs");
    EXPECT_TRUE(std::any_of(running.begin(), running.end(), [&](const auto& p) { return p.pid == again.pid(); }))
        << "the machine's upgrade stopped the chroot's bootstrap";
    ::kill(again.pid(), SIGTERM);
    EXPECT_TRUE(again.wait(30s).success());

    // A chroot that shares the machine's /run (where systemd runs): its
    // removal and purge leave the machine's bootstrap its /run/quorlix and
    // reach no systemd. (This chroot's /usr is the machine's: last step.)
    make_folders("/run/systemd/system");
    ASSERT_EQ(::mount("/run", (root + "/run").c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
    for (const char* step : {"remove", "purge"}) {
      const auto removed = chroot_script(box, root, "postrm", {step}, doubles + ":");
      EXPECT_TRUE(removed.success()) << step << ": " << removed.describe() << "\n" << removed.output;
    }
    EXPECT_TRUE(exists("/run/quorlix/quorlix-redir-bs.lock")) << "the chroot's removal took the machine's /run/quorlix";
    EXPECT_EQ(read_file(doubles + "/calls"), "") << "systemctl was called from the chroot";
  });
}

// The removal where the firewall cannot be read for lack of rights (no
// CAP_NET_ADMIN; a user namespace of its own, whose root has no rights over
// the machine's network): no rule of ours can be there, and the prerm says
// so and ends at once, without trying to remove any.
TEST(LifeCycle, APrermWithoutRightsToTheFirewallSaysSoAndGoesOnAtOnce) {
  in_sandbox([](sandbox& box) {
    box.install();
    const std::string redir = box.install_folder() + "/quorlix-redir";
    const std::string tries = box.scratch() + "/tries";
    write_file(redir, "#!/bin/sh\necho try >> " + tries + "\nexit 1\n", 0755);
    const std::string prerm = std::string(LC_BUILD_DIR) + "/packaging/debian/prerm";
    // What the prerm runs under, to which it is handed as the program.
    const struct {
      const char* what;
      std::vector<std::string> under;
    } cases[] = {
        {"without CAP_NET_ADMIN", {"/usr/bin/setpriv", "--bounding-set", "-net_admin,-net_raw", "--inh-caps", "-all"}},
        {"in a user namespace", {"/usr/bin/unshare", "--user", "--map-root-user"}},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      const std::vector<std::string> under(c.under.begin() + 1, c.under.end());
      // The kernel refuses a user namespace to a caller in a chroot, and
      // where the machine allows none: that case cannot be made there.
      std::vector<std::string> probe = under;
      probe.push_back("/bin/true");
      const auto made = run(c.under.front(), probe, 60s);
      if (!made.success()) {
        skipped_step() = std::string("the case ") + c.what + " cannot be made here: " +
                         made.output.substr(0, made.output.find('\n')) + " (" + made.describe() + ")";
        continue;
      }
      std::vector<std::string> command = under;
      command.insert(command.end(), {"/bin/sh", prerm, "remove"});
      const auto status = run(c.under.front(), command, 60s);
      EXPECT_TRUE(status.success()) << status.describe() << "\n" << status.output;
      EXPECT_NE(status.output.find("the firewall cannot be read here for lack of rights"), std::string::npos)
          << status.output;
      EXPECT_FALSE(exists(tries)) << "the prerm tried to remove rules";
    }
  });
}

// What each front end prints when the firewall cannot be read for lack of
// rights, as a stand-in iptables-save gives it: iptables-nft and
// iptables-legacy without CAP_NET_ADMIN, legacy ones as a user, older ones
// whose kernel answered EPERM ("Operation not permitted"). Each is taken as
// no rights, said with its first line, and no removal is tried; a failure
// for another reason is no lack of rights, and the removal goes on.
TEST(LifeCycle, APrermTakesEachFrontEndsWordsForNoRightsAsNoRights) {
  in_sandbox([](sandbox& box) {
    box.install();
    const std::string tries = box.scratch() + "/tries";
    write_file(box.install_folder() + "/quorlix-redir", "#!/bin/sh\necho \"$@\" >> " + tries + "\nexit 0\n", 0755);
    const std::string stand_ins = box.scratch() + "/stand-ins";
    make_folders(stand_ins);
    // IPv6's reading succeeds: the IPv4 one alone decides.
    write_file(stand_ins + "/ip6tables-save", "#!/bin/sh\nexit 0\n", 0755);
    const std::string prerm = std::string(LC_BUILD_DIR) + "/packaging/debian/prerm";
    // Each on standard error, with exit status 4.
    const std::vector<netns_sandbox::front_end_words> cases = netns_sandbox::no_rights_words();
    for (const auto& c : cases) {
      SCOPED_TRACE(c.said);
      ::unlink(tries.c_str());
      write_file(stand_ins + "/iptables-save", "#!/bin/sh\ncat >&2 <<'SAID'\n" + c.said + "\nSAID\nexit 4\n", 0755);
      const auto status = run("/usr/bin/env", {"PATH=" + stand_ins + ":/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C",
                                               "/bin/sh", prerm, "remove"},
                              120s);
      EXPECT_TRUE(status.success()) << status.describe() << "\n" << status.output;
      const std::string first_line = c.said.substr(0, c.said.find('\n'));
      if (c.no_rights) {
        EXPECT_NE(status.output.find("the firewall cannot be read here for lack of rights (" + first_line + ")"),
                  std::string::npos)
            << status.output;
        EXPECT_FALSE(exists(tries)) << "the prerm tried to remove rules";
      } else {
        EXPECT_EQ(status.output.find("lack of rights"), std::string::npos) << status.output;
        EXPECT_EQ(read_file(tries), "--remove-all-rules\n") << status.output;
      }
    }
  });
}

}  // namespace
