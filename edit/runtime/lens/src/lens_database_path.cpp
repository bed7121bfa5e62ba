/*
 * Turns a configured path into the canonical directory of a lens database. ResolveDatabasePath
 * takes an existing absolute directory as given and looks for a relative path beside the
 * executable before the working directory; if nothing matches, DefaultDatabasePath walks its own
 * list in the same spirit. Order decides, because the first candidate that exists as a directory
 * wins, and an empty result means none did.
 */
#include "lens_database_path.h"

#include <system_error>
#include <vector>

#include "orvane/platform/executable_dir.h"

namespace orvane::lens_detail {

namespace fs = std::filesystem;

fs::path GetExecutableDir() { return CanonicalPath(platform::executable_dir().value_or(fs::path())); }

// weakly_canonical resolves links in the part of the path that exists and accepts a missing tail;
// if it fails, the path is only tidied as text. Empty stays empty, so callers can test for an
// unknown executable directory.
fs::path CanonicalPath(const fs::path& path) {
  if (path.empty()) {
    return {};
  }
  std::error_code ec;
  fs::path canonical = fs::weakly_canonical(path, ec);
  if (ec) {
    return path.lexically_normal();
  }
  return canonical;
}

bool IsExistingDirectory(const fs::path& path) {
  if (path.empty()) {
    return false;
  }
  // The error_code overload keeps a missing or unreadable path from throwing.
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  return !ec && fs::is_directory(status);
}

fs::path DefaultDatabasePath() {
  std::vector<fs::path> candidates;
  const fs::path exe_dir = GetExecutableDir();
  // Joined to an empty directory, these names would become relative to the working directory and
  // come ahead of the configured folder.
  if (!exe_dir.empty()) {
    candidates.push_back(exe_dir / "lens_calib");
    candidates.push_back(exe_dir / "config" / "lens_calib");
  }
  candidates.push_back(fs::path(ORVANE_LENS_CONFIG_DIR) / "lens_calib");
  candidates.push_back(fs::path("config") / "lens_calib");
  candidates.push_back(fs::path("src") / "config" / "lens_calib");
  candidates.push_back(fs::path("orvane") / "src" / "config" / "lens_calib");
  for (const fs::path& candidate : candidates) {
    if (IsExistingDirectory(candidate)) {
      return CanonicalPath(candidate);
    }
  }
  return {};
}

fs::path ResolveDatabasePath(const fs::path& path) {
  if (path.empty()) {
    return DefaultDatabasePath();
  }
  if (path.is_absolute() && IsExistingDirectory(path)) {
    return CanonicalPath(path);
  }
  std::vector<fs::path> candidates;
  const fs::path exe_dir = GetExecutableDir();
  if (path.is_relative() && !exe_dir.empty()) {
    candidates.push_back(exe_dir / path);
    candidates.push_back(exe_dir / "config" / path);
    // A path ending in a separator has no file name; joined, it would name the executable's
    // own directory.
    if (!path.filename().empty()) {
      // "data/lens_calib" is thus also tried as plain "lens_calib" beside the executable.
      candidates.push_back(exe_dir / path.filename());
      candidates.push_back(exe_dir / "config" / path.filename());
    }
  }
  candidates.push_back(path);
  for (const fs::path& candidate : candidates) {
    if (IsExistingDirectory(candidate)) {
      return CanonicalPath(candidate);
    }
  }
  return DefaultDatabasePath();
}

}  // namespace orvane::lens_detail
