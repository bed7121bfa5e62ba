#include "service/embedding/model_files.h"
#include "base/unicode_text.h"

#include "base/text_format.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

namespace orvane::cortex::service::embedding {
namespace {

constexpr std::size_t kReadChunk = 1024 * 1024;

std::string system_error_text(int error) { return std::strerror(error); }

// Closes the descriptor on every way out.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileDescriptor& operator=(FileDescriptor&&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

base::Result<FileDescriptor> open_for_reading(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return base::make_error(fmt::format("failed to open {}", base::path_text(file)),
                            system_error_text(errno));
  }
  return FileDescriptor(fd);
}

// Reads the descriptor to its end, handing each piece to `consume`.
template <typename Consume>
base::Status read_all(const FileDescriptor& fd, const std::filesystem::path& file,
                      Consume consume) {
  std::vector<unsigned char> buffer(kReadChunk);
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return base::make_error(fmt::format("failed to read {}", base::path_text(file)),
                              system_error_text(errno));
    }
    if (got == 0) return {};
    consume(buffer.data(), static_cast<std::size_t>(got));
  }
}

bool digests_match(std::string_view expected, std::string_view actual) {
  return base::text::ascii_lowercase(expected) == base::text::ascii_lowercase(actual);
}

}  // namespace

std::string hex_digest(std::span<const unsigned char> digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(digest.size() * 2);
  for (unsigned char byte : digest) {
    out += kHex[byte >> 4];
    out += kHex[byte & 0x0F];
  }
  return out;
}

base::Result<std::string> sha256_file_hex(const std::filesystem::path& file) {
  auto fd = open_for_reading(file);
  if (!fd) return std::move(fd).error();

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                  &EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
    return base::make_error(fmt::format("failed to read {}", base::path_text(file)),
                            "SHA-256 unavailable");
  }
  auto read = read_all(*fd, file, [&](const unsigned char* data, std::size_t size) {
    EVP_DigestUpdate(context.get(), data, size);
  });
  if (!read) return std::move(read).error();

  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context.get(), digest, &length);
  return hex_digest(std::span<const unsigned char>(digest, length));
}

base::Status verify_model_files(const SemanticModelProfile& profile,
                                const std::filesystem::path& model_root,
                                const FileDigester& digest) {
  if (profile.embedding_dimension != 512 && profile.embedding_dimension != 768) {
    return base::make_error(fmt::format(
        "semantic model profile {} reports {} dimensions; supported dimensions are [512, 768]",
        profile.profile_id, profile.embedding_dimension));
  }
  struct stat info {};
  if (::stat(model_root.c_str(), &info) != 0) {
    return base::make_error(
        fmt::format("missing model root directory: {}", base::path_text(model_root)));
  }
  for (const auto& asset : profile.assets) {
    const std::filesystem::path file = model_root / asset.local_path;
    const std::string shown = base::path_text(file);
    if (::stat(file.c_str(), &info) != 0) {
      return base::make_error(
          fmt::format("missing {} file: {}", asset_role_name(asset.role), shown));
    }
    if (::stat(file.c_str(), &info) != 0) {
      return base::make_error(fmt::format("failed to stat {}", shown), system_error_text(errno));
    }
    const auto size = static_cast<std::uint64_t>(info.st_size);
    if (size != asset.size_bytes) {
      return base::make_error(fmt::format("{} size mismatch: expected {} bytes, got {} bytes at {}",
                                          asset.local_path, asset.size_bytes, size, shown));
    }
    if (asset.sha256.empty()) continue;
    auto actual = digest(file);
    if (!actual) return std::move(actual).error();
    if (!digests_match(asset.sha256, *actual)) {
      return base::make_error(
          fmt::format("{} sha256 mismatch: expected {}, got {}", shown, asset.sha256, *actual));
    }
  }
  return {};
}

base::Result<std::string> read_utf8_file(const std::filesystem::path& file) {
  auto fd = open_for_reading(file);
  const auto failed = [&](std::string cause) {
    return base::make_error(fmt::format("failed to read {}", base::path_text(file)),
                            std::move(cause));
  };
  if (!fd) return failed(fd.error().cause);
  std::string text;
  auto read = read_all(*fd, file, [&](const unsigned char* data, std::size_t size) {
    text.append(reinterpret_cast<const char*>(data), size);
  });
  if (!read) return std::move(read).error();
  if (!base::text::is_valid_utf8(text)) return failed("stream did not contain valid UTF-8");
  return text;
}

}  // namespace orvane::cortex::service::embedding
