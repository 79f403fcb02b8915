// quorlix-redir-bs: starts one quorlix-redir per user of the product and
// keeps them running (see <redirbootstrap/bootstrap.h>).
//
//   quorlix-redir-bs               start in the background (returns once started)
//   quorlix-redir-bs --foreground  stay in the foreground (the systemd unit)
//   quorlix-redir-bs --refuse-served  at boot, before the network comes up
//                                   (quorlix-refusals.service): refuses the
//                                   mail connections of every user served
//                                   before the reboot, and ends
//   quorlix-redir-bs --help | --version
//
// QUORLIX_CONNECTION_RECORDS=yes in its environment (a drop-in of the unit:
// Environment=QUORLIX_CONNECTION_RECORDS=yes) has its redirectors log each
// diverted connection's records ("-r"); without it they log none, and a busy
// machine's journal keeps the lines that tell what the service does.
//
// SIGHUP reads every user's configuration again at once (it is read every
// 15 seconds anyway); SIGTERM or SIGINT stops the redirectors and ends. Their
// rules stay, so the users' new mail connections wait for the redirectors'
// return instead of reaching the servers unprotected; the uninstaller's
// "stop" and "all" and the package's removal take them away.
#include <redirbootstrap/bootstrap.h>

#include <platformlog/log.h>
#include <platformprocess/process.h>
#include <quorlix/build_config.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

namespace {

constexpr char kRuntimeFolder[] = "/run/quorlix";

std::string served_file() { return std::string(quorlix::build::state_folder) + "/served-users"; }

int usage(std::ostream& out, int status) {
  out << "Usage: quorlix-redir-bs [--foreground | --refuse-served]\n"
         "Starts quorlix-redir for every user whose ~/.quorlix/quorlix.conf exists, as root.\n"
         "  --foreground  stay in the foreground (as the systemd unit runs it)\n"
         "  --refuse-served  refuse the mail connections of the users served before the reboot, and end\n"
         "                (at boot, before the network comes up)\n"
         "  --help        show this text\n"
         "  --version     show the version\n";
  return status;
}

// One bootstrap at a time: a lock held for the program's life.
int take_lock() {
  if (::mkdir(kRuntimeFolder, 0755) != 0 && errno != EEXIST) return -1;
  const std::string path = std::string(kRuntimeFolder) + "/quorlix-redir-bs.lock";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return -2;
  }
  return fd;
}

int run(platformlog::Log& log, const std::vector<platformprocess::limit_shortfall>& limits_kept, bool records) {
  sigset_t signals;
  sigemptyset(&signals);
  for (int s : {SIGTERM, SIGINT, SIGHUP, SIGCHLD}) sigaddset(&signals, s);
  ::sigprocmask(SIG_BLOCK, &signals, nullptr);

  redirbootstrap::settings settings;
  settings.redirector = std::string(quorlix::build::install_folder) + "/quorlix-redir";
  settings.runtime_folder = kRuntimeFolder;
  settings.served_file = served_file();
  settings.connection_records = records;
  // Told to end while a scan runs: the signal waits (blocked) until the
  // loop takes it after the scan.
  settings.ending = [] {
    sigset_t waiting;
    sigemptyset(&waiting);
    ::sigpending(&waiting);
    return sigismember(&waiting, SIGTERM) == 1 || sigismember(&waiting, SIGINT) == 1;
  };
  redirbootstrap::supervisor supervisor(settings, log);
  log.write(std::string("quorlix-redir-bs started") +
            (records ? " (the redirectors log each connection's records: QUORLIX_CONNECTION_RECORDS=yes)" : ""));
  for (const platformprocess::limit_shortfall& limit : limits_kept) {
    // Root without the right to raise hard limits (no CAP_SYS_RESOURCE, as
    // on some virtual machines): the limit it was started with stays, for
    // the bootstrap and for every redirector it starts.
    log.write("Resource limit not restored: " + limit.describe() +
              "; the programs started with root's rights keep it");
  }

  auto next_scan = std::chrono::steady_clock::now();
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= next_scan) {
      try {
        supervisor.scan();
      } catch (const std::exception& e) {
        log.write(std::string("cannot prepare the redirectors: ") + e.what());
      }
      next_scan = now + settings.rescan_interval;
    }
    auto wait = std::min(std::chrono::duration_cast<std::chrono::milliseconds>(next_scan - now),
                         supervisor.next_wakeup());
    if (wait.count() < 10) wait = std::chrono::milliseconds(10);
    const timespec timeout{static_cast<time_t>(wait.count() / 1000), static_cast<long>(wait.count() % 1000) * 1000000};
    const int sig = ::sigtimedwait(&signals, nullptr, &timeout);
    if (sig == SIGTERM || sig == SIGINT) break;
    if (sig == SIGHUP) {
      // An administrator's reload: said, so that the lines of the users it
      // finds (their refusal first) are seen to follow from it.
      log.write("reload asked (SIGHUP): every user's configuration is read again now");
      next_scan = std::chrono::steady_clock::now();
    }
    supervisor.reap();
    supervisor.restart_due();
  }
  log.write("stopping the redirectors");
  supervisor.stop_all();
  log.write("quorlix-redir-bs ended");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string word = argc == 2 ? argv[1] : "";
  if (argc == 2 && word == "--help") return usage(std::cout, 0);
  if (argc == 2 && word == "--version") {
    std::cout << "quorlix-redir-bs " << quorlix::build::version_text << "\n";
    return 0;
  }
  const bool foreground = argc == 2 && word == "--foreground";
  const bool refuse_served = argc == 2 && word == "--refuse-served";
  if (argc > 2 || (argc == 2 && !foreground && !refuse_served)) return usage(std::cerr, 2);
  if (::geteuid() != 0 || ::getuid() != 0) {
    std::cerr << "quorlix-redir-bs: must be run by root\n";
    return 1;
  }
  const char* records_asked = std::getenv("QUORLIX_CONNECTION_RECORDS");
  const bool records = records_asked != nullptr && std::string(records_asked) == "yes";
  std::vector<platformprocess::limit_shortfall> limits_kept;
  try {
    limits_kept = platformprocess::take_clean_state();
  } catch (const std::exception& e) {
    std::cerr << "quorlix-redir-bs: " << e.what() << "\n";
    return 1;
  }
  const int lock = take_lock();
  if (lock == -2) {
    // Its refusals are the running bootstrap's to make (and to end).
    std::cout << "quorlix-redir-bs is already running\n";
    return 0;
  }
  if (lock < 0) {
    std::cerr << "quorlix-redir-bs: cannot lock " << kRuntimeFolder << ": " << std::strerror(errno) << "\n";
    return 1;
  }

  if (refuse_served) {
    // Under the bootstrap's lock, so that none runs meanwhile to end a
    // refusal this would make again (quorlix.service starts after this).
    platformlog::StreamLog log("quorlix-redir-bs", std::cout);
    const int failed = redirbootstrap::refuse_served(served_file(), log, redirbootstrap::set_firewall_refusals);
    return failed == 0 ? 0 : 1;
  }
  if (foreground) {
    platformlog::StreamLog log("quorlix-redir-bs");
    return run(log, limits_kept, records);
  }
  // In the background: the child keeps the lock, the caller gets status 0.
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child < 0) {
    std::cerr << "quorlix-redir-bs: cannot start in the background: " << std::strerror(errno) << "\n";
    return 1;
  }
  if (child > 0) return 0;
  ::setsid();
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null >= 0) {
    ::dup2(null, STDIN_FILENO);
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
    if (null > STDERR_FILENO) ::close(null);
  }
  platformlog::SyslogLog log("quorlix-redir-bs");
  return run(log, limits_kept, records);
}
