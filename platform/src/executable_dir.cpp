/*
 * Finds the running program through the kernel's /proc/self/exe link, so argv[0] and the working
 * directory play no part; a failed lookup yields nothing from either function.
 */
#include "orvane/platform/executable_dir.h"

#include <system_error>

namespace orvane::platform {

std::optional<std::filesystem::path> executable_path() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || path.empty()) {
    return std::nullopt;
  }
  return path;
}

std::optional<std::filesystem::path> executable_dir() {
  auto path = executable_path();
  if (!path || !path->has_parent_path()) {
    return std::nullopt;
  }
  return path->parent_path();
}

}  // namespace orvane::platform
