/*
 * Makes a uniquely named directory on construction, writes files below it on request and deletes
 * the tree on destruction.
 */
#include "orvane/testing/temp_dir.h"

#include "orvane/testing/test_files.h"

#include <stdlib.h>

#include <stdexcept>
#include <string>
#include <system_error>

namespace orvane::testing {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "orvane-test-XXXXXX").string();
  // mkdtemp replaces the X's in place, so on success `pattern` holds the real path.
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("cannot create a temporary directory from " + pattern);
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  // The error_code overload reports a failed removal without throwing from the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path TempDir::write(const std::filesystem::path& relative,
                                     std::string_view bytes) const {
  const std::filesystem::path file = path_ / relative;
  write_file(file, bytes);
  return file;
}

}  // namespace orvane::testing
