#pragma once

// An unrecoverable start-up failure: it escapes the server thread, which reports it the way
// the platform reports a crashed thread and ends the process with the "panicked" error.

#include <source_location>
#include <stdexcept>
#include <string>

namespace orvane::cortex {

class StartupPanic : public std::runtime_error {
 public:
  StartupPanic(const std::string& message, std::source_location where)
      : std::runtime_error(message), where_(where) {}
  const std::source_location& where() const { return where_; }

 private:
  std::source_location where_;
};

[[noreturn]] inline void panic(const std::string& message,
                               std::source_location where = std::source_location::current()) {
  throw StartupPanic(message, where);
}

}  // namespace orvane::cortex
