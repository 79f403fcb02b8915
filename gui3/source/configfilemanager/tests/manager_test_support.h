// Stand-ins for the manager's tests: an engine that serves configuration
// texts from memory and notes what it was sent, and a clock that only moves
// when the manager sleeps.
#ifndef CONFIGFILEMANAGER_TESTS_MANAGER_TEST_SUPPORT_H
#define CONFIGFILEMANAGER_TESTS_MANAGER_TEST_SUPPORT_H

#include <configfilemanager/config_channel.h>
#include <configfilemanager/config_file_manager.h>
#include <configfilemanager/config_text.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <stdlib.h>

namespace manager_test {

class FakeClock : public ConfigFileManager::Clock {
 public:
  std::int64_t seconds() override { return m_now; }
  void sleepSeconds(int seconds) override { m_now += seconds; }
  std::int64_t m_now = 1000;
};

// Serves the texts it holds by name; a name it does not hold gets no
// answer. Records every fetch (with the clock's time) and every text sent,
// and notes when two calls overlap.
class FakeEngine : public ConfigChannel {
 public:
  explicit FakeEngine(FakeClock* clock = nullptr) : m_clock(clock) {}

  std::optional<std::string> getConfig(const std::string& name) override {
    Inside inside(*this);
    std::lock_guard<std::mutex> guard(m_lock);
    m_fetches.push_back({name, m_clock ? m_clock->seconds() : 0});
    if (m_unansweredFetches > 0) {
      --m_unansweredFetches;
      return std::nullopt;
    }
    const auto text = m_texts.find(name);
    if (text == m_texts.end()) return std::nullopt;
    return text->second;
  }

  bool putConfig(const std::string& name, const std::string& text) override {
    Inside inside(*this);
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_failPuts) {
      ++m_failedPuts;
      return false;
    }
    m_puts.emplace_back(name, text);
    m_texts[name] = text;
    return true;
  }

  void serve(const std::string& name, const std::string& text) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_texts[name] = text;
  }
  void silence(const std::string& name) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_texts.erase(name);
  }
  std::vector<std::pair<std::string, std::string>> puts() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_puts;
  }
  std::string lastPut() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_puts.empty() ? std::string() : m_puts.back().second;
  }

  struct Fetch {
    std::string name;
    std::int64_t at;
  };
  std::vector<Fetch> m_fetches;
  bool m_failPuts = false;
  int m_failedPuts = 0;
  // Fetches that get no answer before the engine answers again.
  int m_unansweredFetches = 0;
  std::atomic<int> m_overlaps{0};
  std::atomic<int> m_calls{0};
  // Time each call takes, to give overlapping callers a chance to meet.
  std::chrono::microseconds m_delay{0};

  // From hold() until release(), every call waits at its start: the test
  // keeps an exchange with the engine in flight for as long as it needs.
  void hold() {
    std::lock_guard<std::mutex> guard(m_gateLock);
    m_holding = true;
  }
  void release() {
    {
      std::lock_guard<std::mutex> guard(m_gateLock);
      m_holding = false;
    }
    m_gate.notify_all();
  }
  // Whether a call waits at the gate within `limit`.
  bool waitUntilHeld(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> guard(m_gateLock);
    return m_gate.wait_for(guard, limit, [this] { return m_held > 0; });
  }

 private:
  // Counts calls that begin while another is still running.
  struct Inside {
    explicit Inside(FakeEngine& e) : engine(e) {
      if (engine.m_running.fetch_add(1) != 0) ++engine.m_overlaps;
      ++engine.m_calls;
      if (engine.m_delay.count() > 0) std::this_thread::sleep_for(engine.m_delay);
      std::unique_lock<std::mutex> guard(engine.m_gateLock);
      if (engine.m_holding) {
        ++engine.m_held;
        engine.m_gate.notify_all();
        engine.m_gate.wait(guard, [this] { return !engine.m_holding; });
        --engine.m_held;
      }
    }
    ~Inside() { engine.m_running.fetch_sub(1); }
    FakeEngine& engine;
  };

  std::mutex m_gateLock;
  std::condition_variable m_gate;
  bool m_holding = false;
  int m_held = 0;

  FakeClock* m_clock;
  std::mutex m_lock;
  std::map<std::string, std::string> m_texts;
  std::vector<std::pair<std::string, std::string>> m_puts;
  std::atomic<int> m_running{0};
};

inline std::string endMarkerLine() { return std::string(CONFIG_END_MARKER) + "\n"; }

// Lower-case hexadecimal of a digest.
inline std::string hex(const ConfigDigest& digest) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : digest) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// A directory of its own under /tmp for one test, removed with all it holds.
class ScratchDir {
 protected:
  explicit ScratchDir(const std::string& prefix) {
    std::string pattern = "/tmp/" + prefix + "-XXXXXX";
    m_dir = ::mkdtemp(pattern.data());
  }
  ~ScratchDir() {
    std::error_code ignored;  // clean-up only: what cannot go stays in /tmp
    std::filesystem::remove_all(m_dir, ignored);
  }

  std::string path(const std::string& name) const { return m_dir + "/" + name; }

  std::string m_dir;
};

inline std::string contents(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void writeFile(const std::string& file, const std::string& text) {
  std::ofstream(file, std::ios::binary) << text;
}

}  // namespace manager_test

#endif  // CONFIGFILEMANAGER_TESTS_MANAGER_TEST_SUPPORT_H
