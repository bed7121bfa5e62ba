/*
 * Converts fixed-size SHA-256 digests to QByteArray, so that a decoded and a computed digest
 * compare with a plain ==, and passes a failure on as nullopt.
 */
#include "package_digest.h"

#include "package_check.h"

namespace orvane::update_helper {
namespace {

// Copies the bytes, so the result does not depend on the digest's lifetime.
QByteArray Bytes(const Sha256& digest) {
  return QByteArray(reinterpret_cast<const char*>(digest.data()), static_cast<qsizetype>(digest.size()));
}

}  // namespace

std::optional<QByteArray> DecodeSha256Hex(std::string_view text) {
  const auto digest = DecodeSha256(text);
  return digest ? std::optional(Bytes(*digest)) : std::nullopt;
}

std::optional<QByteArray> Sha256OfDescriptor(int fd) {
  const auto digest = Sha256OfFile(fd);
  return digest ? std::optional(Bytes(*digest)) : std::nullopt;
}

}  // namespace orvane::update_helper
