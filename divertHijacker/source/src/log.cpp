// The syslog logging.
#include <divertHijacker/log.h>

#include <divertHijacker/wrap.h>

#include <pthread.h>
#include <syslog.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

namespace redir {

namespace {

void syslog_writer(int priority, const char* line) { syslog(priority, "%s", line); }

// One line, or the lines of a connection table entry, still to be written.
struct log_record {
  int priority;
  std::string line;  // finished, prefix and all
  bool entry = false;
  entry_lines lines{};
  unsigned long thread = 0;  // the handle in an entry's prefixes
};

// A line's prefix, "(pid=0x%05lx) " with a thread's handle, then the
// message; cut to LOG_LINE_MAX - 1 characters.
void format_line(char (&line)[LOG_LINE_MAX], unsigned long thread, const char* format, va_list args) {
  const int prefix = std::snprintf(line, sizeof line, "(pid=0x%05lx) ", thread);
  if (prefix >= 0 && static_cast<std::size_t>(prefix) < sizeof line)
    std::vsnprintf(line + prefix, sizeof line - prefix, format, args);
}

void format_line(char (&line)[LOG_LINE_MAX], unsigned long thread, const char* format, ...) {
  va_list args;
  va_start(args, format);
  format_line(line, thread, format, args);
  va_end(args);
}

// The four lines of an entry, each handed to `writer`.
void write_entry_lines(const entry_lines& e, unsigned long thread, log_writer writer) {
  char line[LOG_LINE_MAX];
  char address[16];
  format_line(line, thread, e.head, e.slot);
  writer(LOG_INFO, line);
  format_ipv4(address, e.client_ip, sizeof address);
  format_line(line, thread, "   -> Client: %s:%d", address, e.client_port);
  writer(LOG_INFO, line);
  format_ipv4(address, e.server_ip, sizeof address);
  format_line(line, thread, "   -> Server: %s:%d", address, e.server_port);
  writer(LOG_INFO, line);
  format_ipv4(address, e.engine_ip, sizeof address);
  format_line(line, thread, "   -> Quorlix-Mail: %s:%d", address, e.engine_port);
  writer(LOG_INFO, line);
}

// Lines go to syslog from a thread of their own, in the order they were
// made: a system call per line, a dozen lines per new connection, would
// otherwise hold up the connection they tell of. The thread takes the
// lines in batches, at most one every BATCH_PAUSE: woken for every line, it
// would take the processor from the connections as often as they log.
class syslog_thread {
 public:
  void start() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  }
  // False when no thread runs: the caller writes the line itself.
  bool push(log_record&& record) {
    bool wake;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!thread_.joinable()) return false;
      if (lines_.size() >= MAX_WAITING) {
        ++dropped_;
        return true;
      }
      lines_.push_back(std::move(record));
      // Only an idle thread waits for a line; one that pauses takes what
      // came meanwhile when its pause is over.
      wake = idle_;
      idle_ = false;
    }
    if (wake) ready_.notify_one();
    return true;
  }
  ~syslog_thread() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    ready_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

 private:
  static constexpr std::size_t MAX_WAITING = 65536;
  static constexpr std::chrono::milliseconds BATCH_PAUSE{10};
  void run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      idle_ = lines_.empty();
      ready_.wait(lock, [this] { return stop_ || !lines_.empty(); });
      idle_ = false;
      if (lines_.empty() && stop_) return;
      std::deque<log_record> batch;
      batch.swap(lines_);
      const unsigned long dropped = dropped_;
      dropped_ = 0;
      lock.unlock();
      for (const log_record& record : batch) {
        if (record.entry)
          write_entry_lines(record.lines, record.thread, &syslog_writer);
        else
          syslog(record.priority, "%s", record.line.c_str());
      }
      if (dropped != 0) syslog(LOG_ERR, "%lu log lines were dropped: they came faster than syslog took them", dropped);
      lock.lock();
      // Lines that come during the pause wait for its end (the stop does
      // not).
      ready_.wait_for(lock, BATCH_PAUSE, [this] { return stop_; });
    }
  }
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<log_record> lines_;
  unsigned long dropped_ = 0;
  bool idle_ = false;
  bool stop_ = false;
  std::thread thread_;
};

syslog_thread& background() {
  static syslog_thread thread;
  return thread;
}

std::atomic<log_writer> current_writer{&syslog_writer};
std::atomic<bool> debug_on{false};

unsigned long this_thread() { return static_cast<unsigned long>(pthread_self()); }

void vlog(int priority, const char* format, va_list args) {
  // One buffer per call, so lines of threads logging at once never mix.
  char line[LOG_LINE_MAX];
  format_line(line, this_thread(), format, args);
  const log_writer writer = current_writer.load();
  if (writer == &syslog_writer && background().push(log_record{priority, line})) return;
  writer(priority, line);
}

}  // namespace

void open_log() {
  openlog("quorlix-redir", LOG_PID, LOG_USER);
  background().start();
}

void log_debug(const char* format, ...) {
  if (!debug_on.load(std::memory_order_relaxed)) return;
  va_list args;
  va_start(args, format);
  vlog(LOG_DEBUG, format, args);
  va_end(args);
}

void log_info(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vlog(LOG_INFO, format, args);
  va_end(args);
}

void log_error(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vlog(LOG_ERR, format, args);
  va_end(args);
}

void log_entry_lines(const entry_lines& lines) {
  const log_writer writer = current_writer.load();
  if (writer == &syslog_writer) {
    log_record record{LOG_INFO, std::string()};
    record.entry = true;
    record.lines = lines;
    record.thread = this_thread();
    if (background().push(std::move(record))) return;
  }
  write_entry_lines(lines, this_thread(), writer);
}

void set_log_writer(log_writer writer) { current_writer = writer ? writer : &syslog_writer; }

void set_debug_logging(bool on) { debug_on.store(on, std::memory_order_relaxed); }

}  // namespace redir
