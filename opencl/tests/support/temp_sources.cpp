/*
 * Creates a uniquely named temporary directory, writes files into it and deletes it with its
 * contents on destruction.
 */
#include "temp_sources.h"

#include <stdlib.h>

#include <fstream>
#include <stdexcept>

namespace orvane::test {

TempSources::TempSources() {
  std::string pattern = (std::filesystem::temp_directory_path() / "orvane-opencl-XXXXXX").string();
  // Replaces the X characters in place, so the string must be writable.
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("cannot create a temporary directory");
  }
  dir_ = pattern;
}

TempSources::~TempSources() {
  // The error code overload keeps the destructor from throwing.
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::filesystem::path TempSources::Write(std::string_view name, std::string_view text) const {
  const auto path = dir_ / name;
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

}  // namespace orvane::test
