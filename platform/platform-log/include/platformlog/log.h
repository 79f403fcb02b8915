// The platform log of the desktop tools: one entry per text, in the order the
// texts were given, from any thread.
#pragma once

#include <mutex>
#include <ostream>
#include <string>
#include <vector>

namespace platformlog {

class Log {
 public:
  virtual ~Log() = default;
  // Writes one entry holding `text`. Never fails towards the caller: an entry
  // that cannot be written is lost.
  virtual void write(const std::string& text) = 0;
};

// Writes each entry as one line "<local time> <program>[<pid>] <text>" to a
// stream (standard error by default). Safe to use from several threads. A
// line the stream does not take (a full disk, a file size limit) is lost,
// the next one is tried again, and the first failure is kept.
class StreamLog : public Log {
 public:
  explicit StreamLog(std::string program);
  StreamLog(std::string program, std::ostream& out);
  void write(const std::string& text) override;
  // Why the first line that was not written failed ("File too large");
  // empty while every line was written.
  std::string failure() const;

 private:
  std::string program_;
  std::ostream& out_;
  mutable std::mutex mutex_;
  std::string failure_;
};

// Sends each entry to the system log (syslog(3)) with `program` as its ident,
// the process id, facility LOG_USER and priority LOG_NOTICE. The ident is
// kept by this object, which must outlive its use; one per process.
class SyslogLog : public Log {
 public:
  explicit SyslogLog(std::string program);
  ~SyslogLog() override;
  SyslogLog(const SyslogLog&) = delete;
  SyslogLog& operator=(const SyslogLog&) = delete;
  void write(const std::string& text) override;

 private:
  std::string ident_;
};

// Writes each entry to both logs, first to `first`. Both are borrowed.
class TeeLog : public Log {
 public:
  TeeLog(Log& first, Log& second) : first_(first), second_(second) {}
  void write(const std::string& text) override {
    first_.write(text);
    second_.write(text);
  }

 private:
  Log& first_;
  Log& second_;
};

// Keeps the entries in memory, for tests. Safe to use from several threads.
class MemoryLog : public Log {
 public:
  void write(const std::string& text) override;
  std::vector<std::string> entries() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> entries_;
};

}  // namespace platformlog
