// Priority lines: the system log, a recording for tests, and the queue that
// passes them on from a thread of its own.
#include <platformlog/line_queue.h>

#include <syslog.h>

#include <string>

namespace platformlog {

SyslogLineWriter::SyslogLineWriter(std::string ident) : ident_(std::move(ident)) {
  ::openlog(ident_.c_str(), LOG_PID, LOG_USER);
}

SyslogLineWriter::~SyslogLineWriter() {
  if (!ident_.empty()) ::closelog();
}

void SyslogLineWriter::write(int priority, const char* line) { ::syslog(priority, "%s", line); }

void RecordingLineWriter::write(int priority, const char* line) {
  std::lock_guard<std::mutex> lock(mutex_);
  lines_.emplace_back(priority, line);
}

std::vector<std::pair<int, std::string>> RecordingLineWriter::lines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

void RecordingLineWriter::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  lines_.clear();
}

LineQueue::LineQueue(LineWriter& writer, std::size_t max_waiting, std::chrono::milliseconds pause)
    : writer_(writer), max_waiting_(max_waiting), pause_(pause) {
  thread_ = std::thread([this] { run(); });
}

LineQueue::~LineQueue() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  ready_.notify_one();
  thread_.join();
}

void LineQueue::push(int priority, std::string line) { add(record{priority, std::move(line), nullptr}); }

void LineQueue::push(Deferred lines) { add(record{0, std::string(), std::move(lines)}); }

void LineQueue::add(record&& r) {
  bool wake;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++pushed_;
    if (waiting_.size() >= max_waiting_) {
      ++dropped_;
      ++written_count_;  // nothing left to wait for
      return;
    }
    waiting_.push_back(std::move(r));
    // Only an idle thread waits for a line; one that pauses takes what came
    // meanwhile when its pause is over.
    wake = idle_;
    idle_ = false;
  }
  if (wake) ready_.notify_one();
}

void LineQueue::flush() {
  std::unique_lock<std::mutex> lock(mutex_);
  const unsigned long target = pushed_;
  // A thread in its pause does not make the caller wait it out.
  ++flushing_;
  ready_.notify_one();
  written_.wait(lock, [&] { return written_count_ >= target; });
  --flushing_;
}

void LineQueue::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    idle_ = waiting_.empty();
    ready_.wait(lock, [this] { return stop_ || !waiting_.empty(); });
    idle_ = false;
    if (waiting_.empty() && stop_) return;
    std::deque<record> batch;
    batch.swap(waiting_);
    const unsigned long dropped = dropped_;
    dropped_ = 0;
    lock.unlock();
    for (const record& r : batch) {
      if (r.deferred)
        r.deferred(writer_);
      else
        writer_.write(r.priority, r.line.c_str());
    }
    if (dropped != 0) {
      const std::string line =
          std::to_string(dropped) + " log lines were dropped: they came faster than syslog took them";
      writer_.write(LOG_ERR, line.c_str());
    }
    lock.lock();
    written_count_ += batch.size();
    written_.notify_all();
    // Lines that come during the pause wait for its end (the stop and a
    // flush do not).
    ready_.wait_for(lock, pause_, [this] { return stop_ || (flushing_ != 0 && !waiting_.empty()); });
  }
}

}  // namespace platformlog
