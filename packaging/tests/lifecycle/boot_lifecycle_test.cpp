// The service across a reboot, a removal and an installation again, in a
// container booted by its own systemd (booted_container.h), with two users
// whose mail fetchers (a loop connecting to the mail server, behind the
// container's own network) run from early in the boot: after the reboot,
// and from the moment the reinstalled service has started, none of their
// connections reaches the server; the administrator's disable outlasts a
// reinstallation; and the bootstrap's lines stay in the journal while the
// redirectors divert connection after connection, their records logged
// only when the administrator asks for them.
//
// Needs root and systemd-nspawn (systemd-container); skips with the reason
// where a container cannot boot.
#include "booted_container.h"
#include "container_site.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

using namespace lifecycle;
using namespace std::chrono_literals;

namespace {

// A unit's property as systemd shows it.
std::string unit_property(const booted_container& box, const std::string& unit, const std::string& property) {
  const std::string out = box.run({"/usr/bin/systemctl", "show", "-p", property, "--value", unit}).output;
  return out.substr(0, out.find('\n'));
}

// The user's mail fetcher: from the local file systems on, after
// network-pre.target (which the firewall's services come before) and
// before the service, a loop that fetches the greeting of the mail server
// as often as it can.
std::string fetcher_unit(const site_user& u) {
  return "[Unit]\n"
         "Description=mail fetcher of " + u.name + "\n"
         "DefaultDependencies=no\n"
         "After=local-fs.target network-pre.target\n"
         "Before=quorlix.service\n"
         "Conflicts=shutdown.target\n"
         "Before=shutdown.target\n"
         "[Service]\n"
         "User=" + u.name + "\n"
         "ExecStart=/bin/bash -c 'while :; do (exec 3<>/dev/tcp/" + kServer4 +
         "/25 && read -t 5 -r line <&3) 2>/dev/null; sleep 0.02; done'\n"
         "[Install]\n"
         "WantedBy=sysinit.target\n";
}

// How many connections the users' engines were asked to take so far.
std::size_t engine_requests(const std::vector<site_user>& users) {
  std::size_t n = 0;
  for (const site_user& u : users) n += u.hijack->requests().size();
  return n;
}

// The unit's journal since the boot.
std::string journal(const booted_container& box) {
  return box.run({"/usr/bin/journalctl", "--no-pager", "-b", "-u", "quorlix.service"}).output;
}

TEST(ServiceAtBoot, ServedUsersAreRefusedBeforeTheNetworkAndAReinstallationStartsTheServiceWhereItIsEnabled) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to boot a container";
  const std::string folder = std::string(LC_BUILD_DIR) + "/packaging/container-packages";
  make_folders(folder);
  booted_container box;
  const std::string why = box.boot("qxlc-boot", {folder});
  if (!why.empty()) GTEST_SKIP() << "no container boots here: " << why;
  const product_packages packages = make_packages();
  ASSERT_EQ(packages.problem, "");

  std::vector<site_user> users(2);
  users[0] = {"qxann", 64311, false, 20011, nullptr, nullptr};
  users[1] = {"qxbob", 64312, false, 20012, nullptr, nullptr};
  for (site_user& u : users) ASSERT_NO_FATAL_FAILURE(add_site_user(box, u));
  const mail_server server = start_container_mail_server(box);
  ASSERT_TRUE(server.v4 && server.v6);
  if (LC_SANITIZED) {
    // The checked build's leak check stops the world with ptrace, which
    // the units' system-call filters refuse.
    for (const char* unit : {"quorlix.service", "quorlix-refusals.service"}) {
      const std::string drop_ins = box.path(std::string("/etc/systemd/system/") + unit + ".d");
      make_folders(drop_ins);
      write_file(drop_ins + "/sanitizer.conf", "[Service]\nSystemCallFilter=ptrace\n");
    }
  }
  const auto installed = in_box(box, {"/usr/bin/dpkg", "-i", packages.first});
  ASSERT_TRUE(diverts(box, users)) << box.log() << installed.output;
  // Kept for the next boot: both users, root's alone.
  const std::string served = box.path("/var/lib/quorlix/served-users");
  EXPECT_TRUE(wait_until(
      [&] {
        const std::string kept = read_file(served);
        return kept.find("64311 25,") == 0 && kept.find("\n64312 25,") != std::string::npos;
      },
      30s))
      << read_file(served);
  struct stat st {};
  ASSERT_EQ(::stat(served.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, 0u);

  for (const site_user& u : users)
    write_file(box.path("/etc/systemd/system/qx-fetch-" + u.name + ".service"), fetcher_unit(u));
  in_box(box, {"/usr/bin/systemctl", "daemon-reload"});
  for (const site_user& u : users)
    in_box(box, {"/usr/bin/systemctl", "enable", "--now", "qx-fetch-" + u.name + ".service"});

  {
    SCOPED_TRACE("the journal");
    // A limit an administrator may set: the first lines of a flood are
    // kept, the rest of the minute is suppressed.
    make_folders(box.path("/etc/systemd/journald.conf.d"));
    write_file(box.path("/etc/systemd/journald.conf.d/limit.conf"),
               "[Journal]\nRateLimitIntervalSec=60s\nRateLimitBurst=100\n");
    in_box(box, {"/usr/bin/systemctl", "restart", "systemd-journald.service"});
    // Many connections diverted meanwhile (the fetchers'), then a line of
    // the bootstrap's: a changed configuration reloaded.
    const std::size_t asked = engine_requests(users);
    ASSERT_TRUE(wait_until([&] { return engine_requests(users) > asked + 200; }, 120s));
    const std::string config = box.path("/home/qxann/.quorlix/quorlix.conf");
    std::string text = read_file(config);
    const auto at = text.find("LSP_PORTS=");
    ASSERT_NE(at, std::string::npos);
    text.insert(text.find('\n', at), ",10025");
    write_file(config, text, 0600);
    ASSERT_EQ(::chown(config.c_str(), users[0].uid, users[0].uid), 0);
    in_box(box, {"/usr/bin/systemctl", "reload", "quorlix.service"});
    EXPECT_TRUE(wait_until(
        [&] { return journal(box).find("configuration of qxann changed: quorlix-redir reloads it") != std::string::npos; },
        60s))
        << journal(box);
    // At a priority kept wherever the redirectors' info lines are not.
    const std::string notices =
        box.run({"/usr/bin/journalctl", "--no-pager", "-b", "-u", "quorlix.service", "-p", "notice"}).output;
    EXPECT_NE(notices.find("configuration of qxann changed: quorlix-redir reloads it"), std::string::npos) << notices;
    EXPECT_EQ(journal(box).find("** New connection"), std::string::npos) << "connection records nobody asked for";
    // Asked for, as the unit's comment says: the records are there.
    make_folders(box.path("/etc/systemd/system/quorlix.service.d"));
    write_file(box.path("/etc/systemd/system/quorlix.service.d/records.conf"),
               "[Service]\nEnvironment=QUORLIX_CONNECTION_RECORDS=yes\n");
    in_box(box, {"/usr/bin/systemctl", "daemon-reload"});
    in_box(box, {"/usr/bin/systemctl", "restart", "quorlix.service"});
    EXPECT_TRUE(wait_until([&] { return journal(box).find("** New connection") != std::string::npos; }, 90s))
        << journal(box);
    ::unlink(box.path("/etc/systemd/system/quorlix.service.d/records.conf").c_str());
    in_box(box, {"/usr/bin/systemctl", "daemon-reload"});
    // The records' flood would keep the lines looked for below out of the
    // rest of the minute.
    ::unlink(box.path("/etc/systemd/journald.conf.d/limit.conf").c_str());
    in_box(box, {"/usr/bin/systemctl", "restart", "systemd-journald.service"});
  }

  {
    SCOPED_TRACE("a removal, then the package again");
    in_box(box, {"/usr/bin/dpkg", "--remove", "quorlix-desktop"});
    EXPECT_EQ(unit_property(box, "quorlix.service", "LoadState"), "not-found");
    // Installed again while the fetchers run: from the moment the service
    // counts as started, none of their connections reaches the server.
    auto reinstalled =
        std::async(std::launch::async, [&] { return box.run({"/usr/bin/dpkg", "-i", packages.first}); });
    int direct = -1;
    while (direct < 0 && reinstalled.wait_for(0s) != std::future_status::ready)
      if (unit_property(box, "quorlix.service", "ActiveState") == "active") direct = server.accepted();
    const auto status = reinstalled.get();
    ASSERT_TRUE(status.success()) << status.describe() << "\n" << status.output;
    if (direct < 0 && unit_property(box, "quorlix.service", "ActiveState") == "active") direct = server.accepted();
    ASSERT_GE(direct, 0) << "the reinstalled package did not start the service\n" << box.log();
    EXPECT_EQ(enabled(box), "enabled");
    ASSERT_TRUE(diverts(box, users)) << box.log();
    const std::size_t asked = engine_requests(users);
    EXPECT_TRUE(wait_until([&] { return engine_requests(users) > asked + 40; }, 120s));
    EXPECT_EQ(server.accepted(), direct) << "a fetcher's connection reached the server after the service started";
  }

  {
    SCOPED_TRACE("the administrator's disable, a removal, then the package again");
    in_box(box, {"/usr/bin/systemctl", "disable", "--now", "quorlix.service"});
    in_box(box, {"/usr/bin/dpkg", "--remove", "quorlix-desktop"});
    in_box(box, {"/usr/bin/dpkg", "-i", packages.first});
    EXPECT_EQ(enabled(box), "disabled");
    EXPECT_EQ(unit_property(box, "quorlix.service", "ActiveState"), "inactive");
    EXPECT_TRUE(container_processes(box, "quorlix-redir-bs").empty());
    // Nothing of ours left to hold the users' mail: it reaches the server.
    for (const site_user& u : users) EXPECT_EQ(mail_greeting(box, u, kServer4).substr(0, 15), "220 real server");
  }
  {
    SCOPED_TRACE("enabled and started again");
    in_box(box, {"/usr/bin/systemctl", "enable", "--now", "quorlix.service"});
    ASSERT_TRUE(diverts(box, users)) << box.log();
  }
  {
    SCOPED_TRACE("a port list that cannot be diverted, then a reboot");
    // qxbob's ports become 25 and one of his own, then "0": his
    // configuration is refused, and he stays refused on the ports last
    // read, beside qxann on a port of his own.
    const std::string config = box.path("/home/qxbob/.quorlix/quorlix.conf");
    const auto set_ports = [&](const std::string& ports, const std::string& said) {
      std::string text = read_file(config);
      const auto at = text.find("LSP_PORTS=");
      ASSERT_NE(at, std::string::npos);
      text.replace(at, text.find('\n', at) - at, "LSP_PORTS=" + ports);
      write_file(config, text, 0600);
      ASSERT_EQ(::chown(config.c_str(), users[1].uid, users[1].uid), 0);
      in_box(box, {"/usr/bin/systemctl", "reload", "quorlix.service"});
      EXPECT_TRUE(wait_until([&] { return journal(box).find(said) != std::string::npos; }, 60s)) << journal(box);
    };
    set_ports("25,10026", "configuration of qxbob changed: quorlix-redir reloads it");
    EXPECT_TRUE(wait_until([&] { return read_file(served).find("\n64312 25,10026\n") != std::string::npos; }, 60s))
        << read_file(served);
    set_ports("0", "the configuration of qxbob cannot be used by its redirector");

    const int direct = server.accepted();
    const site_user& ann = users[0];
    const std::size_t asked = ann.hijack->requests().size();
    // It boots to basic.target: the service is started as multi-user.target
    // starts it where it is enabled.
    ASSERT_EQ(box.reboot({"quorlix.service"}), "");
    ASSERT_TRUE(wait_until([&] { return reaches_engine(mail_greeting(box, ann, kServer4), ann); }, 120s)) << box.log();
    EXPECT_NE(mail_greeting(box, users[1], kServer4).substr(0, 15), "220 real server") << "qxbob's mail unrefused";
    // The fetchers run, qxann's diverted, and have from before the service
    // started.
    EXPECT_TRUE(wait_until([&] { return ann.hijack->requests().size() > asked + 40; }, 120s)) << box.log();
    EXPECT_EQ(server.accepted(), direct) << "a fetcher's connection reached the server\n" << box.log();
    const long service_start =
        std::atol(unit_property(box, "quorlix.service", "ExecMainStartTimestampMonotonic").c_str());
    for (const site_user& u : users) {
      const long fetcher_start = std::atol(
          unit_property(box, "qx-fetch-" + u.name + ".service", "ExecMainStartTimestampMonotonic").c_str());
      EXPECT_GT(fetcher_start, 0) << u.name << "'s fetcher did not run";
      EXPECT_LT(fetcher_start, service_start) << u.name << "'s fetcher started only after the service";
      EXPECT_EQ(unit_property(box, "qx-fetch-" + u.name + ".service", "ActiveState"), "active") << u.name;
    }
    // What ran at boot shows: an administrator tells a refusal that ran
    // from one that did not.
    EXPECT_EQ(unit_property(box, "quorlix-refusals.service", "ActiveState"), "active");
    EXPECT_EQ(unit_property(box, "quorlix-refusals.service", "SubState"), "exited");
    const std::string refusals =
        box.run({"/usr/bin/journalctl", "--no-pager", "-b", "-u", "quorlix-refusals.service"}).output;
    for (const char* line : {",10025 are refused until its redirector runs",
                             "the new mail connections of uid 64312 to ports 25,10026 are refused until its "
                             "redirector runs"})
      EXPECT_NE(refusals.find(line), std::string::npos) << refusals;
    EXPECT_EQ(refusals.find("cannot be refused"), std::string::npos) << refusals;
  }

  const std::string all = box.run({"/usr/bin/journalctl", "--no-pager", "-u", "quorlix.service"}).output;
  for (const char* report : {"runtime error:", "Sanitizer"})
    EXPECT_EQ(all.find(report), std::string::npos) << "a fault report of the service's programs:\n" << all;
}

}  // namespace
