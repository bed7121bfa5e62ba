/*
 * Checks a model's files on disk against its profile and reads small text files under a size
 * bound. `verify_model_files` goes from cheap to costly: the profile's dimension, the root, then
 * for each asset its presence, its size and finally its digest through the caller's `digest`. It
 * stops at the first problem, so an error names one file. Failures come back as error values with
 * a message and, where there is one, the underlying cause.
 */
#include "service/embedding/model_files.h"

#include "base/checked_file.h"
#include "base/file_digest.h"
#include "base/text_format.h"
#include "base/unicode_text.h"

#include <sys/stat.h>

#include <fmt/format.h>
#include <cerrno>
#include <cstring>
#include <utility>

namespace orvane::cortex::service::embedding {
namespace {

std::string system_error_text(int error) { return std::strerror(error); }

// "failed to open {F}" when the name could not be opened, else "failed to read {F}" (the file
// opened is not a regular file within its bound, or reading it failed), the reason as cause.
base::Error file_failure(const std::filesystem::path& file, const base::FileRefusal& refusal) {
  return base::make_error(
      fmt::format("failed to {} {}", refusal.unopened ? "open" : "read", base::path_text(file)),
      refusal.plain_text());
}

}  // namespace

// Hashes the file through the handle that `open` returned rather than opening the name again, so
// `limit` and the digest apply to the same file.
base::Result<std::string> sha256_file_hex(const std::filesystem::path& file, std::uint64_t limit) {
  auto opened = base::CheckedFile::open(file, limit);
  if (!opened) return file_failure(file, opened.error());
  auto digest = base::sha256_hex(*opened);
  if (!digest) return file_failure(file, digest.error());
  return std::move(*digest);
}

base::Status verify_model_files(const SemanticModelProfile& profile,
                                const std::filesystem::path& model_root,
                                const FileDigester& digest) {
  // Needs only the profile, so an unsupported dimension is reported before the disk is touched.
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
    // A wrong size ends the check without hashing: if 1000 bytes are expected and 999 are found,
    // the file is never read, which matters for large weights.
    if (size != asset.size_bytes) {
      return base::make_error(fmt::format("{} size mismatch: expected {} bytes, got {} bytes at {}",
                                          asset.local_path, asset.size_bytes, size, shown));
    }
    // An asset with no recorded digest is accepted on presence and size alone.
    if (asset.sha256.empty()) continue;
    // The expected size, already matched above, is also the digester's limit, so a file that grows
    // in between is not given a larger bound.
    auto actual = digest(file, asset.size_bytes);
    if (!actual) return std::move(actual).error();
    if (!base::digests_match(asset.sha256, *actual)) {
      return base::make_error(
          fmt::format("{} sha256 mismatch: expected {}, got {}", shown, asset.sha256, *actual));
    }
  }
  return {};
}

// A read failure and invalid UTF-8 share one message and differ in the cause. The text is
// validated whole before it is returned, so callers never get a partly valid string.
base::Result<std::string> read_utf8_file(const std::filesystem::path& file, std::size_t limit) {
  const auto failed = [&](std::string cause) {
    return base::make_error(fmt::format("failed to read {}", base::path_text(file)),
                            std::move(cause));
  };
  auto text = base::read_checked_file(file, limit);
  if (!text) return failed(text.error().plain_text());
  if (!base::text::is_valid_utf8(*text)) return failed("stream did not contain valid UTF-8");
  return std::move(*text);
}

}  // namespace orvane::cortex::service::embedding
