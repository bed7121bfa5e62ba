#pragma once

// Reading a small file that someone else named (a client, a configured directory) whole,
// through one checked descriptor (base/checked_file.h), with the refusal as text.

#include "base/expected.h"

#include <cstddef>
#include <filesystem>
#include <string>

namespace orvane::cortex::base {

// The whole file, or the reason it was not read: the system's error text when it cannot be
// opened or read ("No such file or directory (os error 2)", "Is a directory (os error 21)"),
// "not a regular file (a FIFO)" or "(a character device)", "(a block device)", "(a socket)"
// for anything else that is not a regular file (links are followed), or "file is larger
// than {limit} bytes". Nothing waits: a FIFO is opened without blocking and refused.
Expected<std::string, std::string> read_bounded_file(const std::filesystem::path& path,
                                                     std::size_t limit);

}  // namespace orvane::cortex::base
