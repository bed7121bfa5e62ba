#pragma once

// A fresh directory under the system's temporary directory, removed with its content.

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace orvane::cortex::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Writes the bytes, creating parent directories.
void write_file(const std::filesystem::path& file, std::string_view bytes);

// A file of exactly `size` bytes that occupies no disk space.
void write_sparse_file(const std::filesystem::path& file, std::uint64_t size);

// Entries that are not regular files, for readers that must refuse them without waiting: a
// FIFO nobody writes to, and a Unix socket's file that nobody listens on.
void make_fifo(const std::filesystem::path& file);
void make_socket_file(const std::filesystem::path& file);

}  // namespace orvane::cortex::testing
