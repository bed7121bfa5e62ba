/*
 * Reads a file whole and lists a directory's entry names in sorted order, for tests to compare.
 */
#pragma once

// Files of a fresh test directory (TempDir), read back for assertions.

#include "tests/support/temp_dir.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace orvane::cortex::testing {

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  // A file that cannot be opened yields an empty string, not an error.
  content << in.rdbuf();
  return content.str();
}

inline std::vector<std::string> file_names(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  if (!std::filesystem::exists(dir)) return names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  // Directory iteration has no specified order; sorting makes the result comparable.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace orvane::cortex::testing
