#pragma once

#include <QByteArray>

#include <optional>
#include <string_view>

namespace orvane::update_helper {

// The 32 bytes of a SHA-256 digest written as exactly 64 hexadecimal digits of either case;
// nothing for any other text.
std::optional<QByteArray> DecodeSha256Hex(std::string_view text);

// The SHA-256 of all bytes behind the descriptor, read from its start without moving its
// offset; nothing when they cannot be read to the end.
std::optional<QByteArray> Sha256OfDescriptor(int fd);

}  // namespace orvane::update_helper
