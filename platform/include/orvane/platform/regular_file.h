#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "orvane/platform/file_descriptor.h"

namespace orvane::platform {

// A file a program or library was pointed at (an asset, a log path, a data directory, a
// deployed source) may be a FIFO that never delivers, a device that never ends, a directory or
// a file far larger than anything it should hold. The name is opened without waiting and the
// opened descriptor is what is checked, so a name swapped between a look and the open changes
// nothing.

// What became of an open: a descriptor the caller owns (or -1) and, on failure, why.
struct RegularFileResult {
  int fd = -1;
  std::string error;       // "No such file or directory", "not a regular file", ...
  int os_error = 0;        // the failed call's errno (EISDIR for a directory); 0 otherwise
  mode_t type = 0;         // the file type (S_IFMT bits) of a descriptor refused as not regular
  std::uint64_t size = 0;  // the size the opened file had when it was checked
};

// The one checked open: `name` (relative to `directory_fd`, or to the working directory for
// AT_FDCWD) with `flags` plus O_NONBLOCK, O_CLOEXEC and O_NOCTTY, keeping the descriptor only
// when it is a regular file. O_NONBLOCK is cleared again on it unless it lies on a kernel
// interface filesystem (see ordinary_filesystem.h), where a read that would wait fails with
// EAGAIN instead. `mode` is used when `flags` creates it. A refused descriptor is closed and
// its type told in `type`.
RegularFileResult open_regular_file_at(int directory_fd, const std::filesystem::path& name, int flags, mode_t mode = 0);

// The same for reading `path` (links are followed, nothing is created); nothing for a missing
// file, a directory, a FIFO, a device or a socket.
std::optional<FileDescriptor> open_regular_file(const std::filesystem::path& path);

// Reads `fd` from its current offset to its end, handing each piece to `consume`. False when a
// read fails (errno tells why), `consume` returns false, or more than `max_bytes` come (errno
// EFBIG; the file may have grown since it was measured), so the read always ends.
bool read_bounded(int fd, std::uint64_t max_bytes, const std::function<bool(const char*, std::size_t)>& consume);

// Reads the rest of the opened file `fd` when it holds at most `limit` bytes; false with
// `error` set otherwise.
bool read_opened_file(int fd, std::uint64_t limit, std::string& contents, std::string& error);

// The whole content of the regular file `name` (opened as above for reading) when it holds at
// most `limit` bytes; false with `error` set otherwise.
bool read_regular_file_at(int directory_fd, const std::filesystem::path& name, std::uint64_t limit,
                          std::string& contents, std::string& error);

// The whole content of the regular file at `path` when it holds at most `max_bytes`.
std::optional<std::string> read_regular_file(const std::filesystem::path& path, std::uint64_t max_bytes);

// Writes all `size` bytes to `fd`, retrying interrupted and partial writes; false on an error.
bool write_all(int fd, const char* bytes, std::size_t size);

}  // namespace orvane::platform
