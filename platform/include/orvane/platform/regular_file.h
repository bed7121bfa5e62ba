#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>

namespace orvane::platform {

// A file a library was pointed at (a log path, a data directory, a deployed source) may be a
// FIFO that never delivers, a device that never ends, a directory or a file far larger than
// anything it should hold. The name is opened without waiting and the opened descriptor is
// what is checked, so a name swapped between a look and the open changes nothing.

// What became of an open or a read: a descriptor (or -1) and, on failure, why.
struct RegularFileResult {
  int fd = -1;
  std::string error;  // "No such file or directory", "not a regular file", ...
};

// Opens `name` (relative to `directory_fd`, or to the working directory for AT_FDCWD) with
// `flags` plus O_NONBLOCK, O_CLOEXEC and O_NOCTTY, and keeps the descriptor only when it is a
// regular file; O_NONBLOCK is cleared again on it. `mode` is used when `flags` creates it.
RegularFileResult OpenRegularFile(int directory_fd, const std::filesystem::path& name, int flags, mode_t mode = 0);

// The whole content of the regular file `name` (opened as above for reading) when it holds at
// most `limit` bytes; false with `error` set otherwise. The file may grow while it is read:
// more than `limit` bytes in total is refused all the same.
bool ReadRegularFile(int directory_fd, const std::filesystem::path& name, std::uint64_t limit, std::string& contents,
                     std::string& error);

// Reads the rest of the opened file `fd` under the same bound.
bool ReadOpenedFile(int fd, std::uint64_t limit, std::string& contents, std::string& error);

// Writes all of `bytes` to `fd`, retrying interrupted and partial writes; false on an error.
bool WriteAll(int fd, const char* bytes, std::size_t size);

}  // namespace orvane::platform
