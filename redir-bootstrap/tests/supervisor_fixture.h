// The supervisor's tests share a stand-in redirector and two users with a
// configuration each; the firewall is a recording in memory, its calls
// made at once unless a test runs them apart.
#pragma once

#include "bootstrap_fixture.h"

#include <platformlog/log.h>

#include <map>
#include <set>
#include <stdexcept>
#include <vector>

namespace bootstrap_test {

// The stand-in redirector: records its process id, its arguments and the
// copy it was given at start, the copy again on SIGHUP, and SIGTERM; ends
// with the status in record/<uid>.status when that file exists at its
// start (looked at before it records the copy: a status written once the
// test saw the copy is the next one's), and ignores SIGTERM when
// record/<uid>.stubborn exists. Its signals are set before it records
// anything: a test that saw it start may signal it.
inline std::string stand_in(const temp_folder& t) {
  const std::string program = t.path + "/quorlix-redir";
  std::ofstream(program) << "#!/bin/sh\n"
                            "d=" << t.path << "/record; uid=$4\n"
                            "trap 'cat \"$2\" > $d/$uid.reloaded' HUP\n"
                            "if [ -e $d/$uid.stubborn ]; then trap '' TERM;\n"
                            "else trap 'echo term >> $d/$uid.term; exit 0' TERM; fi\n"
                            "echo $$ > $d/$uid.pid; echo \"$@\" > $d/$uid.args\n"
                            "s=; if [ -e $d/$uid.status ]; then s=$(cat $d/$uid.status); fi\n"
                            "cat \"$2\" > $d/$uid.started\n"
                            "if [ -n \"$s\" ]; then exit $s; fi\n"
                            "while :; do sleep 0.02; done\n";
  ::chmod(program.c_str(), 0755);
  ::mkdir((t.path + "/record").c_str(), 0755);
  return program;
}

// The queue line the bootstrap adds to the copy of a user whose
// configuration names none.
inline std::string queue_line(int queue) { return "LSP_OSX_PORTS_TO_LISTEN=" + std::to_string(queue) + "\n"; }

struct fixture {
  explicit fixture(const temp_folder& t) : a(t, kUser), b(t, kOther) {
    write(a.folder + "/quorlix.conf", "TR_ADDRESS_TO_LISTEN=127.0.0.1:4001\nLSP_PORTS=25\nTR_PROXY_PASS=x\n", kUser);
    write(b.folder + "/quorlix.conf", "TR_ADDRESS_TO_LISTEN=127.0.0.1:4002\nLSP_PORTS=25\n", kOther);
    s.redirector = stand_in(t);
    s.runtime_folder = t.path + "/run";
    s.restart_pause = 100ms;
    s.longest_pause = 400ms;
    s.stop_timeout = 5s;
    s.accounts = [this] {
      std::vector<redirbootstrap::account> out{a.user(kUser), b.user(kOther)};
      out.insert(out.end(), more.begin(), more.end());
      out.push_back({"nobody", 65534, 65534, "/nonexistent"});
      return out;
    };
    record = t.path + "/record/";
    s.run_apart = redirbootstrap::call_here;
    // One reading at a time: what follows from them comes in the users'
    // order. The tests of readings side by side ask for more.
    s.readings_at_once = 1;
    s.readings_while_changing = 1;
    s.held_queues = [this] { return held; };
    // The host's firewall is never touched: each removal is recorded, with
    // whether the user's last redirector had ended (and been collected) by
    // then.
    s.firewall.remove_rules = [this](int number, uid_t uid) {
      if (fail_removal) throw std::runtime_error("iptables-restore: Resource temporarily unavailable");
      const pid_t last = static_cast<pid_t>(std::atoi(read(record + std::to_string(uid) + ".pid").c_str()));
      removed.push_back({number, uid, last > 0 && ::kill(last, 0) != 0 && errno == ESRCH});
      events.push_back("remove " + std::to_string(uid));
    };
    s.firewall.kept = [this](int number) {
      if (fail_owners) throw std::runtime_error("nf_tables did not answer in time");
      redirbootstrap::kept_rules kept;
      if (number == owners_number)
        for (const auto& [uid, queue] : owners) kept.queues[uid] = {queue};
      kept.other_queues = other_queues;
      kept.refused = refusals;
      return kept;
    };
    // Each refusal with what the user's redirector had by then: started
    // (its copy recorded), reloaded; and each redirector's start rules.
    s.firewall.set_changes = [this](int number, const redirbootstrap::change_plan& plan) {
      return change(number, plan);
    };
    s.firewall.remove_refusal = [this](uid_t uid) { refuse(uid, {}); };
  }
  // What the firewall stand-in makes of a change.
  redirbootstrap::change_outcome change(int, const redirbootstrap::change_plan& plan) {
    bool refusing = false, diverting = false;
    for (const auto& [uid, part] : plan) {
      refusing = refusing || part.refusal.has_value();
      diverting = diverting || part.start_rules.has_value();
    }
    refusal_changes += refusing;
    diversion_changes += diverting;
    redirbootstrap::change_outcome out;
    for (const auto& [uid, part] : plan) {
      if (part.refusal) {
        ++refusal_tries;
        if (fail_refusal) {
          out.failed[uid] = "ip6tables-restore: Address family not supported by protocol";
          continue;
        }
        refuse(uid, *part.refusal);
      }
      if (part.start_rules) diverted[uid] = *part.start_rules;
      out.standing.insert(uid);
    }
    return out;
  }
  void refuse(uid_t uid, const std::vector<std::uint16_t>& ports) {
    std::string e = "refuse " + std::to_string(uid);
    for (const std::uint16_t p : ports) e += " " + std::to_string(p);
    if (ports.empty()) e += " none";
    const std::string started = read(record + std::to_string(uid) + ".started");
    e += started.empty() ? "" : " (started";
    e += read(record + std::to_string(uid) + ".reloaded").empty() ? "" : ", reloaded";
    e += started.empty() ? "" : ")";
    events.push_back(e);
    if (ports.empty())
      refusals.erase(uid);
    else
      refusals[uid] = ports;
  }
  int said(const std::string& part) const {
    int n = 0;
    for (const std::string& line : log.entries()) n += line.find(part) != std::string::npos;
    return n;
  }
  std::string all_said() const {
    std::string out;
    for (const std::string& line : log.entries()) out += line + "\n";
    return out;
  }
  // Keeps the supervisor going as the program's loop does until
  // `condition` holds.
  bool settle(redirbootstrap::supervisor& sup, const std::function<bool()>& condition) {
    return wait_for([&] {
      sup.reap();
      sup.restart_due();
      return condition();
    });
  }
  std::string started(uid_t uid) const { return read(record + std::to_string(uid) + ".started"); }
  struct removal {
    int number;
    uid_t uid;
    bool after_end;
    bool operator==(const removal& o) const { return number == o.number && uid == o.uid && after_end == o.after_end; }
  };
  home a, b;
  std::vector<redirbootstrap::account> more;  // accounts besides a, b and nobody
  redirbootstrap::settings s;
  platformlog::MemoryLog log;
  std::string record;
  std::vector<removal> removed;
  std::vector<std::string> events;  // removals and refusals, in their order
  bool fail_removal = false;
  bool fail_refusal = false;
  int refusal_tries = 0;    // users asked to be refused, in all
  int diversion_changes = 0;
  std::map<uid_t, redirbootstrap::diversion> diverted;  // each user's start rules as last asked
  int refusal_changes = 0;  // changes that asked
  std::map<uid_t, std::vector<std::uint16_t>> refusals;  // the refusals in place
  // Who has rules of rule number owners_number in the firewall at the
  // start, and on which queue.
  int owners_number = 1;
  std::map<uid_t, std::uint16_t> owners;
  std::set<std::uint16_t> other_queues;
  bool fail_owners = false;
  std::set<std::uint16_t> held;  // queues other programs hold
};

}  // namespace bootstrap_test
