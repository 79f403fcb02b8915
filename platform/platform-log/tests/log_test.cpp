// The stream log writes whole lines with program name and pid.
#include <platformlog/log.h>

#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>
#include <thread>

namespace {

TEST(StreamLog, WritesOneLinePerEntryWithProgramAndPid) {
  std::ostringstream out;
  platformlog::StreamLog log("quorlix-launcher", out);
  log.write("checking ~/.quorlix");
  log.write("Adding /x to StartupItems");

  const std::string tag = " quorlix-launcher[" + std::to_string(::getpid()) + "] ";
  std::istringstream lines(out.str());
  std::string line;
  ASSERT_TRUE(std::getline(lines, line));
  EXPECT_NE(line.find(tag + "checking ~/.quorlix"), std::string::npos) << line;
  ASSERT_TRUE(std::getline(lines, line));
  EXPECT_NE(line.find(tag + "Adding /x to StartupItems"), std::string::npos) << line;
  EXPECT_FALSE(std::getline(lines, line));
}

// A stream that takes nothing: every line is tried, the first failure is
// kept, and a stream that took everything has none.
TEST(StreamLog, KeepsTheFirstFailureAndTriesEveryLine) {
  std::ostream refusing(nullptr);
  platformlog::StreamLog lost("quorlix-uninstaller", refusing);
  lost.write("Starting quorlix-uninstaller");
  lost.write("exiting quorlix-uninstaller");
  EXPECT_EQ(lost.failure(), "the stream refused it");

  std::ostringstream out;
  platformlog::StreamLog kept("quorlix-uninstaller", out);
  kept.write("Starting quorlix-uninstaller");
  EXPECT_EQ(kept.failure(), "");
}

TEST(MemoryLog, KeepsEntriesOfSeveralThreads) {
  platformlog::MemoryLog log;
  std::thread other([&] { for (int i = 0; i < 100; ++i) log.write("b"); });
  for (int i = 0; i < 100; ++i) log.write("a");
  other.join();
  EXPECT_EQ(log.entries().size(), 200u);
}

}  // namespace

namespace {

// The system log cannot be read back portably; what matters here is that a
// text full of format directives is sent as data, and that the tee reaches
// both sides in order.
TEST(TeeLog, WritesEveryEntryToBothLogsAndSyslogTakesTextAsData) {
  platformlog::MemoryLog memory;
  platformlog::SyslogLog system("quorlix-log-test");
  platformlog::TeeLog tee(memory, system);
  tee.write("quorlix-log-test %n%s%n %d");
  tee.write("second");
  EXPECT_EQ(memory.entries(), (std::vector<std::string>{"quorlix-log-test %n%s%n %d", "second"}));
}

}  // namespace
