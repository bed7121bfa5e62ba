#pragma once

// Sets or removes one environment variable of this process for a scope and restores its
// previous value, or its absence, when the scope ends.
//
// Not thread-safe: setenv and unsetenv race with any other thread that reads the environment
// (getenv included). Use it only in single-threaded test set-up, before the code under test
// starts threads, and let it end after they have stopped.

#include <optional>
#include <string>

namespace orvane::testing {

class ScopedEnv {
 public:
  // `value` std::nullopt removes the variable for the scope.
  ScopedEnv(std::string name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

}  // namespace orvane::testing
