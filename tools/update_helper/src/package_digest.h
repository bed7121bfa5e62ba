#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace orvane::update_helper {

// The 32 bytes of a SHA-256 digest written as exactly 64 hexadecimal digits of either case;
// nothing for any other text.
std::optional<QByteArray> DecodeSha256Hex(const QString& text);

// The SHA-256 of the file's bytes; nothing when it cannot be opened or read to its end.
std::optional<QByteArray> Sha256OfFile(const QString& path);

}  // namespace orvane::update_helper
