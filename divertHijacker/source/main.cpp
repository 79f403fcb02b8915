// quorlix-redir: steers one user's outgoing mail connections into the local
// mail engine. Runs as root with the netfilter firewall and divert queues.
// This is the one place that ends the program: every failure reaches it as
// a redirector_error with its status.
#include <divertHijacker/divertHijacker.h>

#include <platformdivert/divert.h>
#include <platformfirewall/firewall.h>
#include <platformlog/line_queue.h>

#include <quorlix/build_config.h>

#include <sys/resource.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <string>

namespace {

// In the check-only mode the messages are the caller's: errors go to
// standard error, nothing to syslog.
class to_standard_error : public platformlog::LineWriter {
 public:
  void write(int priority, const char* line) override {
    if (priority > LOG_ERR) return;
    const char* message = std::strstr(line, ") ");
    std::string text = message != nullptr ? message + 2 : line;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    std::fprintf(stderr, "%s\n", text.c_str());
  }
};

// Every packet of a diverted connection waits in the kernel until the
// packet loop has answered it, so on a busy machine the loop's wake-ups
// must not wait behind every other program's time slices. The loop only
// runs while packets wait (it blocks in poll otherwise): its larger share
// costs the others nothing while no mail flows. The calling thread only;
// the monitor and the log thread keep theirs.
constexpr int PACKET_LOOP_NICE = -10;

void favour_this_thread() {
  if (::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), PACKET_LOOP_NICE) != 0)
    redir::log_info("The packet loop keeps its scheduling priority: %s", std::strerror(errno));
}

// "--check": the configuration checked and the rules it would install
// shown; the errors on standard error.
int check(const redir::options& opts) {
  redir::set_debug_logging(opts.debug);
  static to_standard_error errors;
  redir::log_to(&errors);
  try {
    redir::check_options(opts);
    redir::check_configuration(opts, std::cout);
    return 0;
  } catch (const redir::redirector_error& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return e.status();
  }
}

// For the package's removal: nothing of any redirector stays in the
// firewall. Status 0 only once nothing of ours is left.
int remove_all_rules() {
  try {
    platformfirewall::remove_all_until_gone(*platformfirewall::make_netfilter_firewall(), [](const std::string& why) {
      std::fprintf(stderr, "Removing the firewall rules of quorlix-redir: %s\n", why.c_str());
    });
    return 0;
  } catch (const platformfirewall::firewall_no_rights& e) {
    std::fprintf(stderr,
                 "Cannot remove the firewall rules of quorlix-redir: %s (this needs root with the right to change "
                 "the firewall, CAP_NET_ADMIN, where the rules are)\n",
                 e.what());
    return 1;
  } catch (const platformfirewall::firewall_error& e) {
    std::fprintf(stderr, "Cannot remove the firewall rules of quorlix-redir: %s\n", e.what());
    return 1;
  }
}

// The daemon: logging to syslog, then the redirector until a signal ends it.
int run(const redir::options& opts) {
  redir::open_log();
  redir::set_debug_logging(opts.debug);
  // Debugging shows everything, each connection's records too.
  redir::set_connection_records(opts.records || opts.debug);
  try {
    redir::check_options(opts);
    redir::install_signal_handlers();
    const auto divert = platformdivert::makeLinuxDivertService();
    const auto firewall = platformfirewall::make_netfilter_firewall();
    redir::redirector daemon(opts, {*divert, *firewall});
    daemon.start();
    favour_this_thread();
    daemon.run();
    return 0;
  } catch (const redir::redirector_error& e) {
    if (!e.console_text().empty()) {
      std::fputs(e.console_text().c_str(), stderr);
      std::fflush(stderr);
    }
    redir::log_error("%s", e.what());
    return e.status();
  } catch (const std::exception& e) {
    // Nothing else should come here; if something does, it ends the
    // program as a failure, said in the log.
    redir::log_error("quorlix-redir failed: %s", e.what());
    return 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const char* program = argc > 0 ? argv[0] : "quorlix-redir";
  redir::command_line line;
  try {
    line = redir::parse_command_line(argc, argv);
  } catch (const redir::usage_error& e) {
    std::fputs(e.console_text().c_str(), stdout);
    return e.status();
  }
  switch (line.what) {
    case redir::command::help:
      std::fputs(redir::help_text(program).c_str(), stdout);
      return 0;
    case redir::command::version:
      std::printf("quorlix-redir %s\n", quorlix::build::version_text);
      return 0;
    case redir::command::check:
      return check(line.opts);
    case redir::command::remove_all_rules:
      return remove_all_rules();
    case redir::command::run:
      break;
  }
  return run(line.opts);
}
