#pragma once

// Digests of a file read through its checked descriptor, so that what is hashed is the file
// that was checked and, for a model, the very file that is then loaded.

#include "base/checked_file.h"
#include "base/expected.h"

#include <span>
#include <string>

namespace orvane::cortex::base {

// Each byte as two lower-case hexadecimal digits, in byte order.
std::string hex_digest(std::span<const unsigned char> digest);

// SHA-256 of what the descriptor holds from its current position on, streamed in pieces of at
// most 1 MiB and bounded as CheckedFile::read_pieces bounds it.
Expected<std::string, FileRefusal> sha256_hex(CheckedFile& file);

// True when two hexadecimal digests are equal, in any ASCII case.
bool digests_match(std::string_view expected, std::string_view actual);

}  // namespace orvane::cortex::base
