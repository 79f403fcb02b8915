// A user's redirector: its copy, its start, its end and its restart.
// Nothing here waits on a redirector: a stop is a signal, the end is
// collected when it comes.
#include "user_record.h"

#include <platformprocess/children.h>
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
#include <vector>

namespace redirbootstrap {

namespace {

using std::chrono::milliseconds;

// A redirector that ran at least this long before it ended did not end
// "quickly": its next start comes after the first pause again.
constexpr std::chrono::seconds kSettled{60};

// The redirector's exit status for a configuration it cannot use.
constexpr int kConfigurationRefused = 2;

// How long stop_every_redirector gives a killed redirector to be gone.
constexpr std::chrono::seconds kKilledGrace{2};

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what + ": " + std::strerror(errno)); }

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

// What the user's mail meets while no redirector of theirs runs.
std::string meanwhile(const user_record& r) {
  return r.firewall.refused.empty()
             ? "no refusal of the user's mail connections is in place meanwhile (see the lines above)"
             : "until one runs, the user's new mail connections are refused (or wait for it where its rules "
               "stay): none goes to a server unprotected";
}

std::string seconds_text(milliseconds pause) {
  const long long tenths = (pause.count() + 50) / 100;
  return std::to_string(tenths / 10) + (tenths % 10 != 0 ? "." + std::to_string(tenths % 10) : "") + " s";
}

}  // namespace

std::string copy_path(const std::string& runtime_folder, uid_t uid) {
  return runtime_folder + "/redir/" + std::to_string(uid) + ".conf";
}

void prepare_runtime_folder(const settings& s) {
  root_folder(s.runtime_folder, 0755);
  root_folder(s.runtime_folder + "/redir", 0700);
}

void write_copy(const context& c, uid_t uid, user_record& r, const std::string& text) {
  if (!r.copy.empty() && r.copy == text) return;
  prepare_runtime_folder(c.s);
  const std::string target = copy_path(c.s.runtime_folder, uid);
  const std::string temporary = target + ".new";
  ::unlink(temporary.c_str());
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) fail("cannot create " + temporary);
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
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
  r.copy = text;
}

void start_redirector(const context& c, uid_t uid, user_record& r) {
  redirector_state& it = r.redirector;
  it.restart_at.reset();
  it.reload_due = false;
  platformprocess::spawn_options options;
  options.clean = platformprocess::clean_state::always;
  options.no_input = true;
  // Should this program die without stopping them, its redirectors end
  // (their rules stay, so mail waits for the next ones) rather than live
  // on unsupervised.
  options.parent_death_signal = SIGTERM;
  std::vector<std::string> arguments = {"-c", copy_path(c.s.runtime_folder, uid), "-u", std::to_string(uid), "-f",
                                        std::to_string(c.s.rule_number)};
  if (c.s.connection_records) arguments.push_back("-r");
  try {
    it.pid = platformprocess::spawn(c.s.redirector, arguments, options);
    it.started = clock::now();
    r.firewall.rules_may_exist = true;
    c.log.write("quorlix-redir started for " + r.name + " (uid " + std::to_string(uid) + ", pid " +
                std::to_string(it.pid) + (r.queue != 0 ? ", queue " + std::to_string(r.queue) : "") + ")");
  } catch (const platformprocess::process_error& e) {
    it.pid = 0;
    it.quick_ends = std::min(it.quick_ends + 1, 16);
    it.restart_at = clock::now() + c.s.longest_pause;
    c.log.write("quorlix-redir cannot be started for " + r.name + ": " + e.what() + "; " + meanwhile(r) +
                "; tried again in " + seconds_text(c.s.longest_pause) + " (is " + c.s.redirector + " installed?)");
  }
}

void stop_redirector(const context& c, user_record& r) {
  redirector_state& it = r.redirector;
  if (it.pid <= 0 || it.kill_at) return;
  ::kill(it.pid, SIGTERM);
  it.kill_at = clock::now() + c.s.stop_timeout;
  it.restart_at.reset();
}

void kill_late(const context& c, user_record& r, clock::time_point now) {
  redirector_state& it = r.redirector;
  if (it.pid <= 0 || !it.kill_at || *it.kill_at > now) return;
  c.log.write("quorlix-redir for " + r.name + " did not end on SIGTERM: killed");
  ::kill(it.pid, SIGKILL);
  // Said once; its end is collected whenever it comes.
  it.kill_at = clock::time_point::max();
}

void collect_redirector(const context& c, uid_t uid, user_record& r) {
  redirector_state& it = r.redirector;
  int status = 0;
  if (it.pid <= 0 || !platformprocess::collect_if_ended(it.pid, &status)) return;
  it.pid = 0;
  it.reload_due = false;
  if (it.kill_at) {
    it.kill_at.reset();
    c.log.write("quorlix-redir for " + r.name + " stopped");
    if (r.stand == standing::served) {
      // Back while it was being stopped: its successor starts at once.
      it.restart_at.reset();
      return;
    }
    ::unlink(copy_path(c.s.runtime_folder, uid).c_str());
    r.copy.clear();
    return;
  }
  c.log.write("quorlix-redir for " + r.name + " " + end_text(status));
  if (WIFEXITED(status) && WEXITSTATUS(status) == kConfigurationRefused) {
    it.config_refused = true;
    c.log.write("quorlix-redir for " + r.name + " is started again once its configuration changes; " +
                meanwhile(r));
    return;
  }
  const bool quick = clock::now() - it.started < kSettled;
  it.quick_ends = quick ? std::min(it.quick_ends + 1, 16) : 1;
  milliseconds pause = c.s.restart_pause;
  for (int i = 1; i < it.quick_ends && pause < c.s.longest_pause; ++i) pause *= 2;
  pause = std::min(pause, c.s.longest_pause);
  it.restart_at = clock::now() + pause;
  // Each quick end is a start that may have failed (no queue, a firewall
  // it cannot use, a limit of the unit): said at each try.
  if (it.quick_ends > 1)
    c.log.write("quorlix-redir for " + r.name + " keeps ending (" + std::to_string(it.quick_ends) +
                " times in a row; its lines in the system log, ident quorlix-redir, say why): started again in " +
                seconds_text(pause) + "; " + meanwhile(r));
  else if (quick)
    c.log.write("quorlix-redir for " + r.name +
                " ended within a minute of its start (its lines in the system log, ident quorlix-redir, say why): "
                "started again in " +
                seconds_text(pause) + "; " + meanwhile(r));
}

bool restart_is_due(const user_record& r, clock::time_point now) {
  const redirector_state& it = r.redirector;
  return it.pid == 0 && !it.config_refused && (!it.restart_at || *it.restart_at <= now);
}

void stop_every_redirector(const context& c, user_map& users) {
  std::vector<user_record*> running;
  for (auto& [uid, r] : users)
    if (r.redirector.pid > 0) {
      ::kill(r.redirector.pid, SIGTERM);
      running.push_back(&r);
    }
  // Collected as they end, whatever their order; those left at the limit
  // are killed all at once, and given one moment together: however many
  // there are, the stop ends within stop_timeout and that moment.
  const auto collect = [&](clock::time_point until) {
    for (;;) {
      for (auto it = running.begin(); it != running.end();) {
        if (!platformprocess::collect_if_ended((*it)->redirector.pid)) {
          ++it;
          continue;
        }
        c.log.write("quorlix-redir for " + (*it)->name + " stopped");
        (*it)->redirector.pid = 0;
        (*it)->redirector.kill_at.reset();
        it = running.erase(it);
      }
      if (running.empty() || clock::now() >= until) return;
      std::this_thread::sleep_for(milliseconds(10));
    }
  };
  collect(clock::now() + c.s.stop_timeout);
  for (user_record* r : running) {
    c.log.write("quorlix-redir for " + r->name + " did not end on SIGTERM: killed");
    ::kill(r->redirector.pid, SIGKILL);
  }
  collect(clock::now() + kKilledGrace);
  for (user_record* r : running) {
    c.log.write("quorlix-redir for " + r->name + " (pid " + std::to_string(r->redirector.pid) +
                ") has not ended yet: left to end on its own");
    r->redirector.pid = 0;
  }
  for (auto& [uid, r] : users) {
    ::unlink(copy_path(c.s.runtime_folder, uid).c_str());
    r.copy.clear();
  }
}

}  // namespace redirbootstrap
