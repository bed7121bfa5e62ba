#pragma once

#include <string_view>

namespace orvane::update_helper::runner {

// Whether the bytes behind `fd`, read from its start, have the SHA-256 that `sha256_hex` names
// in 64 hexadecimal digits of either case. False for any other text, or bytes that cannot be
// read to their end.
bool HasSha256(int fd, std::string_view sha256_hex);

}  // namespace orvane::update_helper::runner
