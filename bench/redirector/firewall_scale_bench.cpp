// The redirector's firewall steps against the kernel firewall, as root, in
// two network namespaces side by side: one whose raw, security and mangle
// tables hold 10,000 rules of others each (half in the hook our chains are
// entered from, half in a chain of their own), and one with none. Each
// step of an instance's life, through the firewall layer as the
// redirector calls it, in the full namespace against the same step in the
// empty one: what others' rules cost us. Goal: within 1.5x.
//  - start: everyone's rules read (another instance of the user?), the set
//    made, read back;
//  - reload: the set changed in one step, not read back;
//  - check: the user's rules read;
//  - stop: the set cut down to the connection rule.
#include <platformfirewall/firewall.h>

#include <netns_sandbox/crowded_firewall.h>

#include <bench_runner.h>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using platformfirewall::divert_rule;

constexpr std::uint16_t kNumber = 1;
constexpr std::uint32_t kUid = 1000;
constexpr std::uint16_t kQueue = 38000;
constexpr int kForeignPerTable = 10000;

std::vector<divert_rule> instance(const std::vector<std::uint16_t>& ports) {
  std::vector<divert_rule> rules{platformfirewall::connection_rule(kNumber, kUid, kQueue)};
  for (const divert_rule& r : platformfirewall::opening_rules(kNumber, kUid, kQueue, ports)) rules.push_back(r);
  rules.push_back(platformfirewall::engine_rule(kNumber, kUid, kQueue, 0x7f000001, 2525));
  return rules;
}

// One namespace and the layer working in it; every call is made from
// inside it.
struct world {
  int ns = -1;
  std::unique_ptr<platformfirewall::firewall> fw;
  std::function<void()> in(const std::function<void(platformfirewall::firewall&)>& step) {
    return [this, step] {
      if (::setns(ns, CLONE_NEWNET) != 0) std::abort();
      step(*fw);
    };
  }
};

// A fresh network namespace for this thread, kept open.
int new_namespace() {
  if (::unshare(CLONE_NEWNET) != 0) return -1;
  return ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
}

void cases() {
  if (::geteuid() != 0) {
    std::printf("firewall steps: need root for network namespaces: not run\n");
    return;
  }
  world empty, full;
  empty.ns = new_namespace();
  full.ns = new_namespace();
  if (empty.ns < 0 || full.ns < 0) {
    std::printf("firewall steps: cannot make network namespaces: not run\n");
    return;
  }
  // This thread is in the full namespace now: the rules go there.
  const bool loaded = netns_sandbox::load_foreign_rules(kForeignPerTable);
  if (!loaded) {
    std::printf("firewall steps: cannot load the rules of others: not run\n");
    return;
  }
  std::printf("(%d rules of others in each of raw, security and mangle, against none)\n", kForeignPerTable);
  empty.fw = platformfirewall::make_netfilter_firewall();
  full.fw = platformfirewall::make_netfilter_firewall();
  const std::vector<divert_rule> first = instance({25, 110, 143, 465, 587, 993, 995});
  const std::vector<divert_rule> second = instance({25, 110, 143});
  const std::vector<divert_rule> stopped = {platformfirewall::connection_rule(kNumber, kUid, kQueue)};
  for (world* w : {&empty, &full}) {
    w->in([&](platformfirewall::firewall& f) {
      try {
        f.set_rules_of(kNumber, kUid, first);
      } catch (const platformfirewall::firewall_error& e) {
        std::printf("firewall steps: the first rules could not be set (the steps below fail too): %s\n", e.what());
      }
    })();
  }

  const auto start = [&](platformfirewall::firewall& f) {
    quorlix_bench::keep(f.list_rules());
    f.set_rules_of(kNumber, kUid, first);
    quorlix_bench::keep(f.list_rules_of(kNumber, kUid));
  };
  bool flip = false;
  const auto reload = [&](platformfirewall::firewall& f) {
    flip = !flip;
    f.set_rules_of(kNumber, kUid, flip ? second : first);
  };
  const auto check = [&](platformfirewall::firewall& f) { quorlix_bench::keep(f.list_rules_of(kNumber, kUid)); };
  const auto stop = [&](platformfirewall::firewall& f) { f.set_rules_of(kNumber, kUid, stopped); };
  const std::pair<const char*, std::function<void(platformfirewall::firewall&)>> steps[] = {
      {"start, 30,000 foreign vs none", start},
      {"reload, 30,000 foreign vs none", reload},
      {"check, 30,000 foreign vs none", check},
      {"stop, 30,000 foreign vs none", stop}};
  for (const auto& [label, step] : steps) {
    try {
      quorlix_bench::compare(label, full.in(step), empty.in(step), 1.5);
    } catch (const platformfirewall::firewall_error& e) {
      std::printf("%-44s failed: %s\n", label, e.what());
    }
  }
  // The clean-up is told when it fails, and never ends the run: the
  // namespaces go with this program anyway.
  for (world* w : {&empty, &full}) {
    w->in([](platformfirewall::firewall& f) {
      try {
        platformfirewall::remove_all_until_gone(f);
      } catch (const platformfirewall::firewall_error& e) {
        std::printf("clean-up: the rules could not be removed: %s\n", e.what());
      }
    })();
    ::close(w->ns);
  }
}

}  // namespace

int main() {
  // Each call starts programs: fewer, longer rounds than the default.
  quorlix_bench::options().rounds = 5;
  quorlix_bench::options().min_seconds = 0.3;
  quorlix_bench::init_from_environment();
  quorlix_bench::print_header("redirector firewall steps");
  // Its own thread: the network namespaces stay with it.
  std::thread worker(&cases);
  worker.join();
  return 0;
}
