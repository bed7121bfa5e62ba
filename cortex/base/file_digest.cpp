/*
 * Hashes a checked file with OpenSSL, and writes and compares digests as hexadecimal text. The
 * file is fed to the hash piece by piece, so it is not held in memory whole, and a failed read
 * gives the refusal instead of a partial digest.
 */
#include "base/file_digest.h"

#include <openssl/evp.h>

#include <memory>

namespace orvane::cortex::base {
namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string hex_digest(std::span<const unsigned char> digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(digest.size() * 2);
  for (unsigned char byte : digest) {
    // High half first: 0xAF gives "a", then "f".
    out += kHex[byte >> 4];
    out += kHex[byte & 0x0F];
  }
  return out;
}

// Reading moves the descriptor's position, so a second call without a rewind would hash only what
// is left.
Expected<std::string, FileRefusal> sha256_hex(CheckedFile& file) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                  &EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
    return unexpected(FileRefusal{0, "SHA-256 unavailable"});
  }
  auto read = file.read_pieces(
      [&](std::string_view piece) { EVP_DigestUpdate(context.get(), piece.data(), piece.size()); });
  if (!read) return unexpected(std::move(read).error());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // Sets `length` to 32 for SHA-256, so 64 digits are returned.
  EVP_DigestFinal_ex(context.get(), digest, &length);
  return hex_digest(std::span<const unsigned char>(digest, length));
}

bool digests_match(std::string_view expected, std::string_view actual) {
  if (expected.size() != actual.size()) return false;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    if (lower(expected[i]) != lower(actual[i])) return false;
  }
  return true;
}

}  // namespace orvane::cortex::base
