#pragma once

// An unrecoverable start-up failure: it escapes the server thread, which reports it the way
// the platform reports a crashed thread and ends the process with the "panicked" error.

#include <stdexcept>
#include <string>

namespace orvane::cortex::base {

// Where a panic was raised. std::source_location needs a compiler builtin that clang before
// 15 lacks with libstdc++ (the fuzz builds use clang 14); the file and line builtins it rests
// on are there in every compiler we build with.
class SourceLocation {
 public:
  static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                          unsigned line = __builtin_LINE()) {
    return SourceLocation(file, line);
  }
  constexpr const char* file_name() const { return file_; }
  constexpr unsigned line() const { return line_; }

 private:
  constexpr SourceLocation(const char* file, unsigned line) : file_(file), line_(line) {}
  const char* file_;
  unsigned line_;
};

class StartupPanic : public std::runtime_error {
 public:
  StartupPanic(const std::string& message, SourceLocation where)
      : std::runtime_error(message), where_(where) {}
  const SourceLocation& where() const { return where_; }

 private:
  SourceLocation where_;
};

[[noreturn]] inline void panic(const std::string& message,
                               SourceLocation where = SourceLocation::current()) {
  throw StartupPanic(message, where);
}

}  // namespace orvane::cortex::base
