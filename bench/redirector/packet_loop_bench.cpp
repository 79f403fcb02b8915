// The packet loop over a divert layer that hands it the same packet again
// and again: the cost of one pass for a packet of a known connection (found,
// rewritten, checksums updated, sent on) with 1 and with 128 connections
// open, for small and full-size packets, beside a plain copy of the packet
// (what taking it from the kernel costs at least). The cost with 128 open
// connections must stay close to the cost with one: finding a packet's
// connection must not grow with the table.
//
// And, as root, reloads against the kernel firewall in a network namespace
// of its own: a reload that changes a list of 1,000 ports (one run) and one
// of 60 ports (60 runs), from the signal to the rules set and checked,
// beside one restore per family of the same rules (what a change costs at
// least: iptables-restore, and ip6tables-restore where the namespace has
// IPv6); and the longest pass of the packet loop while the reloads go on.
#include <divertHijacker/divertHijacker.h>
#include <divertHijacker/table.h>
#include <divertHijacker/packet_record.h>
#include <divertHijacker/failure.h>
#include <divertHijacker/signals.h>
#include <divertHijacker/log.h>

#include <platformdivert/divert.h>
#include <platformfirewall/firewall.h>
#include <platformlog/line_queue.h>

#include <bench_runner.h>

#include <platformprocess/process.h>

#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <sstream>
#include <thread>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace {

using bytes = std::vector<std::uint8_t>;

// A divert layer without queues or locks: every receive yields `packet`,
// every send is counted.
class replay_service : public platformdivert::DivertService {
 public:
  bytes packet;
  long sent = 0;

  std::unique_ptr<platformdivert::DivertEndpoint> open(std::uint16_t port) override {
    return std::make_unique<endpoint>(*this, port);
  }

 private:
  class endpoint : public platformdivert::DivertEndpoint {
   public:
    endpoint(replay_service& s, std::uint16_t port) : s_(s), port_(port) {}
    std::uint16_t port() const override { return port_; }
    using platformdivert::DivertEndpoint::wait;
    platformdivert::WaitResult wait(std::chrono::milliseconds, pollfd*, std::size_t) override {
      return platformdivert::WaitResult::Readable;
    }
    long receive(std::uint8_t* buffer, std::size_t capacity, platformdivert::PacketOrigin& origin) override {
      const std::size_t n = std::min(capacity, s_.packet.size());
      std::memcpy(buffer, s_.packet.data(), n);
      origin = {platformdivert::Direction::Outbound, 2, 1};
      return static_cast<long>(n);
    }
    long send(const std::uint8_t*, std::size_t length, const platformdivert::PacketOrigin&,
              std::optional<std::uint32_t>) override {
      ++s_.sent;
      return static_cast<long>(length);
    }
    int accept(const platformdivert::PacketOrigin&) override { return 0; }
    int drop(const platformdivert::PacketOrigin&) override { return 0; }

   private:
    replay_service& s_;
    std::uint16_t port_;
  };
};

void put16(bytes& p, std::size_t at, std::uint32_t v) {
  p[at] = static_cast<std::uint8_t>(v >> 8);
  p[at + 1] = static_cast<std::uint8_t>(v);
}

constexpr std::uint32_t kClient = 0x0a000002, kServer = 0xc0a80101, kEngine = 0x7f000001;

// An ACK carrying `size - 40` bytes from the client's port `port` to the
// server's port 25, with right checksums.
bytes client_packet(std::size_t size, std::uint16_t port) {
  bytes p(size, 0x61);
  p[0] = 0x45;
  p[1] = 0;
  put16(p, 2, static_cast<std::uint32_t>(size));
  put16(p, 4, 1);
  put16(p, 6, 0x4000);
  p[8] = 64;
  p[9] = 6;
  put16(p, 10, 0);
  put16(p, 12, kClient >> 16);
  put16(p, 14, kClient & 0xffff);
  put16(p, 16, kServer >> 16);
  put16(p, 18, kServer & 0xffff);
  put16(p, 20, port);
  put16(p, 22, 25);
  put16(p, 24, 0x1000);
  put16(p, 26, 0);
  put16(p, 28, 0x2000);
  put16(p, 30, 0);
  p[32] = 0x50;
  p[33] = 0x10;  // ACK
  put16(p, 34, 0xffff);
  put16(p, 36, 0);
  put16(p, 38, 0);
  return p;
}

// Fills `open` slots, the packet's own connection in slot 0, which a scan
// in slot order would reach last among the busy slots the workers fill
// from the top.
void open_connections(redir::redirector& r, std::size_t open) {
  std::lock_guard<std::mutex> lock(r.table().mutex());
  r.table().clear();
  for (std::size_t i = 0; i < open; ++i) {
    redir::conn_entry e;
    e.state = redir::CONN_ACTIVE;
    e.client_ip = kClient;
    e.client_port = static_cast<std::uint16_t>(40000 + i);
    e.engine_ip = kEngine;
    e.engine_port = 2525;
    e.server_ip = kServer;
    e.server_port = 25;
    r.table().set(i == 0 ? 0 : redir::CONN_TABLE_SIZE - i, e);
  }
}

std::string saved(const std::string& save) {
  platformprocess::spawn_options o;
  o.capture_output = true;
  o.no_input = true;
  return platformprocess::run(save, {}, o).output;
}

// The restore text that writes our chains of one family as they are now
// (its -save program's): one restore of the same rules.
std::string same_rules_text(const std::string& save) {
  std::istringstream lines(saved(save));
  std::string out, table, body;
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '*') {
      table = line;
      body.clear();
    } else if (line == "COMMIT") {
      if (!body.empty()) out += table + "\n" + body + "COMMIT\n";
    } else if (line.rfind(":quorlix-", 0) == 0) {
      body += line.substr(0, line.find(' ')) + " - [0:0]\n";
    } else if (line.rfind("-A quorlix-", 0) == 0) {
      body += line + "\n";
    }
  }
  return out;
}

std::string port_list(int count, int first, int step) {
  std::string text;
  for (int i = 0; i < count; ++i) text += (i ? "," : "") + std::to_string(first + i * step);
  return text;
}

// As root, in a network namespace of its own (entered by this thread, and
// by the threads and programs it starts).
void reload_cases() {
  if (::geteuid() != 0) {
    std::printf("reloads against the kernel firewall: need root for a network namespace: not run\n");
    return;
  }
  if (::unshare(CLONE_NEWNET) != 0) {
    std::printf("reloads against the kernel firewall: cannot make a network namespace: not run\n");
    return;
  }
  char config_path[] = "/tmp/quorlix-bench-reload-XXXXXX";
  const int fd = ::mkstemp(config_path);
  ::close(fd);
  struct Case {
    const char* name;
    std::string first, second;
  };
  // 1,000 ports in one run, moved by one; 60 ports apart, moved by one.
  const Case cases[] = {{"reload, 1000 ports vs a restore per family", "20000-20999", "20001-21000"},
                        {"reload, 60 ports vs a restore per family", port_list(60, 100, 2), port_list(60, 101, 2)}};
  for (const Case& c : cases) {
    const auto write = [&](const std::string& ports) {
      const std::string next = std::string(config_path) + ".new";
      std::ofstream(next) << "TR_ADDRESS_TO_LISTEN=127.0.0.1:1\nLSP_PORTS=" << ports << "\n";
      std::rename(next.c_str(), config_path);
    };
    write(c.first);
    replay_service service;
    service.packet = client_packet(40, 41000);  // of no known connection: answered with a reset
    const auto firewall = platformfirewall::make_netfilter_firewall();
    redir::options opts;
    opts.config_path = config_path;
    opts.user = std::to_string(::geteuid());
    redir::redirector r(opts, {service, *firewall});
    try {
      r.start();
    } catch (const redir::redirector_error& e) {
      std::printf("reloads against the kernel firewall: %s: not run\n", e.what());
      break;
    }
    // The longest pass of the loop: the pass that runs a reload's part in
    // the loop, any pass while reloads go on, and any pass while the anchor
    // runs (what the machine's load alone does to a busy thread).
    std::atomic<bool> stop{false}, reloading{false}, restoring{false};
    std::atomic<long long> reload_pass_ns{0}, reload_pass_cpu_ns{0}, during_reloads_ns{0}, during_restores_ns{0};
    const auto thread_cpu_ns = [] {
      timespec t{};
      ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
      return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
    };
    const auto raise_to = [](std::atomic<long long>& to, long long ns) {
      if (ns > to) to = ns;
    };
    std::thread loop([&] {
      while (!stop) {
        const bool during = reloading, anchor = restoring, reload_pass = redir::reinit_requested == 1;
        const long long cpu0 = thread_cpu_ns();
        const auto t0 = std::chrono::steady_clock::now();
        r.packet_loop_pass();
        const long long ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::steady_clock::now() - t0).count();
        if (reload_pass) {
          raise_to(reload_pass_ns, ns);
          raise_to(reload_pass_cpu_ns, thread_cpu_ns() - cpu0);
        }
        if (during) raise_to(during_reloads_ns, ns);
        if (anchor) raise_to(during_restores_ns, ns);
      }
    });
    bool second = false;
    bool all_set = true;
    const auto reload = [&] {
      second = !second;
      write(second ? c.second : c.first);
      const unsigned long before = r.reloads_done();
      reloading = true;
      redir::reinit_requested = 1;
      while (r.reloads_done() == before && all_set) {
        // Until the loop has taken the request, there is nothing to wait for.
        if (redir::reinit_requested == 1) {
          std::this_thread::sleep_for(std::chrono::microseconds(50));
          continue;
        }
        if (!r.wait_for_rules(std::chrono::seconds(10))) all_set = false;
        if (r.reloads_done() == before) std::this_thread::sleep_for(std::chrono::microseconds(50));
      }
      reloading = false;
    };
    reload();
    // IPv4's restore, and IPv6's where the namespace has it (as the
    // firewall layer writes there only then).
    std::vector<std::pair<std::string, platformprocess::spawn_options>> restores;
    for (const char* family : {"iptables", "ip6tables"}) {
      if (std::string(family) == "ip6tables" && ::access("/proc/net/if_inet6", F_OK) != 0) continue;
      platformprocess::spawn_options o;
      o.capture_output = true;
      o.input = same_rules_text(std::string("/usr/sbin/") + family + "-save");
      restores.emplace_back(std::string("/usr/sbin/") + family + "-restore", o);
    }
    const auto restore = [&] {
      restoring = true;
      for (const auto& [program, o] : restores)
        all_set = platformprocess::run(program, {"-w", "--noflush"}, o).success() && all_set;
      restoring = false;
    };
    reload_pass_ns = 0;
    quorlix_bench::compare(c.name, reload, restore, 1.2);
    stop = true;
    loop.join();
    const auto seconds = [](const std::atomic<long long>& ns) { return static_cast<double>(ns) / 1e9; };
    const double longest = seconds(reload_pass_ns);
    // Wall time (the machine's other work included) and the loop thread's
    // own CPU time in that pass.
    std::printf("%-44s %12s %12s %8s  %s\n", "  longest loop pass that ran a reload, cpu",
                quorlix_bench::human_time(longest).c_str(),
                quorlix_bench::human_time(seconds(reload_pass_cpu_ns)).c_str(), "",
                longest < 0.010 ? "< 10 ms ok" : "< 10 ms MISSED");
    std::printf("%-44s %12s %12s\n", "  longest loop pass, reloads vs restores",
                quorlix_bench::human_time(seconds(during_reloads_ns)).c_str(),
                quorlix_bench::human_time(seconds(during_restores_ns)).c_str());
    if (!all_set) std::printf("A RELOAD OR RESTORE FAILED: the figures above do not count\n");
    r.stop();
    try {
      platformfirewall::remove_all_until_gone(*firewall);
    } catch (const platformfirewall::firewall_error& e) {
      std::printf("clean-up: the rules could not be removed: %s\n", e.what());
    }
  }
  std::remove(config_path);
}

}  // namespace

int main() {
  quorlix_bench::init_from_environment();
  quorlix_bench::print_header("redirector packet loop");

  char config_path[] = "/tmp/quorlix-bench-redir-XXXXXX";
  const int fd = ::mkstemp(config_path);
  ::close(fd);
  std::ofstream(config_path) << "TR_ADDRESS_TO_LISTEN=127.0.0.1:1\nLSP_PORTS=25\n";
  replay_service service;
  platformfirewall::simulated_firewall firewall;
  // The lines go nowhere: the loop is timed, not syslog.
  struct nowhere : platformlog::LineWriter {
    void write(int, const char*) override {}
  };
  static nowhere lines;
  redir::log_to(&lines);
  redir::options opts;
  opts.config_path = config_path;
  opts.user = std::to_string(::geteuid());
  redir::redirector r(opts, {service, firewall});
  r.start();
  std::remove(config_path);

  for (const std::size_t size : {40u, 1500u}) {
    service.packet = client_packet(size, 40000);
    std::array<std::uint8_t, redir::HIJACK_PACKET_BUFFER> copy{};
    const auto plain_copy = [&] {
      std::memcpy(copy.data(), service.packet.data(), service.packet.size());
      quorlix_bench::keep(copy);
    };
    // The table is set up again only when the other case ran last, so a
    // pass costs one comparison more, for both cases alike.
    std::size_t current = 0;
    const auto pass_with = [&r, &current](std::size_t open) {
      return [&r, &current, open] {
        if (current != open) {
          open_connections(r, open);
          current = open;
        }
        r.packet_loop_pass();
      };
    };
    const std::string bytes_text = std::to_string(size) + " B";
    quorlix_bench::compare("1 open, " + bytes_text + " vs plain copy", pass_with(1), plain_copy);
    quorlix_bench::compare("128 open, " + bytes_text + " vs plain copy", pass_with(128), plain_copy);
    quorlix_bench::compare("128 open vs 1 open, " + bytes_text, pass_with(128), pass_with(1), 1.25);
  }
  // Its own thread: the network namespace stays with it.
  std::thread reloads(&reload_cases);
  reloads.join();
  return service.sent > 0 ? 0 : 1;
}
