#pragma once

// Reading a small file that someone else named (a client, a configured directory): it may be
// a FIFO that never delivers, a device that never ends or a file far larger than expected, so
// only a regular file is read, and only up to a bound.

#include "base/expected.h"

#include <cstddef>
#include <filesystem>
#include <string>

namespace orvane::cortex::base {

// The whole file, or the reason it was not read: the system's error text when it cannot be
// opened or read ("No such file or directory (os error 2)", "Is a directory (os error 21)"),
// "not a regular file (a FIFO)" or "(a character device)", "(a block device)", "(a socket)"
// for anything else that is not a regular file (links are followed), or "file is larger
// than {limit} bytes". Nothing waits: a FIFO is refused without being opened for reading.
Expected<std::string, std::string> read_bounded_file(const std::filesystem::path& path,
                                                     std::size_t limit);

}  // namespace orvane::cortex::base
