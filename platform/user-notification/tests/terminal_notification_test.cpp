// Answers read from a file stand in for the user at the terminal.
#include <usernotification/user_notification.h>

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;
using usernotification::Response;

namespace {

const usernotification::Alert kAlert{"Quorlix Mail", "Operation suspended.", "Restart"};

class TerminalNotificationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/alert-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
  }
  void TearDown() override { fs::remove_all(root_); }

  Response answer(const std::string& text) {
    std::ofstream(root_ / "answer") << text;
    usernotification::TerminalNotification alert((root_ / "answer").string(),
                                                 (root_ / "prompt").string());
    return alert.displayAlert(kAlert);
  }

  fs::path root_;
};

TEST_F(TerminalNotificationTest, AnswersMapToResponses) {
  const std::vector<std::pair<std::string, Response>> cases = {
      {"\n", Response::Default},          {"Restart\n", Response::Default},
      {"  restart \n", Response::Default}, {"[Restart]\n", Response::Default},
      {"Cancel\n", Response::Other},       {"", Response::Other},
      {"Restart now\n", Response::Other},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(answer(text), expected) << "answer '" << text << "'";
  }
}

TEST_F(TerminalNotificationTest, PromptShowsHeaderMessageAndButton) {
  answer("\n");
  std::ifstream in(root_ / "prompt");
  std::ostringstream prompt;
  prompt << in.rdbuf();
  EXPECT_NE(prompt.str().find("Quorlix Mail\n\nOperation suspended.\n\n[Restart]"), std::string::npos);
}

TEST_F(TerminalNotificationTest, WithoutATerminalTheAnswerIsNoAndSaysWhy) {
  platformlog::MemoryLog log;
  const std::string none = (root_ / "none").string();
  usernotification::TerminalNotification alert(none, (root_ / "prompt").string(), &log);
  EXPECT_FALSE(alert.canAsk());
  EXPECT_EQ(alert.displayAlert(kAlert), Response::Other);
  EXPECT_EQ(log.entries(), std::vector<std::string>{"No terminal to ask \"Quorlix Mail\" on (" + none +
                                                    " cannot be opened): the answer is no"});
  std::ofstream(none) << "\n";
  EXPECT_TRUE(alert.canAsk());
}

}  // namespace
