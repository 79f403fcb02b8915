// What 500 users' rules cost, as root, in network namespaces side by side:
// a client namespace whose firewall holds 500 users' rule sets (opening,
// connection, mark and engine rules, made by the firewall layer), one that
// holds one user's and one that holds none, each with a server namespace
// of its own behind a veth pair. Root's traffic, which is none of ours,
// with 500 users' rules against none and against one user's (the second
// leaves out what any rule of ours costs, whatever the number of users:
// the kernel tracks connections once a rule asks about them):
//  - a bulk upload of 64 MiB to a port nobody diverts, its delivery
//    included; goal: within 1.05x;
//  - a connection's set-up (connect, then reset); goal: within 1.05x;
//  - root's connection set-up to a diverted port, which the guard lets on
//    to the users' rules, 500 users against one; goal: within 1.1x.
// And a redirector's own firewall steps for one more user, with 500 users'
// rules against that user's alone: its start as the bootstrap starts it
// (one queue given: its own rules read, the set made, read back) and its
// check; goal: within 1.1x. A start by hand, with the ten queues to choose
// from, reads every user's rules first: shown without a goal.
#include <platformfirewall/firewall.h>

#include <bench_runner.h>

#include <netns_sandbox/netns_sandbox.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using platformfirewall::divert_rule;

constexpr int kUsers = 500;
constexpr std::uint32_t kFirstUid = 20000;
constexpr std::uint32_t kMeasuredUid = 65534;
constexpr std::uint16_t kPort = 8025;
constexpr std::size_t kUpload = 64u << 20;

bool run_ok(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

std::vector<divert_rule> rule_set(std::uint32_t uid, std::uint16_t queue, const std::vector<std::uint16_t>& ports) {
  std::vector<divert_rule> rules{platformfirewall::connection_rule(1, uid, queue)};
  for (const divert_rule& r : platformfirewall::opening_rules(1, uid, queue, ports)) rules.push_back(r);
  rules.push_back(platformfirewall::engine_rule(1, uid, queue, 0x7f000001, static_cast<std::uint16_t>(queue - 10000)));
  return rules;
}

const std::vector<std::uint16_t> kMailPorts = {25, 110, 143, 465, 587, 993, 995};

bool discard(int fd) {
  static thread_local std::vector<char> buffer(1 << 20);
  return ::recv(fd, buffer.data(), buffer.size(), 0) > 0;
}

// One client namespace and its server: the client's namespace is entered
// by the timing thread when a step of this side begins (once for a whole
// run of calls), so both sides pay the same.
class side {
 public:
  side(const std::string& tag, int subnet) : subnet_(subnet) {
    const std::string pid = std::to_string(::getpid());
    client_ = "qrx-many-" + tag + "c-" + pid;
    server_ = "qrx-many-" + tag + "s-" + pid;
    const std::string veth = "qm" + tag + pid;
    const std::string net = "10.216." + std::to_string(subnet) + ".";
    made_ = true;
    ok_ = run_ok("ip netns add " + client_ + " && ip netns add " + server_ + " && " +
                 netns_sandbox::veth_pair_commands({client_, veth + "a", {net + "1/24"}},
                                                   {server_, veth + "b", {net + "2/24"}}));
    if (!ok_) return;
    for (const std::string& ns : {client_, server_})
      netns_sandbox::in_namespace("/run/netns/" + ns, 0, [] {
        std::ofstream("/proc/sys/net/ipv4/ip_local_port_range") << "1024 65535\n";
        std::ofstream("/proc/sys/net/ipv4/tcp_tw_reuse") << "1\n";
      });
    netns_sandbox::in_namespace("/run/netns/" + server_, 0, [&] {
      sink_ = std::make_unique<netns_sandbox::poll_server>(netns_sandbox::listen_tcp(server_address(), kPort),
                                                           [](int) {}, &discard);
      mail_sink_ = std::make_unique<netns_sandbox::poll_server>(
          netns_sandbox::listen_tcp(server_address(), kMailPorts.front()), [](int) {}, &discard);
    });
    fd_ = ::open(("/run/netns/" + client_).c_str(), O_RDONLY | O_CLOEXEC);
    ok_ = fd_ >= 0;
  }
  ~side() {
    sink_.reset();
    mail_sink_.reset();
    if (fd_ >= 0) ::close(fd_);
    if (made_) {
      run_ok("ip netns del " + client_);
      run_ok("ip netns del " + server_);
    }
  }
  side(const side&) = delete;
  side& operator=(const side&) = delete;

  bool ok() const { return ok_; }
  const std::string& client() const { return client_; }
  std::uint32_t server_address() const { return (10u << 24) | (216u << 16) | (static_cast<std::uint32_t>(subnet_) << 8) | 2; }

  // The timing thread in this side's client namespace.
  void enter() {
    static thread_local int current = -1;
    if (current == fd_) return;
    if (::setns(fd_, CLONE_NEWNET) != 0) std::abort();
    current = fd_;
  }

  platformfirewall::firewall& fw() {
    if (!fw_) fw_ = platformfirewall::make_netfilter_firewall();
    return *fw_;
  }

 private:
  int subnet_;
  std::string client_, server_;
  bool made_ = false, ok_ = false;
  int fd_ = -1;
  std::unique_ptr<netns_sandbox::poll_server> sink_, mail_sink_;
  std::unique_ptr<platformfirewall::firewall> fw_;
};

int connect_to(std::uint32_t address, std::uint16_t port) {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(address);
  a.sin_port = htons(port);
  if (::connect(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

void upload(side& s, const std::vector<char>& block) {
  s.enter();
  const int fd = connect_to(s.server_address(), kPort);
  if (fd < 0) std::abort();
  for (std::size_t sent = 0; sent < kUpload; sent += block.size())
    if (::send(fd, block.data(), block.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(block.size())) std::abort();
  ::shutdown(fd, SHUT_WR);
  char c;
  if (::recv(fd, &c, 1, 0) != 0) std::abort();
  ::close(fd);
}

// Set up, then reset: a closed connection would hold its port.
void open_close(side& s, std::uint16_t port = kPort) {
  s.enter();
  const int fd = connect_to(s.server_address(), port);
  if (fd < 0) std::abort();
  const linger reset{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::close(fd);
}

void cases() {
  if (::geteuid() != 0) {
    std::printf("many users: need root for network namespaces: not run\n");
    return;
  }
  side full("f", 1), one("o", 2), empty("e", 3);
  if (!full.ok() || !one.ok() || !empty.ok()) {
    std::printf("many users: cannot make network namespaces (ip from iproute2 is needed): not run\n");
    return;
  }
  std::vector<std::vector<divert_rule>> sets;
  for (int i = 0; i < kUsers; ++i)
    sets.push_back(rule_set(kFirstUid + static_cast<std::uint32_t>(i), static_cast<std::uint16_t>(40000 + i), kMailPorts));
  const std::string file = "/tmp/quorlix-many-users-" + std::to_string(::getpid()) + ".rules";
  std::ofstream(file) << platformfirewall::netfilter_restore_text(sets);
  const std::string one_file = file + ".one";
  std::ofstream(one_file) << platformfirewall::netfilter_restore_text({sets.front()});
  const bool loaded = run_ok("ip netns exec " + full.client() + " iptables-restore -w --noflush " + file) &&
                      run_ok("ip netns exec " + one.client() + " iptables-restore -w --noflush " + one_file);
  std::remove(file.c_str());
  std::remove(one_file.c_str());
  if (!loaded) {
    std::printf("many users: the users' rules could not be installed: not run\n");
    return;
  }
  std::printf("(root's traffic to a port nobody diverts; %d users' rule sets against none)\n", kUsers);
  const std::vector<char> block(1 << 20, 'x');
  const quorlix_bench::Result bulk = quorlix_bench::compare(
      "upload 64 MiB, 500 users vs none", [&] { upload(full, block); }, [&] { upload(empty, block); }, 1.05);
  std::printf("%-44s %9.0f MiB/s %9.0f MiB/s\n", "  rate", 64 / bulk.ours, 64 / bulk.anchor);
  quorlix_bench::compare("connection set-up, 500 users vs none", [&] { open_close(full); },
                         [&] { open_close(empty); }, 1.05);
  quorlix_bench::compare("upload 64 MiB, 500 users vs 1", [&] { upload(full, block); }, [&] { upload(one, block); },
                         1.05);
  quorlix_bench::compare("connection set-up, 500 users vs 1", [&] { open_close(full); }, [&] { open_close(one); },
                         1.05);
  // Root's connection to a diverted port is the product's business: it is
  // let on by the guard and meets the users' rules, as every packet of a
  // served user's diverted connection does.
  quorlix_bench::compare("mail connection set-up, 500 users vs 1", [&] { open_close(full, kMailPorts.front()); },
                         [&] { open_close(one, kMailPorts.front()); }, 1.1);

  // One more user's redirector: in `empty`, that user is the only one.
  const std::vector<divert_rule> first = rule_set(kMeasuredUid, 38000, kMailPorts);
  const std::vector<divert_rule> second = rule_set(kMeasuredUid, 38000, {25, 110, 143});
  bool flip[2] = {false, false};
  const auto start = [&](side& s, bool& f, bool a_choice) {
    s.enter();
    // What a start reads before it takes a queue.
    quorlix_bench::keep(a_choice ? s.fw().list_queue_rules() : s.fw().list_rules_of(1, kMeasuredUid));
    f = !f;
    s.fw().set_rules_of(1, kMeasuredUid, f ? first : second);
    quorlix_bench::keep(s.fw().list_rules_of(1, kMeasuredUid));
  };
  const auto check = [&](side& s) {
    s.enter();
    quorlix_bench::keep(s.fw().list_rules_of(1, kMeasuredUid));
  };
  try {
    quorlix_bench::compare("redirector start, 500 users vs 1", [&] { start(full, flip[0], false); },
                           [&] { start(empty, flip[1], false); }, 1.1);
    quorlix_bench::compare("  started by hand, ten queues", [&] { start(full, flip[0], true); },
                           [&] { start(empty, flip[1], true); });
    quorlix_bench::compare("redirector check, 500 users vs 1", [&] { check(full); }, [&] { check(empty); }, 1.1);
  } catch (const platformfirewall::firewall_error& e) {
    std::printf("many users: a firewall step failed: %s\n", e.what());
  }
}

}  // namespace

int main() {
  quorlix_bench::options().rounds = 11;
  quorlix_bench::options().min_seconds = 0.3;
  quorlix_bench::init_from_environment();
  quorlix_bench::print_header("redirector with many users");
  // Its own thread: it moves between the namespaces.
  std::thread worker(&cases);
  worker.join();
  return 0;
}
