#pragma once

// Makes a directory the process's working directory for a scope and restores the previous one
// when the scope ends, also when a failed assertion or an exception leaves it. The working
// directory belongs to the whole process: only for single-threaded test set-up.

#include <filesystem>

namespace orvane::testing {

class WorkingDirectoryGuard {
 public:
  // Throws std::filesystem::filesystem_error when `dir` cannot be entered.
  explicit WorkingDirectoryGuard(const std::filesystem::path& dir);
  ~WorkingDirectoryGuard();
  WorkingDirectoryGuard(const WorkingDirectoryGuard&) = delete;
  WorkingDirectoryGuard& operator=(const WorkingDirectoryGuard&) = delete;

 private:
  std::filesystem::path previous_;
};

}  // namespace orvane::testing
