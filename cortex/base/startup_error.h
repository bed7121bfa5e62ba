#pragma once

// The error value of start-up: a message, the chain of causes beneath it and, when the
// environment asks for it (ORVANE_CORTEX_BACKTRACE set to anything but "" or "0"), the stack
// at the point it was made. The process prints it once, as the error report.

#include <optional>
#include <string>
#include <vector>

#include "base/environment.h"

namespace orvane::cortex::base {

class StartupError {
 public:
  explicit StartupError(std::string message, std::vector<std::string> causes = {});

  // An error over `lower`: lower's message becomes the first cause, its causes follow.
  static StartupError wrap(std::string message, const StartupError& lower);

  const std::string& message() const { return message_; }
  const std::vector<std::string>& causes() const { return causes_; }
  const std::optional<std::string>& backtrace() const { return backtrace_; }

  StartupError& set_backtrace(std::optional<std::string> trace) {
    backtrace_ = std::move(trace);
    return *this;
  }

 private:
  std::string message_;
  std::vector<std::string> causes_;
  std::optional<std::string> backtrace_;
};

// "Error: " + message, then "Caused by:" and the causes, then "Stack backtrace:" and the
// trace, each section after an empty line, ending with a line end.
std::string format_error_report(const StartupError& error);

bool backtrace_enabled(const Environment& env = process_environment());

// The calling thread's stack, one frame a line.
std::string capture_backtrace();

// An operating-system error as its text and number, "Permission denied (os error 13)".
std::string os_error_text(int error_number);

}  // namespace orvane::cortex::base
