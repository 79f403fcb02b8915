// The redirector's typed failure: what ends the program, and how.
#pragma once

#include <stdexcept>
#include <string>

namespace redir {

// A failure that ends the program: the exit status, the line for the log
// (what()), and the text for standard error where the program prints one.
// Raised wherever it happens; main reports it and ends with the status.
class redirector_error : public std::runtime_error {
 public:
  redirector_error(int status, const std::string& log_line, std::string console_text = std::string())
      : std::runtime_error(log_line), status_(status), console_(std::move(console_text)) {}
  int status() const { return status_; }
  const std::string& console_text() const { return console_; }

 private:
  int status_;
  std::string console_;
};

}  // namespace redir
