#pragma once

// A fresh directory under the system's temporary directory, removed with its content when the
// object goes away.

#include <filesystem>
#include <string_view>

namespace orvane::testing {

class TempDir {
 public:
  // Throws std::runtime_error when no directory can be made.
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Writes `bytes` to `relative` inside the directory (creating parent folders) and returns
  // the file's path.
  std::filesystem::path write(const std::filesystem::path& relative, std::string_view bytes) const;

 private:
  std::filesystem::path path_;
};

}  // namespace orvane::testing
