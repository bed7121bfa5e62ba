#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace orvane::test {

// A fresh directory for kernel sources written by a test, removed when it ends.
class TempSources {
 public:
  TempSources();
  TempSources(const TempSources&) = delete;
  TempSources& operator=(const TempSources&) = delete;
  ~TempSources();

  // Writes `text` to `name` inside the directory and returns its absolute path.
  std::filesystem::path Write(std::string_view name, std::string_view text) const;
  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
};

}  // namespace orvane::test
