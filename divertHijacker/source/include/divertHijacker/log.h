// The redirector's syslog logging.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platformlog {
class LineWriter;
}

namespace redir {

// Opens syslog with the ident "quorlix-redir", LOG_PID and LOG_USER, and
// starts the thread that passes the lines on to it, in their order, so that
// logging never waits for syslog (platformlog::LineQueue; the lines still
// waiting are passed on when the program ends normally). Without it, lines
// go to syslog at once.
void open_log();

// printf-style; each line is "(pid=0x%05lx) " with the calling thread's
// handle and the message, cut to LOG_LINE_MAX - 1 characters, and goes to
// syslog at LOG_DEBUG, LOG_INFO or LOG_ERR. Debug lines only while debug
// logging is on (set_debug_logging); otherwise log_debug returns at once,
// nothing formatted.
constexpr std::size_t LOG_LINE_MAX = 10240;
void log_debug(const char* format, ...) __attribute__((format(printf, 1, 2)));
void log_info(const char* format, ...) __attribute__((format(printf, 1, 2)));
void log_error(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The four info lines that tell of a connection table entry: `head` (a
// format with one %d, for the slot), then "   -> Client: %s:%d",
// "   -> Server: %s:%d" and "   -> Quorlix-Mail: %s:%d", each with the
// calling thread's handle in its prefix as any line. They are made on the
// log thread, in their place among the other lines: the packet loop, which
// tells of every new and every ended connection, pays for a record, not
// for four formatted lines.
struct entry_lines {
  const char* head;  // a string literal: it outlives the record
  int slot;
  std::uint32_t client_ip;
  int client_port;
  std::uint32_t server_ip;
  int server_port;
  std::uint32_t engine_ip;
  int engine_port;
};
void log_entry_lines(const entry_lines& lines);

// Lines go to `writer` from now on, at once, on the thread that logs (a
// test's recording, the check's standard error); nullptr puts syslog back
// (through the log thread once open_log ran). `writer` is borrowed until
// it is replaced; it may be called from any thread.
void log_to(platformlog::LineWriter* writer);

// Debug lines are made only when asked for ("-d"): off at start.
void set_debug_logging(bool on);
bool debug_logging();

// The records of each diverted connection, when it starts and when it
// ends (four info lines each, log_entry_lines), are made only when asked
// for ("-r", or "-d" with everything else): off at start. A busy user's connections would otherwise
// fill the system log and have the lines that matter dropped among them.
// The connection table shown on SIGUSR1 is made whatever this says.
void set_connection_records(bool on);
bool connection_records();

}  // namespace redir
