// Lines with a syslog priority, and the queue that passes them on in order
// from a thread of its own, so that a program that logs never waits for
// the system log. The desktop tools' entries are in log.h; a daemon that
// logs from its packet path uses these.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace platformlog {

class LineWriter {
 public:
  virtual ~LineWriter() = default;
  // Writes one finished line at `priority` (syslog's LOG_ERR ... LOG_DEBUG).
  // Never fails towards the caller: a line that cannot be written is lost.
  // May be called from several threads at once.
  virtual void write(int priority, const char* line) = 0;
};

// syslog(3). With an ident, opens the system log with it, the process id
// and facility LOG_USER (the ident is kept by this object, which must
// outlive its use; one such per process); without, lines go with whatever
// the process opened, or syslog's defaults.
class SyslogLineWriter : public LineWriter {
 public:
  SyslogLineWriter() = default;
  explicit SyslogLineWriter(std::string ident);
  ~SyslogLineWriter() override;
  SyslogLineWriter(const SyslogLineWriter&) = delete;
  SyslogLineWriter& operator=(const SyslogLineWriter&) = delete;
  void write(int priority, const char* line) override;

 private:
  std::string ident_;
};

// Keeps the lines in memory, in the order they came, for tests.
class RecordingLineWriter : public LineWriter {
 public:
  void write(int priority, const char* line) override;
  std::vector<std::pair<int, std::string>> lines() const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<int, std::string>> lines_;
};

// Passes lines to a writer from a thread of its own, in the order they were
// pushed, from any number of threads. push() never waits for the writer:
// it takes a lock held only to append or to swap the waiting lines out.
// The thread takes the lines in batches, at most one every `pause`: woken
// for every line, it would take the processor from the pushing threads as
// often as they log. More than `max_waiting` lines waiting are dropped, and
// their count is written as an error line after the batch.
class LineQueue {
 public:
  // Lines made on the queue's thread when their turn comes, handed to the
  // writer there: the pushing thread pays for a record, not for formatting.
  using Deferred = std::function<void(LineWriter&)>;

  // `writer` is borrowed and must outlive the queue. Starts the thread;
  // raises std::system_error when it cannot be started.
  explicit LineQueue(LineWriter& writer, std::size_t max_waiting = 65536,
                     std::chrono::milliseconds pause = std::chrono::milliseconds(10));
  // Writes every line still waiting, then ends the thread.
  ~LineQueue();
  LineQueue(const LineQueue&) = delete;
  LineQueue& operator=(const LineQueue&) = delete;

  void push(int priority, std::string line);
  void push(Deferred lines);
  // Returns once every line pushed before the call has been written.
  void flush();

 private:
  struct record {
    int priority;
    std::string line;
    Deferred deferred;
  };
  void add(record&& r);
  void run();

  LineWriter& writer_;
  const std::size_t max_waiting_;
  const std::chrono::milliseconds pause_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable written_;
  std::deque<record> waiting_;
  unsigned long pushed_ = 0, written_count_ = 0, dropped_ = 0;
  int flushing_ = 0;
  bool idle_ = false, stop_ = false;
  std::thread thread_;
};

}  // namespace platformlog
