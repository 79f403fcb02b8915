// The syslog logging.
#include <divertHijacker/log.h>

#include <divertHijacker/wrap.h>

#include <platformlog/line_queue.h>

#include <pthread.h>
#include <syslog.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace redir {

namespace {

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
void write_entry_lines(const entry_lines& e, unsigned long thread, platformlog::LineWriter& writer) {
  char line[LOG_LINE_MAX];
  char address[16];
  format_line(line, thread, e.head, e.slot);
  writer.write(LOG_INFO, line);
  format_ipv4(address, e.client_ip, sizeof address);
  format_line(line, thread, "   -> Client: %s:%d", address, e.client_port);
  writer.write(LOG_INFO, line);
  format_ipv4(address, e.server_ip, sizeof address);
  format_line(line, thread, "   -> Server: %s:%d", address, e.server_port);
  writer.write(LOG_INFO, line);
  format_ipv4(address, e.engine_ip, sizeof address);
  format_line(line, thread, "   -> Quorlix-Mail: %s:%d", address, e.engine_port);
  writer.write(LOG_INFO, line);
}

// Where lines go: a writer a test or the check set, else the log thread
// once open_log ran, else syslog at once.
std::atomic<platformlog::LineWriter*> chosen_writer{nullptr};
std::atomic<platformlog::LineQueue*> log_thread{nullptr};
std::atomic<bool> debug_on{false};
std::atomic<bool> records_on{false};

platformlog::LineWriter& direct_syslog() {
  static platformlog::SyslogLineWriter writer;
  return writer;
}

unsigned long this_thread() { return static_cast<unsigned long>(pthread_self()); }

void vlog(int priority, const char* format, va_list args) {
  // One buffer per call, so lines of threads logging at once never mix.
  char line[LOG_LINE_MAX];
  format_line(line, this_thread(), format, args);
  platformlog::LineWriter* writer = chosen_writer.load();
  if (writer == nullptr) {
    if (platformlog::LineQueue* queue = log_thread.load()) {
      queue->push(priority, line);
      return;
    }
    writer = &direct_syslog();
  }
  writer->write(priority, line);
}

}  // namespace

void open_log() {
  // The queue ends before the writer it borrows: what still waits at a
  // normal end is passed on.
  static platformlog::SyslogLineWriter syslog_writer("quorlix-redir");
  static platformlog::LineQueue queue(syslog_writer);
  log_thread = &queue;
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
  const unsigned long thread = this_thread();
  platformlog::LineWriter* writer = chosen_writer.load();
  if (writer == nullptr) {
    if (platformlog::LineQueue* queue = log_thread.load()) {
      queue->push([lines, thread](platformlog::LineWriter& to) { write_entry_lines(lines, thread, to); });
      return;
    }
    writer = &direct_syslog();
  }
  write_entry_lines(lines, thread, *writer);
}

void log_to(platformlog::LineWriter* writer) { chosen_writer = writer; }

void set_debug_logging(bool on) { debug_on.store(on, std::memory_order_relaxed); }

bool debug_logging() { return debug_on.load(std::memory_order_relaxed); }

void set_connection_records(bool on) { records_on.store(on, std::memory_order_relaxed); }

bool connection_records() { return records_on.load(std::memory_order_relaxed); }

}  // namespace redir
