#pragma once

// Where the lensfun database directory is: the configured path, else a default search list
// beside the executable and in the configuration folders.
#include <filesystem>

namespace orvane::lens_detail {

std::filesystem::path GetExecutableDir();
std::filesystem::path CanonicalPath(const std::filesystem::path& path);
bool IsExistingDirectory(const std::filesystem::path& path);

// The first existing directory of the default search list, or an empty path.
std::filesystem::path DefaultDatabasePath();

// The canonical directory a configured path names (possibly empty).
std::filesystem::path ResolveDatabasePath(const std::filesystem::path& path);

}  // namespace orvane::lens_detail
