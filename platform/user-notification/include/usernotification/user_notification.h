// An alert with one button, shown to the user of the current session; the
// caller waits for the answer.
#pragma once

#include <platformlog/log.h>

#include <string>

namespace usernotification {

struct Alert {
  std::string header;
  std::string message;
  std::string button;  // the one (default) button
};

enum class Response {
  Default,  // the user chose the button
  Other,    // any other answer: dismissed, end of input, unexpected text
  Failed,   // the alert could not be shown at all
};

class UserNotification {
 public:
  virtual ~UserNotification() = default;
  // Whether an alert could be shown and answered now (a caller that would
  // leave something half done without an answer asks first).
  virtual bool canAsk() = 0;
  // Shows the alert and blocks until it is answered; never throws.
  virtual Response displayAlert(const Alert& alert) = 0;
};

// Shows the alert as a prompt on a terminal and reads one line from it: an
// empty line or the button's word (letter case ignored, blanks around it and
// brackets allowed) is the button; anything else, or end of input, is Other.
// The terminal is the controlling terminal by default; tests give a file
// holding the answer as `input` and a scratch file as `output`. Without a
// terminal to read from nobody can choose the button: the answer is no
// (Other), and a line saying so goes to `log` when one is given.
class TerminalNotification : public UserNotification {
 public:
  explicit TerminalNotification(platformlog::Log* log = nullptr);
  TerminalNotification(std::string input, std::string output, platformlog::Log* log = nullptr);
  bool canAsk() override;
  Response displayAlert(const Alert& alert) override;

 private:
  std::string input_;
  std::string output_;
  platformlog::Log* log_;
};

}  // namespace usernotification
