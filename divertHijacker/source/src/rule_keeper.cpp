// The rule keeper's start, reload, checks and engine rules, and its thread.
#include <divertHijacker/rule_keeper.h>

#include <divertHijacker/failure.h>
#include <divertHijacker/log.h>

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace redir {

namespace {

// How often the thread looks who holds the engine ports that have rules of
// ours: another user's engine that takes one over must not find our rule
// taking its closing packets. A look is one socket lookup per port.
// A look, not an event: the kernel tells of a socket's end (its socket
// diagnostics' destroy groups) but never of a new listener, and a port
// taken over is a new listener after the end, while a port nobody holds
// keeps its rule. Each look wakes every redirector's thread: with hundreds
// of users, ten a second were a share of the machine. A packet of another
// user's connection that meets the rule before the look has it removed at
// once as well (and is sent again by its end).
constexpr std::chrono::milliseconds ENGINE_PORT_WATCH{250};
// How often a start asks a firewall that does not answer in time.
constexpr int START_TRIES = 3;

}  // namespace

// --- the engine ports ---------------------------------------------------------

void engine_port_set::note(const std::set<engine_port>& now) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A rule goes only when the user no longer holds its port (or at the
  // stop, after the packet loop).
  for (const auto& port : in_place_)
    if (now.count(port) == 0) retired_.insert(port);
  for (const auto& port : going_)
    if (now.count(port) == 0) retired_.insert(port);
  going_.clear();
  for (const auto& port : now) retired_.erase(port);
  in_place_ = now;
}

void engine_port_set::note_going(const std::set<engine_port>& now) {
  // Before the firewall is asked: from now on a new connection to such a
  // port waits for its rule to be added again, instead of being entered
  // while the rule is on its way out.
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = in_place_.begin(); it != in_place_.end();) {
    if (now.count(*it) != 0) {
      ++it;
      continue;
    }
    going_.insert(*it);
    it = in_place_.erase(it);
  }
}

bool engine_port_set::in_place(const engine_port& port) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return in_place_.count(port) != 0;
}

bool engine_port_set::retired(const engine_port& port) const {
  // A rule being removed right now still takes packets: they are the new
  // holder's as well.
  std::lock_guard<std::mutex> lock(mutex_);
  return retired_.count(port) != 0 || going_.count(port) != 0;
}

bool engine_port_set::any() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return !in_place_.empty();
}

std::set<engine_port> engine_port_set::in_place_now() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return in_place_;
}

// --- the keeper ---------------------------------------------------------------

rule_keeper::rule_keeper(platformfirewall::firewall& firewall, std::chrono::milliseconds check_interval)
    : firewall_(firewall), interval_(check_interval) {}

rule_keeper::~rule_keeper() {
  stop();
  if (answer_fd_ >= 0) ::close(answer_fd_);
}

kept_queues rule_keeper::prepare(owner who, const std::function<bool(std::uint16_t)>& queue_held, bool a_choice) {
  who_ = std::move(who);
  rules_ = std::make_unique<divert_rules>(firewall_, who_.number, who_.uid, *who_.owners);
  rules_->before_engine_rules_go([this] { engine_ports_.note_going(rules_->engine_ports()); });
  std::lock_guard<std::mutex> lock(rules_mutex_);
  // Without them no queue can be chosen that leaves every user's kept
  // rules leading to that user: the start ends.
  kept_queues kept;
  const auto read_kept = [&](bool everyones) {
    bool read = rules_->read_kept_queues(kept, everyones);
    for (int again = 0; !read && rules_->timed_out() && again < START_TRIES - 1; ++again) {
      log_info("The firewall did not answer in time: reading the rules again");
      read = rules_->read_kept_queues(kept, everyones);
    }
    if (!read && rules_->timed_out())
      throw redirector_error(1, "Setting firewall rules timeouted, restarting myself");
    if (!read) throw redirector_error(1, "Error setting interface/fwrules: " + rules_->last_error());
  };
  read_kept(a_choice);
  if (!a_choice && std::any_of(kept.own.begin(), kept.own.end(), queue_held)) read_kept(true);
  rules_->check_no_other_instance(kept, queue_held);
  return kept;
}

void rule_keeper::install(std::uint16_t queue, const std::vector<std::uint16_t>& ports, std::uint32_t engine_address) {
  queue_ = queue;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    shared_.ports = ports;
  }
  std::lock_guard<std::mutex> lock(rules_mutex_);
  rules_->take_engine_ports_listened(engine_address);
  // A firewall that did not answer in time (a busy machine) is asked
  // again before the start gives up: the rules of this user's last
  // instance may be in place, waiting for this one.
  bool set = rules_->set_fw_rules(queue_, ports);
  for (int again = 0; !set && rules_->timed_out() && again < START_TRIES - 1; ++again) {
    log_info("The firewall did not answer in time: setting the rules again");
    set = rules_->set_fw_rules(queue_, ports);
  }
  if (set) {
    engine_ports_.note(rules_->engine_ports());
    return;
  }
  // A start ends when its rules are not in place; with a firewall that did
  // not answer, what it did is unknown: left as it is.
  if (rules_->timed_out()) throw redirector_error(1, "Setting firewall rules timeouted, restarting myself");
  // Half a rule set would take packets that nobody answers, or pass some
  // connections unprotected: take back what this start added.
  const std::string reason = rules_->last_error();
  rules_->remove_added();
  throw redirector_error(1, "Error setting interface/fwrules: " + reason);
}

void rule_keeper::start() {
  if (answer_fd_ < 0) answer_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (answer_fd_ < 0)
    throw redirector_error(1, std::string("Cannot create fw-monitor thread: ") + std::strerror(errno));
  try {
    thread_ = std::thread(&rule_keeper::loop, this);
  } catch (const std::system_error& e) {
    throw redirector_error(1, std::string("Cannot create fw-monitor thread: ") + e.what());
  }
}

void rule_keeper::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    shared_.stop = true;
  }
  // A change of the thread's that waits behind others of ours (hundreds of
  // redirectors stopped at once) gives up instead: the rules stay as they
  // are, and the program ends within its stop's time.
  firewall_.abandon();
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  rules_done_.notify_all();
}

void rule_keeper::reload(const std::vector<std::uint16_t>& ports) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    shared_.ports = ports;
    ++shared_.reloads_asked;
  }
  wake_.notify_all();
}

bool rule_keeper::wait_for_rules(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return rules_done_.wait_for(lock, timeout,
                              [this] { return shared_.reloads_done == shared_.reloads_asked || shared_.stop; });
}

unsigned long rule_keeper::reloads_done() {
  std::lock_guard<std::mutex> lock(mutex_);
  return shared_.reloads_done;
}

bool rule_keeper::check() {
  std::lock_guard<std::mutex> lock(rules_mutex_);
  log_debug("Checking and repairing (if necessary) firewall rules");
  return apply(true);
}

bool rule_keeper::apply(bool read_first) {
  std::vector<std::uint16_t> ports;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ports = shared_.ports;
  }
  const bool set = rules_->set_fw_rules(queue_, ports, read_first);
  engine_ports_.note(rules_->engine_ports());
  return set;
}

void rule_keeper::want_engine_rule(const engine_port& port) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    shared_.wanted = port;
  }
  wake_.notify_all();
}

std::optional<engine_rule_answer> rule_keeper::take_answer() {
  std::uint64_t count = 0;
  if (::read(answer_fd_, &count, sizeof count) != static_cast<ssize_t>(sizeof count)) return std::nullopt;
  std::lock_guard<std::mutex> lock(mutex_);
  std::optional<engine_rule_answer> answer = std::move(shared_.answer);
  shared_.answer.reset();
  return answer;
}

void rule_keeper::ask_engine_rule_check() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    shared_.engine_check_asked = true;
  }
  wake_.notify_all();
}

void rule_keeper::add_wanted_engine_rule(std::unique_lock<std::mutex>& lock) {
  const engine_port wanted = *shared_.wanted;
  lock.unlock();
  engine_rule_answer answer;
  {
    std::lock_guard<std::mutex> rules_lock(rules_mutex_);
    std::vector<std::uint16_t> ports;
    {
      std::lock_guard<std::mutex> ports_lock(mutex_);
      ports = shared_.ports;
    }
    answer.added = rules_->add_engine_rule(queue_, ports, wanted.first, wanted.second);
    engine_ports_.note(rules_->engine_ports());
    if (!answer.added) answer.error = rules_->last_error();
    answer.holder = rules_->last_holder();
  }
  lock.lock();
  shared_.wanted.reset();
  shared_.answer = std::move(answer);
  const std::uint64_t one = 1;
  (void)!::write(answer_fd_, &one, sizeof one);
}

bool rule_keeper::an_engine_port_changed_hands() {
  // A port nobody holds keeps its rule here: the user's engine may be
  // starting again, and its connections' last packets still come from it.
  for (const auto& [address, port] : engine_ports_.in_place_now())
    if (engine_port_holder(*who_.owners, address, port, who_.uid) == port_holder::another_user) return true;
  return false;
}

void rule_keeper::watch_engine_ports(std::unique_lock<std::mutex>& lock,
                                     std::chrono::steady_clock::time_point& next_watch) {
  if (shared_.wanted || shared_.engine_check_asked || std::chrono::steady_clock::now() < next_watch) return;
  next_watch = std::chrono::steady_clock::now() + ENGINE_PORT_WATCH;
  lock.unlock();
  const bool taken = an_engine_port_changed_hands();
  lock.lock();
  // Its rule goes now, before that user's connections there end.
  if (taken) shared_.engine_check_asked = true;
}

bool rule_keeper::change_rules(bool due, bool reload) {
  bool set;
  if (!due) {
    // One change on what was read last (the port's rule alone for an
    // engine check): the next check reads it back.
    std::lock_guard<std::mutex> rules_lock(rules_mutex_);
    set = apply(false);
  } else {
    set = check();
  }
  // A change given up because the program ends is no failure.
  if (!set && !firewall_.abandoned()) {
    const std::string line =
        (reload ? "Error setting interface/fwrules: " : "Error checking/reparing fw-rules: ") + rules_->last_error();
    log_error("%s", line.c_str());
    log_info("The firewall rules in place stay; they are set again at the next check");
  }
  return set;
}

void rule_keeper::loop() {
  // The rules were set and checked just before the thread starts: its
  // first check comes one interval later, or with the first reload.
  std::unique_lock<std::mutex> lock(mutex_);
  auto next_check = std::chrono::steady_clock::now() + interval_;
  auto next_watch = std::chrono::steady_clock::now() + ENGINE_PORT_WATCH;
  // A firewall that fails or does not answer never ends the program: the
  // rules in place stay in force (a connection the opening rule diverts
  // waits in the queue, it never goes unprotected), and the change is made
  // at the next check. The reloads whose change failed wait for it too.
  unsigned long failed_reloads = shared_.reloads_done;
  for (;;) {
    // Without engine rules there is nothing to watch, and no reason to
    // wake up.
    const auto wake = engine_ports_.any() ? std::min(next_check, next_watch) : next_check;
    wake_.wait_until(lock, wake, [&] {
      return shared_.stop || shared_.wanted ||
             (shared_.reloads_asked != shared_.reloads_done && shared_.reloads_asked != failed_reloads) ||
             shared_.engine_check_asked;
    });
    if (shared_.stop) return;
    watch_engine_ports(lock, next_watch);
    if (shared_.wanted) {
      add_wanted_engine_rule(lock);
      continue;
    }
    const unsigned long asked = shared_.reloads_asked;
    const bool reload = asked != shared_.reloads_done && asked != failed_reloads;
    // An engine port with a rule of ours is held by another user now (a
    // packet or a new connection met it): its rule goes at once, not at the
    // next check. A reload's change does the same.
    const bool engine_check = shared_.engine_check_asked;
    shared_.engine_check_asked = false;
    if (!reload && !engine_check && std::chrono::steady_clock::now() < next_check) continue;
    lock.unlock();
    const bool due = !reload && !engine_check;
    const bool set = change_rules(due, reload);
    lock.lock();
    if (set && asked != shared_.reloads_done) {
      shared_.reloads_done = asked;
      log_info("Reinit done");
    }
    if (!set && reload) failed_reloads = asked;
    if (reload || due || !set) next_check = std::chrono::steady_clock::now() + interval_;
    rules_done_.notify_all();
  }
}

}  // namespace redir
