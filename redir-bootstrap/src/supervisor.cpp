// The redirectors of the users with a configuration, started, reloaded,
// restarted and stopped.
#include <redirbootstrap/bootstrap.h>

#include <platformfirewall/firewall.h>
#include <platformprocess/process.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace redirbootstrap {

namespace {

using clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A redirector that ran at least this long before it ended did not end
// "quickly": its next start comes after the first pause again.
constexpr std::chrono::seconds kSettled{60};

// The redirector's exit status for a configuration it cannot use.
constexpr int kConfigurationRefused = 2;

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

// A folder only root may change, made when missing.
void root_folder(const std::string& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) fail("cannot make " + path);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) fail("cannot read " + path);
  if (!S_ISDIR(st.st_mode) || st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    errno = EPERM;
    fail(path + " is not a folder that only root may change");
  }
  if ((st.st_mode & 07777) != mode && ::chmod(path.c_str(), mode) != 0) fail("cannot set the mode of " + path);
}

// How a child ended, in words: "ended with exit status 1", "was killed by
// signal 9".
std::string end_text(int status) {
  if (WIFEXITED(status)) return "ended with exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "was killed by signal " + std::to_string(WTERMSIG(status));
  return "ended with status " + std::to_string(status);
}

}  // namespace

void remove_firewall_rules(int rule_number, uid_t uid) {
  platformfirewall::remove_rules_of_until_gone(*platformfirewall::make_netfilter_firewall(),
                                               static_cast<std::uint16_t>(rule_number), uid);
}

std::set<uid_t> firewall_rule_owners(int rule_number) {
  std::set<uid_t> owners;
  for (const platformfirewall::divert_rule& r : platformfirewall::make_netfilter_firewall()->list_rules())
    if (r.number == rule_number) owners.insert(r.uid);
  return owners;
}

supervisor::supervisor(settings s, platformlog::Log& log) : settings_(std::move(s)), log_(log) {}

supervisor::~supervisor() { stop_all(); }

std::string supervisor::config_path(uid_t uid) const {
  return settings_.runtime_folder + "/redir/" + std::to_string(uid) + ".conf";
}

void supervisor::prepare_folders() {
  root_folder(settings_.runtime_folder, 0755);
  root_folder(settings_.runtime_folder + "/redir", 0700);
}

void supervisor::write_copy(uid_t uid, const std::string& lines) {
  prepare_folders();
  const std::string target = config_path(uid);
  const std::string temporary = target + ".new";
  ::unlink(temporary.c_str());
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) fail("cannot create " + temporary);
  std::size_t done = 0;
  while (done < lines.size()) {
    const ssize_t n = ::write(fd, lines.data() + done, lines.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int error = errno;
      ::close(fd);
      ::unlink(temporary.c_str());
      errno = error;
      fail("cannot write " + temporary);
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (::rename(temporary.c_str(), target.c_str()) != 0) fail("cannot rename " + temporary);
}

void supervisor::start(uid_t uid, instance& it) {
  it.restart_at.reset();
  platformprocess::spawn_options options;
  options.clean = platformprocess::clean_state::always;
  options.no_input = true;
  // Should this program die without stopping them, its redirectors end
  // (their rules stay, so mail waits for the next ones) rather than live
  // on unsupervised.
  options.parent_death_signal = SIGTERM;
  try {
    it.pid = platformprocess::spawn(settings_.redirector,
                                    {"-c", config_path(uid), "-u", std::to_string(uid), "-f",
                                     std::to_string(settings_.rule_number)},
                                    options);
    it.started = clock::now();
    log_.write("quorlix-redir started for " + it.name + " (uid " + std::to_string(uid) + ", pid " +
               std::to_string(it.pid) + ")");
  } catch (const platformprocess::process_error& e) {
    it.pid = 0;
    it.quick_ends = std::min(it.quick_ends + 1, 16);
    it.restart_at = clock::now() + settings_.longest_pause;
    log_.write("quorlix-redir cannot be started for " + it.name + ": " + e.what());
  }
}

void supervisor::stop(uid_t uid, instance& it) {
  if (it.pid > 0) {
    ::kill(it.pid, SIGTERM);
    const auto end = clock::now() + settings_.stop_timeout;
    int status = 0;
    pid_t got = 0;
    while ((got = ::waitpid(it.pid, &status, WNOHANG)) == 0 && clock::now() < end)
      std::this_thread::sleep_for(milliseconds(20));
    if (got == 0) {
      log_.write("quorlix-redir for " + it.name + " did not end on SIGTERM: killed");
      ::kill(it.pid, SIGKILL);
      while (::waitpid(it.pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
    log_.write("quorlix-redir for " + it.name + " stopped");
    it.pid = 0;
  }
  ::unlink(config_path(uid).c_str());
}

void supervisor::scan() {
  std::map<uid_t, std::string> wanted;  // uid -> redirector lines
  std::map<uid_t, std::string> names;
  // Whose configuration could not be read this time: what they had stays
  // (a running redirector goes on with what it has, kept rules stay), so
  // a machine too busy to read a file in time ends nobody's protection.
  std::set<uid_t> unsettled;
  const std::vector<account> everyone = settings_.accounts();
  // Between and during the readings, as the loop does between scans. Only
  // the redirectors already served are restarted here: a new user's first
  // start comes below, after the rules kept from before are dealt with.
  const std::function<void()> keep_up = [this] {
    reap();
    if (!settings_.ending()) restart_due();
  };
  for (const account& a : everyone) {
    keep_up();
    const user_config c = settings_.read_config(a, everyone, keep_up);
    if (!c.found) continue;
    if (c.unsettled) {
      auto seen = refusals_.find(a.uid);
      if (seen == refusals_.end() || seen->second != c.refusal)
        log_.write("the configuration of " + a.name + " could not be read this time (" + c.refusal +
                   "): what it had stays");
      refusals_[a.uid] = c.refusal;
      unsettled.insert(a.uid);
      const auto running = instances_.find(a.uid);
      if (running != instances_.end()) {
        wanted[a.uid] = running->second.lines;
        names[a.uid] = running->second.name;
      }
      continue;
    }
    if (!c.refusal.empty()) {
      // Said once per refusal, not at every scan.
      auto seen = refusals_.find(a.uid);
      if (seen == refusals_.end() || seen->second != c.refusal)
        log_.write("the configuration of " + a.name + " is not used: " + c.refusal);
      refusals_[a.uid] = c.refusal;
      continue;
    }
    refusals_.erase(a.uid);
    wanted[a.uid] = redirector_lines(c.text);
    names[a.uid] = a.name;
  }

  if (!kept_rules_looked_at_) remove_kept_rules_of_unserved(wanted, unsettled, everyone);
  for (auto it = kept_undecided_.begin(); it != kept_undecided_.end();) {
    if (unsettled.count(it->first) != 0) {
      ++it;
      continue;
    }
    if (wanted.count(it->first) == 0) rules_to_remove_[it->first] = it->second;
    it = kept_undecided_.erase(it);
  }
  for (auto it = instances_.begin(); it != instances_.end();) {
    if (wanted.count(it->first) == 0) {
      log_.write("no usable configuration for " + it->second.name + " any more");
      stop(it->first, it->second);
      // Only now that nobody diverts for the user: a rule removed while the
      // redirector still ran would be put back by its check.
      rules_to_remove_[it->first] = it->second.name;
      it = instances_.erase(it);
    } else {
      ++it;
    }
  }
  remove_rules_of_ended(wanted, unsettled);
  // A copy that cannot be written (the scan ends there) leaves the user as
  // before: the next scan sees the difference and tries again.
  for (const auto& w : wanted) {
    auto found = instances_.find(w.first);
    if (found == instances_.end()) {
      write_copy(w.first, w.second);
      instance& it = instances_[w.first];
      it.name = names[w.first];
      it.lines = w.second;
      start(w.first, it);
      continue;
    }
    instance& it = found->second;
    if (it.lines == w.second) continue;
    write_copy(w.first, w.second);
    it.lines = w.second;
    if (it.pid > 0) {
      log_.write("configuration of " + it.name + " changed: quorlix-redir reloads it");
      ::kill(it.pid, SIGHUP);
    } else {
      it.config_refused = false;
      it.quick_ends = 0;
      start(w.first, it);
    }
  }
}

// The rules a stopped bootstrap's redirectors kept wait for their users'
// next redirectors; a user who will not get one would wait for good, with
// nothing left to take them away.
void supervisor::remove_kept_rules_of_unserved(const std::map<uid_t, std::string>& wanted,
                                               const std::set<uid_t>& unsettled,
                                               const std::vector<account>& everyone) {
  std::set<uid_t> owners;
  try {
    owners = settings_.rule_owners(settings_.rule_number);
  } catch (const std::exception& e) {
    log_.write(std::string("the firewall rules kept from before cannot be read yet: ") + e.what());
    return;
  }
  kept_rules_looked_at_ = true;
  for (const uid_t uid : owners) {
    if (wanted.count(uid) != 0 || instances_.count(uid) != 0) continue;
    std::string name = "uid " + std::to_string(uid) + " (no such user)";
    for (const account& a : everyone)
      if (a.uid == uid) name = a.name;
    if (unsettled.count(uid) != 0)
      kept_undecided_[uid] = name;
    else
      rules_to_remove_[uid] = name;
  }
}

void supervisor::remove_rules_of_ended(const std::map<uid_t, std::string>& wanted, const std::set<uid_t>& unsettled) {
  for (auto it = rules_to_remove_.begin(); it != rules_to_remove_.end();) {
    const auto& [uid, name] = *it;
    // Back before its rules went: the new redirector takes them over.
    bool done = wanted.count(uid) != 0;
    // A configuration there again but not read yet: it may be served.
    if (!done && unsettled.count(uid) != 0) {
      ++it;
      continue;
    }
    if (!done) {
      try {
        settings_.remove_rules(settings_.rule_number, uid);
        log_.write("the firewall rules of " + name + " are removed: their mail goes to the servers directly");
        done = true;
      } catch (const std::exception& e) {
        log_.write("the firewall rules of " + name + " cannot be removed yet: " + e.what());
      }
    }
    if (!done) {
      ++it;
      continue;
    }
    it = rules_to_remove_.erase(it);
  }
}

void supervisor::reap() {
  for (auto& entry : instances_) {
    instance& it = entry.second;
    int status = 0;
    if (it.pid <= 0 || ::waitpid(it.pid, &status, WNOHANG) != it.pid) continue;
    it.pid = 0;
    log_.write("quorlix-redir for " + it.name + " " + end_text(status));
    if (WIFEXITED(status) && WEXITSTATUS(status) == kConfigurationRefused) {
      it.config_refused = true;
      log_.write("quorlix-redir for " + it.name + " is started again once its configuration changes");
      continue;
    }
    it.quick_ends = clock::now() - it.started < kSettled ? std::min(it.quick_ends + 1, 16) : 1;
    milliseconds pause = settings_.restart_pause;
    for (int i = 1; i < it.quick_ends && pause < settings_.longest_pause; ++i) pause *= 2;
    pause = std::min(pause, settings_.longest_pause);
    it.restart_at = clock::now() + pause;
  }
}

void supervisor::restart_due() {
  const auto now = clock::now();
  for (auto& entry : instances_) {
    instance& it = entry.second;
    if (it.pid == 0 && !it.config_refused && it.restart_at && *it.restart_at <= now) start(entry.first, it);
  }
}

void supervisor::stop_all() {
  for (auto& entry : instances_)
    if (entry.second.pid > 0) ::kill(entry.second.pid, SIGTERM);
  for (auto& entry : instances_) stop(entry.first, entry.second);
  instances_.clear();
}

std::map<uid_t, pid_t> supervisor::running() const {
  std::map<uid_t, pid_t> out;
  for (const auto& entry : instances_)
    if (entry.second.pid > 0) out[entry.first] = entry.second.pid;
  return out;
}

milliseconds supervisor::next_wakeup() const {
  milliseconds out = settings_.longest_pause;
  const auto now = clock::now();
  for (const auto& entry : instances_) {
    const instance& it = entry.second;
    if (it.pid == 0 && !it.config_refused && it.restart_at)
      out = std::min(out, std::max(milliseconds(0), std::chrono::duration_cast<milliseconds>(*it.restart_at - now)));
  }
  return out;
}

}  // namespace redirbootstrap
