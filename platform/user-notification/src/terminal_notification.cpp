// The alert as a terminal prompt.
#include <usernotification/user_notification.h>

#include <algorithm>
#include <cctype>
#include <fstream>

namespace usernotification {

namespace {

std::string lowered(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

}  // namespace

TerminalNotification::TerminalNotification(platformlog::Log* log)
    : TerminalNotification("/dev/tty", "/dev/tty", log) {}

TerminalNotification::TerminalNotification(std::string input, std::string output,
                                           platformlog::Log* log)
    : input_(std::move(input)), output_(std::move(output)), log_(log) {}

bool TerminalNotification::canAsk() { return std::ifstream(input_).is_open(); }

Response TerminalNotification::displayAlert(const Alert& alert) {
  std::ifstream in(input_);
  if (!in) {
    if (log_ != nullptr) {
      log_->write("No terminal to ask \"" + alert.header + "\" on (" + input_ +
                  " cannot be opened): the answer is no");
    }
    return Response::Other;
  }
  {
    // The prompt is a courtesy: an answer file works without a terminal.
    std::ofstream out(output_, std::ios::app);
    if (out) {
      out << "\n" << alert.header << "\n\n" << alert.message << "\n\n[" << alert.button
          << "] (press Return) " << std::flush;
    }
  }
  std::string line;
  if (!std::getline(in, line)) return Response::Other;
  std::string answer = trimmed(line);
  if (answer.size() >= 2 && answer.front() == '[' && answer.back() == ']') {
    answer = trimmed(answer.substr(1, answer.size() - 2));
  }
  if (answer.empty() || lowered(answer) == lowered(alert.button)) return Response::Default;
  return Response::Other;
}

}  // namespace usernotification
