// The line queue: order kept across pushes and deferred lines, nothing lost
// at the end, a full queue's drops told, and a writer that blocks never
// holding up the pushing thread.
#include <platformlog/line_queue.h>

#include <gtest/gtest.h>

#include <syslog.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using platformlog::LineQueue;
using platformlog::LineWriter;
using platformlog::RecordingLineWriter;

// A recording that holds the queue's thread at its first line until let go.
class held_writer : public LineWriter {
 public:
  void write(int priority, const char* line) override {
    std::unique_lock<std::mutex> lock(mutex_);
    entered_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return released_; });
    lines_.emplace_back(priority, line);
  }
  void wait_entered() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return entered_; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  std::vector<std::pair<int, std::string>> lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool entered_ = false, released_ = false;
  std::vector<std::pair<int, std::string>> lines_;
};

}  // namespace

// Each thread's lines keep their order, deferred ones in their place, and
// the queue's end writes what still waits.
TEST(LineQueue, KeepsEachThreadsOrderAndWritesEverythingAtItsEnd) {
  RecordingLineWriter recording;
  constexpr int kThreads = 3, kLines = 2000;
  {
    LineQueue queue(recording);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&queue, t] {
        for (int i = 0; i < kLines; ++i) {
          if (i % 10 == 0)
            queue.push([t, i](LineWriter& w) {
              w.write(LOG_INFO, (std::to_string(t) + " " + std::to_string(i) + " a").c_str());
              w.write(LOG_INFO, (std::to_string(t) + " " + std::to_string(i) + " b").c_str());
            });
          else
            queue.push(LOG_DEBUG, std::to_string(t) + " " + std::to_string(i));
        }
      });
    for (std::thread& t : threads) t.join();
  }
  const auto lines = recording.lines();
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * (kLines + kLines / 10)));
  std::vector<std::string> seen[kThreads];
  for (const auto& [priority, line] : lines) seen[line[0] - '0'].push_back(line);
  for (int t = 0; t < kThreads; ++t) {
    std::vector<std::string> expected;
    for (int i = 0; i < kLines; ++i) {
      const std::string head = std::to_string(t) + " " + std::to_string(i);
      if (i % 10 == 0) {
        expected.push_back(head + " a");
        expected.push_back(head + " b");
      } else {
        expected.push_back(head);
      }
    }
    EXPECT_EQ(seen[t], expected) << "thread " << t;
  }
}

// A writer that does not return holds up no pusher: past the limit lines
// are dropped, and once the writer goes on, their count follows the batch.
TEST(LineQueue, AFullQueueDropsAndTellsHowMany) {
  held_writer writer;
  LineQueue queue(writer, 4);
  queue.push(LOG_INFO, "first");
  writer.wait_entered();
  for (int i = 0; i < 10; ++i) queue.push(LOG_INFO, "line " + std::to_string(i));
  writer.release();
  queue.flush();
  const std::vector<std::pair<int, std::string>> expected = {
      {LOG_INFO, "first"},  {LOG_INFO, "line 0"}, {LOG_INFO, "line 1"}, {LOG_INFO, "line 2"},
      {LOG_INFO, "line 3"}, {LOG_ERR, "6 log lines were dropped: they came faster than syslog took them"}};
  EXPECT_EQ(writer.lines(), expected);
}

// flush() returns once what was pushed is written, without waiting out
// the thread's pause between batches.
TEST(LineQueue, FlushDoesNotWaitOutThePause) {
  RecordingLineWriter recording;
  LineQueue queue(recording, 16, std::chrono::hours(1));
  queue.push(LOG_INFO, "one");
  queue.flush();
  queue.push(LOG_INFO, "two");
  queue.flush();
  EXPECT_EQ(recording.lines(), (std::vector<std::pair<int, std::string>>{{LOG_INFO, "one"}, {LOG_INFO, "two"}}));
}
