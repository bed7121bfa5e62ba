#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "orvane/platform/file_descriptor.h"

namespace orvane::platform {

// A named file opened for reading without waiting on it (links are followed, nothing is
// created) and checked on that descriptor: a regular file. Nothing for a missing file, a
// directory, a FIFO, a device or a socket, so none of them is ever waited on or read from.
std::optional<FileDescriptor> open_regular_file(const std::filesystem::path& path);

// Reads `fd` from its current offset to its end, handing each piece to `consume`. False when a
// read fails, `consume` returns false, or more than `max_bytes` come (the file may have grown
// since it was measured), so the read always ends.
bool read_bounded(int fd, std::uint64_t max_bytes, const std::function<bool(const char*, std::size_t)>& consume);

// Writes all `size` bytes to `fd`; false when a write fails.
bool write_all(int fd, const char* bytes, std::size_t size);

// The whole content of the regular file at `path` when it holds at most `max_bytes`.
std::optional<std::string> read_regular_file(const std::filesystem::path& path, std::uint64_t max_bytes);

}  // namespace orvane::platform
