#pragma once

// Files a test writes for the code under test and reads back for its assertions.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::testing {

// Writes the bytes, creating parent directories; throws std::runtime_error on failure.
void write_file(const std::filesystem::path& file, std::string_view bytes);

// A file of exactly `size` bytes that occupies no disk space.
void write_sparse_file(const std::filesystem::path& file, std::uint64_t size);

// Entries that are not regular files, for readers that must refuse them without waiting: a
// FIFO nobody writes to, and a Unix socket's file that nobody listens on.
void make_fifo(const std::filesystem::path& file);
void make_socket_file(const std::filesystem::path& file);

// The whole content of a regular file the test wrote or expects; "" when it cannot be opened.
std::string read_file(const std::filesystem::path& file);

// The sorted names of a directory's entries; empty when the directory does not exist.
std::vector<std::string> file_names(const std::filesystem::path& dir);

}  // namespace orvane::testing
