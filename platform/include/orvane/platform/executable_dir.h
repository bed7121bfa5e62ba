#pragma once

#include <filesystem>
#include <optional>

namespace orvane::platform {

// Full path of the running executable, or nothing when the system cannot tell.
std::optional<std::filesystem::path> executable_path();

// Directory that holds the running executable, or nothing when it cannot be found.
std::optional<std::filesystem::path> executable_dir();

}  // namespace orvane::platform
