#include "orvane/testing/working_directory_guard.h"

#include <system_error>

namespace orvane::testing {

WorkingDirectoryGuard::WorkingDirectoryGuard(const std::filesystem::path& dir)
    : previous_(std::filesystem::current_path()) {
  std::filesystem::current_path(dir);
}

WorkingDirectoryGuard::~WorkingDirectoryGuard() {
  // A destructor must not throw; a directory that vanished leaves the process where it is.
  std::error_code ignored;
  std::filesystem::current_path(previous_, ignored);
}

}  // namespace orvane::testing
