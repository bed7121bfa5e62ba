/*
 * Turns a written SHA-256 and a file's contents into the same 32-byte array, so a caller can
 * compare the two with ==. Both functions return nothing on failure, never a partial digest.
 */
#include "package_check.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <vector>

namespace orvane::update_helper {
namespace {

std::optional<unsigned char> HexValue(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned char>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned char>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<unsigned char>(c - 'A' + 10);
  return std::nullopt;
}

}  // namespace

std::optional<Sha256> DecodeSha256(std::string_view hex) {
  Sha256 digest{};
  // Checked first, so the loop can read two digits per byte without running past the end.
  if (hex.size() != digest.size() * 2) return std::nullopt;
  for (std::size_t i = 0; i < digest.size(); ++i) {
    const auto high = HexValue(hex[2 * i]);
    const auto low = HexValue(hex[2 * i + 1]);
    if (!high || !low) return std::nullopt;
    // The first digit is the high half: "a7" gives 10 << 4 | 7, which is 167.
    digest[i] = static_cast<unsigned char>(*high << 4 | *low);
  }
  return digest;
}

std::optional<Sha256> Sha256OfFile(int fd) {
  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) return std::nullopt;
  std::vector<unsigned char> chunk(std::size_t{1} << 20);
  off_t at = 0;
  for (;;) {
    const ssize_t got = ::pread(fd, chunk.data(), chunk.size(), at);
    // A signal interrupted the read before any data came, so the same offset is tried again.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    if (EVP_DigestUpdate(context.get(), chunk.data(), static_cast<std::size_t>(got)) != 1) return std::nullopt;
    // Advances by what was actually read, since pread may return less than a full chunk.
    at += got;
  }
  Sha256 digest{};
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(context.get(), digest.data(), &size) != 1 || size != digest.size()) return std::nullopt;
  return digest;
}

}  // namespace orvane::update_helper
