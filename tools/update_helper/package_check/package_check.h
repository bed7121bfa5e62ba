#pragma once

// The package's SHA-256, as both sides of an installation check it: the helper before it asks
// for raised rights, and the runner once more on the raised side. Free of Qt, so the runner
// that root runs stays small.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace orvane::update_helper {

using Sha256 = std::array<unsigned char, 32>;

// The largest package either side takes: an NSIS installer cannot be larger than 2 GiB.
inline constexpr std::uint64_t kMaxPackageBytes = std::uint64_t{2} << 30;

// The digest written as exactly 64 hexadecimal digits of either case; nothing for any other
// text.
std::optional<Sha256> DecodeSha256(std::string_view hex);

// The SHA-256 of all bytes behind the descriptor, read from its start with pread, so its offset
// (which an installer run from it shares) does not move; nothing when they cannot be read to
// the end.
std::optional<Sha256> Sha256OfFile(int fd);

}  // namespace orvane::update_helper
