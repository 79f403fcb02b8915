// What the booted-container test sets up around the service: the
// product's package and two upgrades of it, the machine's users with their
// engines, a mail server in a network of its own behind the container's,
// and the service as systemd reports it.
#ifndef PACKAGING_LIFECYCLE_CONTAINER_SITE_H
#define PACKAGING_LIFECYCLE_CONTAINER_SITE_H

#include <engine_double/hijack_double.h>
#include <netns_sandbox/netns_sandbox.h>
#include <platformprocess/process.h>
#include <quorlix/build_config.h>

#include "booted_container.h"
#include "lifecycle_files.h"
#include "lifecycle_redirector.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace lifecycle {

using namespace std::chrono_literals;

// The product's package, and the same files under two higher versions.
struct product_packages {
  std::string folder;    // bound read-only into the container
  std::string first;     // as this build makes it (cpack), its documents under /usr
  std::string upgrades[2];
  std::string problem;   // why they could not be made
};

// Makes a package with the files of `deb` whose version is `version`, its
// documents (share/doc, share/man) moved from the build's prefix `prefix` to
// /usr, where the product's package has them (scripts/package.sh installs
// with the prefix /usr): a package has no place in /usr/local, where dpkg
// would take the machine's own empty folders for the package's and remove
// them with it. The installation folder stays where the build put it.
constexpr char kRepackage[] = R"(set -e
deb=$1 version=$2 out=$3 work=$4 prefix=${5#/}
rm -rf "$work"
mkdir -p "$work/control" "$work/data"
cd "$work"
ar x "$deb"
tar -xf control.tar.* -C control
tar -xpf data.tar.* -C data
rm control.tar.* data.tar.*
sed -i "s/^Version: .*/Version: $version/" control/control
if [ "$prefix" != usr ] && [ -d "data/$prefix/share" ]; then
  mkdir -p data/usr/share
  for documents in doc man; do
    if [ -d "data/$prefix/share/$documents" ]; then mv "data/$prefix/share/$documents" data/usr/share/; fi
  done
  rmdir "data/$prefix/share" 2>/dev/null || true
  sed -i "s|  $prefix/share/|  usr/share/|" control/md5sums
fi
tar -czf control.tar.gz --owner=0 --group=0 -C control .
(cd data && tar -czf ../data.tar.gz --owner=0 --group=0 ./*)
rm -f "$out"
ar rc "$out" debian-binary control.tar.gz data.tar.gz
rm -rf "$work")";

// The newest change of the files the package is made of (programs,
// scripts, units, documents, packaging settings), and of this test program,
// which makes the package over.
inline long newest_input() {
  long newest = 0;
  std::istringstream inputs(std::string(LC_PACKAGE_INPUTS) + "|/proc/self/exe");
  for (std::string path; std::getline(inputs, path, '|');) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) newest = std::max<long>(newest, st.st_mtime);
  }
  return newest;
}

// The packages, made from this build by cpack (as scripts/package.sh
// makes them from its own) once for all the tests that need them, under a
// lock, and again when one of their inputs changed. The install step is
// the one the other life-cycle tests run: cpack's own would build every
// target of the build first.
inline product_packages make_packages() {
  product_packages p;
  p.folder = std::string(LC_BUILD_DIR) + "/packaging/container-packages";
  make_folders(p.folder);
  const platformprocess::unique_fd lock(::open((p.folder + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!lock || ::flock(lock.get(), LOCK_EX) != 0) {
    p.problem = "cannot lock " + p.folder + ".lock";
    return p;
  }
  const std::string version = std::to_string(quorlix::build::version);
  p.first = p.folder + "/quorlix-desktop_" + version + "_amd64.deb";
  for (int i = 0; i < 2; ++i) p.upgrades[i] = p.folder + "/upgrade-" + std::to_string(i + 1) + ".deb";
  struct stat st {};
  if (::stat(p.upgrades[1].c_str(), &st) == 0 && st.st_mtime > newest_input()) return p;
  for (const std::string& made : {p.first, p.upgrades[0], p.upgrades[1]}) ::unlink(made.c_str());
  const auto packed = run(LC_CPACK, {"-G", "DEB", "--config", std::string(LC_BUILD_DIR) + "/CPackConfig.cmake", "-B",
                                     p.folder, "-D", "CPACK_INSTALL_CMAKE_PROJECTS=", "-D",
                                     std::string("CPACK_INSTALL_COMMANDS=") + LC_CMAKE + " --install " + LC_BUILD_DIR},
                          900s);
  if (!packed.success() || !exists(p.first)) {
    p.problem = "cpack: " + packed.describe() + "\n" + packed.output;
    return p;
  }
  const std::string made_by_cpack = p.folder + "/cpack.deb";
  if (::rename(p.first.c_str(), made_by_cpack.c_str()) != 0) {
    p.problem = "cannot rename " + p.first;
    return p;
  }
  const std::pair<std::string, std::string> made_as[] = {
      {version, p.first}, {version + "+1", p.upgrades[0]}, {version + "+2", p.upgrades[1]}};
  for (const auto& [as_version, out] : made_as) {
    const auto made =
        run("/bin/sh", {"-c", kRepackage, "sh", made_by_cpack, as_version, out, p.folder + "/work", LC_INSTALL_PREFIX});
    if (!made.success()) p.problem += "making " + out + ": " + made.describe() + "\n" + made.output;
  }
  ::unlink(made_by_cpack.c_str());
  return p;
}

// A user of the machine and the engine that runs for them: its hijack port
// and its mail port, the user's own sockets in the container's network.
struct site_user {
  std::string name;
  uid_t uid;
  bool administrator;
  std::uint16_t engine_port;
  std::unique_ptr<engine_double::HijackDouble> hijack;
  std::unique_ptr<netns_sandbox::greeter> mail;
};

// The mail server's addresses, behind a veth from the container's own
// network (10.214.1.1, fd42::1).
constexpr char kServer4[] = "10.214.1.2";
constexpr char kServer6[] = "fd42::2";

// An IPv6 socket listening on address:port, or -1.
inline int listen_tcp6(const std::string& address, std::uint16_t port) {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(port);
  if (::inet_pton(AF_INET6, address.c_str(), &a.sin6_addr) != 1 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The mail server at kServer4 and kServer6, port 25 ("220 real server"),
// in the network namespace "qxsrv" of the container.
struct mail_server {
  std::unique_ptr<netns_sandbox::greeter> v4, v6;
  int accepted() const { return (v4 ? v4->accepted() : 0) + (v6 ? v6->accepted() : 0); }
};

inline mail_server start_container_mail_server(const booted_container& box) {
  const auto made =
      box.run({"/bin/sh", "-c",
               "ip netns add qxsrv && " +
                   netns_sandbox::veth_pair_commands({"", "qxa", {"10.214.1.1/24", "fd42::1/64"}},
                                                     {"qxsrv", "qxb", {"10.214.1.2/24", "fd42::2/64"}})});
  EXPECT_TRUE(made.success()) << "the server's network: " << made.describe() << "\n" << made.output;
  mail_server server;
  netns_sandbox::in_namespace(box.path("/run/netns/qxsrv"), 0, [&] {
    server.v4 = std::make_unique<netns_sandbox::greeter>(netns_sandbox::listen_tcp(0x0ad60102, 25), "220 real server");
    server.v6 = std::make_unique<netns_sandbox::greeter>(listen_tcp6(kServer6, 25), "220 real server");
  });
  EXPECT_TRUE(server.v4 && server.v6) << "the mail server cannot listen";
  return server;
}

// Adds the user to the container (in the administrators' group when
// `administrator`), starts their engine in the container's network and
// writes their configuration as their engine makes it at its first start:
// the template with the engine's port and its redirector key.
inline void add_site_user(const booted_container& box, site_user& u) {
  std::vector<std::string> add = {"/usr/sbin/useradd", "--uid", std::to_string(u.uid), "--user-group", "--create-home"};
  if (u.administrator) add.insert(add.end(), {"--groups", quorlix::build::admin_group});
  add.push_back(u.name);
  const auto added = box.run(add);
  ASSERT_TRUE(added.success()) << added.describe() << "\n" << added.output;

  const std::string key = "container-key-of-" + u.name;  // at most 32 characters
  netns_sandbox::in_namespace(box.network(), u.uid, [&] {
    u.hijack = std::make_unique<engine_double::HijackDouble>(key, u.engine_port);
    u.mail = std::make_unique<netns_sandbox::greeter>(netns_sandbox::listen_tcp(0x7f000001, 0),
                                                      "220 engine of " + u.name);
  });
  ASSERT_TRUE(u.hijack && u.mail);
  u.hijack->setDefaultReply(std::to_string(u.mail->port()));

  const std::string folder = box.path("/home/" + u.name + "/.quorlix");
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0) << folder << ": " << std::strerror(errno);
  std::string text = read_file(std::string(LC_TEMPLATES) + "/quorlix.conf");
  const auto at = text.find("TR_ADDRESS_TO_LISTEN=");
  ASSERT_NE(at, std::string::npos);
  text.replace(at, text.find('\n', at) - at, "TR_ADDRESS_TO_LISTEN=127.0.0.1:" + std::to_string(u.engine_port));
  write_file(folder + "/quorlix.conf", "TR_REDIRECTOR_KEY=" + key + "\n" + text, 0600);
  for (const std::string& path : {folder, folder + "/quorlix.conf"})
    ASSERT_EQ(::chown(path.c_str(), u.uid, u.uid), 0) << path << ": " << std::strerror(errno);
}

// What a user's client reads first from the mail server, over IPv4 or
// IPv6, waiting up to `wait`.
inline std::string mail_greeting(const booted_container& box, const site_user& u, const char* server,
                                 std::chrono::seconds wait = 5s) {
  return greeting({u.uid, server, 25, box.network(), wait});
}

inline bool reaches_engine(const std::string& greeting, const site_user& u) {
  return greeting.rfind("220 engine of " + u.name, 0) == 0;
}

// Each user's mail reaches that user's engine (within two minutes).
inline bool diverts(const booted_container& box, const std::vector<site_user>& users) {
  return wait_until(
      [&] {
        for (const site_user& u : users)
          if (!reaches_engine(mail_greeting(box, u, kServer4), u)) return false;
        return true;
      },
      120s);
}

// The service's properties as systemd shows them.
inline std::map<std::string, std::string> service(const booted_container& box) {
  std::map<std::string, std::string> out;
  std::istringstream lines(box.run({"/usr/bin/systemctl", "show", "quorlix.service"}).output);
  for (std::string line; std::getline(lines, line);) {
    const auto equals = line.find('=');
    if (equals != std::string::npos) out[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return out;
}

// This machine's process ids of the container's processes that run
// `program` (its base name), with `word` among their arguments when given.
inline std::vector<pid_t> container_processes(const booted_container& box, const std::string& program,
                                              const std::string& word = "") {
  std::vector<pid_t> out;
  const std::string ns = box.processes();
  for (const auto& p : platformprocess::find_by_name(program)) {
    if (namespace_of(p.pid, "pid") != ns) continue;
    std::string arguments = read_file("/proc/" + std::to_string(p.pid) + "/cmdline");
    std::replace(arguments.begin(), arguments.end(), '\0', ' ');
    if (word.empty() || arguments.find(" " + word + " ") != std::string::npos) out.push_back(p.pid);
  }
  return out;
}

// The redirector of user `uid` (its process id here), 0 when none runs.
inline pid_t redirector_of(const booted_container& box, uid_t uid) {
  const auto found = container_processes(box, "quorlix-redir", std::to_string(uid));
  return found.size() == 1 ? found[0] : 0;
}

// The lines of both iptables front ends' listings and of nft's that name
// the product (any user's rules, chains and jumps).
inline std::string rules_of_ours(const booted_container& box) {
  const auto listed = box.run(
      {"/bin/sh", "-c",
       "for save in iptables-nft-save ip6tables-nft-save iptables-legacy-save ip6tables-legacy-save; do "
       "$save 2>&1 | sed \"s|^|$save: |\"; done; nft list ruleset 2>&1"});
  std::string out;
  std::istringstream lines(listed.output);
  for (std::string line; std::getline(lines, line);)
    if (line.find("quorlix") != std::string::npos) out += line + "\n";
  return out;
}

}  // namespace lifecycle

#endif
