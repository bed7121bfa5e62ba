#pragma once

// Files that a client or a configured directory names: only a regular file is read, and never
// more than a bound. A FIFO, a device, a socket or a directory is refused without being opened
// for reading, and the file is opened without blocking, so nothing waits on what it names.

#include "base/expected.h"

#include <cstdint>
#include <filesystem>
#include <string>

namespace orvane::cortex {

// The file's bytes, or why they were not read: the operating system's error text (a directory
// gives that of EISDIR), "not a regular file", or "file is larger than <max_bytes> bytes".
// A link is followed; what it leads to must be a regular file.
Expected<std::string, std::string> read_regular_file(const std::filesystem::path& path,
                                                     std::uint64_t max_bytes);

}  // namespace orvane::cortex
