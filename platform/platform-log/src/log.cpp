// Stream and in-memory platform logs.
#include <platformlog/log.h>

#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>

namespace platformlog {

StreamLog::StreamLog(std::string program) : StreamLog(std::move(program), std::cerr) {}

StreamLog::StreamLog(std::string program, std::ostream& out)
    : program_(std::move(program)), out_(out) {}

void StreamLog::write(const std::string& text) {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(
                          now.time_since_epoch()).count() % 1000;
  std::tm local{};
  localtime_r(&seconds, &local);
  char stamp[40];
  const std::size_t length = std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  std::snprintf(stamp + length, sizeof stamp - length, ".%03d", static_cast<int>(millis));

  // One write per entry, so that lines of two threads never interleave.
  const std::string line = std::string(stamp) + " " + program_ + "[" +
                           std::to_string(static_cast<long>(::getpid())) + "] " + text + "\n";
  std::lock_guard<std::mutex> lock(mutex_);
  errno = 0;
  out_ << line << std::flush;
  if (out_) return;
  if (failure_.empty()) failure_ = errno != 0 ? std::strerror(errno) : "the stream refused it";
  out_.clear();
}

std::string StreamLog::failure() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return failure_;
}

SyslogLog::SyslogLog(std::string program) : ident_(std::move(program)) {
  // openlog keeps the pointer, not the text.
  ::openlog(ident_.c_str(), LOG_PID, LOG_USER);
}

SyslogLog::~SyslogLog() { ::closelog(); }

void SyslogLog::write(const std::string& text) {
  // The text is data, never a format.
  ::syslog(LOG_NOTICE, "%s", text.c_str());
}

void MemoryLog::write(const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  entries_.push_back(text);
}

std::vector<std::string> MemoryLog::entries() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_;
}

}  // namespace platformlog
