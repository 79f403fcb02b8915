// The changes made for many users at once: a user is refused by the next
// change once read, never by one change per user and never only once the
// scan has read everybody; one change at a time; and what the first scan
// has not read yet is not written over in the list kept for the next boot.
#include "supervisor_fixture.h"

#include <platformfirewall/firewall.h>
#include <platformsocketowners/simulated_socket_owners.h>

#include <algorithm>

namespace {

using namespace bootstrap_test;

// A reading that ends once `until` holds, never at the moment it starts
// (as a reader's child does not).
class reading_until : public redirbootstrap::pending_reading {
 public:
  reading_until(std::function<bool()> until, redirbootstrap::user_config got)
      : until_(std::move(until)), got_(std::move(got)) {}
  bool ended() override { return done_ || (asked_++ > 0 && (done_ = until_())); }
  redirbootstrap::user_config result() override { return got_; }

 private:
  std::function<bool()> until_;
  redirbootstrap::user_config got_;
  bool done_ = false;
  int asked_ = 0;
};

redirbootstrap::user_config configuration(int engine_port) {
  redirbootstrap::user_config c;
  c.found = true;
  c.text = "TR_ADDRESS_TO_LISTEN=127.0.0.1:" + std::to_string(engine_port) + "\nLSP_PORTS=25\n";
  return c;
}

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// The changes run apart, as in the program. The first user's configuration
// is read at once, and the first change (that user's refusal) holds until
// every other reading has ended; those readings end only once that change
// has begun. Everyone read meanwhile is refused by the one change after
// it, not by a change each, and not one change waits for another.
TEST_F(AsRoot, RefusalsDueWhileAChangeRunsJoinTheNextChange) {
  temp_folder t;
  fixture f(t);
  constexpr uid_t kFirst = 64120;
  constexpr int kUsers = 12;
  f.more.clear();
  for (int i = 0; i < kUsers; ++i) {
    const uid_t uid = kFirst + static_cast<uid_t>(i);
    f.more.push_back({"many" + std::to_string(uid), uid, uid, "/nonexistent"});
  }
  f.s.run_apart = redirbootstrap::call_in_child;
  f.s.readings_at_once = 4;
  const std::string changes = t.path + "/changes", begun = t.path + "/first-begun", read_all = t.path + "/read-all";
  // Each change, in its child: the users refused and started when it
  // begins, "end" when it ends.
  f.s.firewall.set_changes = [&](int, const redirbootstrap::change_plan& plan) {
    std::string refused, started;
    redirbootstrap::change_outcome out;
    for (const auto& [uid, part] : plan) {
      if (part.refusal) refused += " " + std::to_string(uid);
      if (part.start_rules) started += " " + std::to_string(uid);
      out.standing.insert(uid);
    }
    std::ofstream(changes, std::ios::app) << "begin refusing" << refused << ", starting" << started << "\n";
    if (!exists(begun)) {
      std::ofstream(begun) << "";
      while (!exists(read_all)) std::this_thread::sleep_for(5ms);
    }
    std::ofstream(changes, std::ios::app) << "end\n";
    return out;
  };
  int ended = 0;
  f.s.start_reading = [&](const redirbootstrap::account& a, const std::vector<redirbootstrap::account>&) {
    if (a.uid == kFirst) return redirbootstrap::reading_done(configuration(4000));
    if (a.uid < kFirst || a.uid >= kFirst + kUsers) return redirbootstrap::reading_done({});
    return std::unique_ptr<redirbootstrap::pending_reading>(std::make_unique<reading_until>(
        [&] {
          if (!exists(begun)) return false;
          if (++ended == kUsers - 1) std::ofstream(read_all) << "";
          return true;
        },
        configuration(4000 + static_cast<int>(a.uid - kFirst))));
  };
  redirbootstrap::supervisor sup(f.s, f.log);
  sup.scan();
  ASSERT_TRUE(f.settle(sup, [&] { return sup.running().size() == static_cast<std::size_t>(kUsers); }))
      << f.all_said();
  // Every user read while the first change ran, refused and started by
  // the next one, with their start rules. The first user's start rules
  // come with their refusal, or in the next change where the rules kept
  // from before (which the queue's choice waits for) were still being
  // read when the first began.
  std::string others;
  for (int i = 1; i < kUsers; ++i) others += " " + std::to_string(kFirst + static_cast<uid_t>(i));
  const std::string first = " " + std::to_string(kFirst);
  const std::string together = "begin refusing" + first + ", starting" + first + "\nend\nbegin refusing" + others +
                               ", starting" + others + "\nend\n";
  const std::string first_later = "begin refusing" + first + ", starting\nend\nbegin refusing" + others +
                                  ", starting" + first + others + "\nend\n";
  const std::string made = read(changes);
  EXPECT_TRUE(made == together || made == first_later) << made;
}

// A bootstrap started again keeps the list of the users served before as
// it was until its first scan has read every user: a user it has not read
// yet is still refused at the next boot, however long the scan takes.
TEST_F(AsRoot, TheKeptListIsWrittenOnlyOnceTheFirstScanHasReadEveryUser) {
  temp_folder t;
  fixture f(t);
  f.s.served_file = t.path + "/state/served-users";
  ::mkdir((t.path + "/state").c_str(), 0700);
  const std::string before = std::to_string(kUser) + " 25\n" + std::to_string(kOther) + " 25\nend\n";
  write(f.s.served_file, before, 0);
  bool other_read = false;
  std::string during;
  f.s.start_reading = [&](const redirbootstrap::account& a, const std::vector<redirbootstrap::account>& everyone) {
    if (a.uid != kOther) return redirbootstrap::start_reading(a, everyone);
    // The other user's reading ends only once the first user's redirector
    // runs on a refusal that stands.
    return std::unique_ptr<redirbootstrap::pending_reading>(std::make_unique<reading_until>(
        [&] {
          if (f.started(kUser).empty()) return false;
          during = read(f.s.served_file);
          return other_read = true;
        },
        configuration(4002)));
  };
  redirbootstrap::supervisor sup(f.s, f.log);
  sup.scan();
  ASSERT_TRUE(other_read);
  EXPECT_EQ(during, before) << "written before the scan had read every user";
  EXPECT_TRUE(f.settle(sup, [&] { return read(f.s.served_file) == before; })) << read(f.s.served_file);
}

// In the one change for the redirectors starting, each user's rules lead
// to that user's own queue, as the firewall holds them afterwards: a
// change that gave every user the first one's queue would read back as
// asked, and only the rules themselves show it. The three users are read
// side by side and their readings end together, so that they are refused
// in one change and start in one.
TEST_F(AsRoot, EachRedirectorStartingIsDivertedToItsOwnQueue) {
  temp_folder t;
  fixture f(t);
  constexpr uid_t kThird = 64103;
  const home c(t, kThird);
  f.more = {c.user(kThird)};
  f.s.queues = {40010, 40019};
  f.s.readings_at_once = 3;
  int started = 0;
  f.s.start_reading = [&](const redirbootstrap::account& a, const std::vector<redirbootstrap::account>&) {
    if (a.uid < kUser || a.uid > kThird) return redirbootstrap::reading_done({});
    ++started;
    return std::unique_ptr<redirbootstrap::pending_reading>(
        std::make_unique<reading_until>([&] { return started == 3; }, configuration(4000 + static_cast<int>(a.uid % 10))));
  };
  platformfirewall::simulated_firewall firewall;
  // Each user's engine listens already: its answers are diverted from the
  // first connection on, to that user's queue, and nobody else's port is.
  platformsocketowners::SimulatedSocketOwners owners;
  for (const uid_t uid : {kUser, kOther, kThird}) owners.listen(0x7f000001, static_cast<std::uint16_t>(uid - 59000), uid);
  owners.listen(0x7f000002, 7000, kUser);  // not the engine's address
  f.s.firewall.set_changes = [&](int number, const redirbootstrap::change_plan& plan) {
    f.diversion_changes += std::any_of(plan.begin(), plan.end(), [](const auto& p) { return p.second.start_rules; });
    return redirbootstrap::make_changes(firewall, &owners, number, plan);
  };
  redirbootstrap::supervisor sup(f.s, f.log);
  sup.scan();
  ASSERT_TRUE(f.settle(sup, [&] { return sup.running().size() == 3u; })) << f.all_said();
  for (const uid_t uid : {kUser, kOther, kThird}) ASSERT_TRUE(wait_for([&] { return !f.started(uid).empty(); }));
  std::set<std::uint16_t> queues;
  for (const uid_t uid : {kUser, kOther, kThird}) {
    SCOPED_TRACE(uid);
    std::uint16_t queue = 0;
    EXPECT_EQ(firewall.opening_fate(uid, 25, &queue), platformfirewall::simulated_firewall::fate::diverted);
    EXPECT_EQ(f.started(uid), read(f.s.runtime_folder + "/redir/" + std::to_string(uid) + ".conf"));
    EXPECT_NE(f.started(uid).find("LSP_OSX_PORTS_TO_LISTEN=" + std::to_string(queue) + "\n"), std::string::npos)
        << "the rules lead to queue " << queue << ", the redirector takes\n" << f.started(uid);
    queues.insert(queue);
    std::vector<platformfirewall::divert_rule> engines;
    for (const platformfirewall::divert_rule& r : firewall.rules)
      if (r.uid == uid && r.kind == platformfirewall::rule_kind::engine) engines.push_back(r);
    EXPECT_EQ(engines, (std::vector<platformfirewall::divert_rule>{platformfirewall::engine_rule(
                           1, uid, queue, 0x7f000001, static_cast<std::uint16_t>(uid - 59000))}));
  }
  EXPECT_EQ(queues.size(), 3u);
  EXPECT_EQ(f.diversion_changes, 1) << "the three in one change\n" << f.all_said();
}

}  // namespace
