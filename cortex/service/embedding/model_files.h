#pragma once

// Verification of the files of a model profile under a model root: sizes first, then the
// SHA-256 digest of every file the profile has a digest for.

#include "base/file_digest.h"
#include "base/result.h"
#include "service/embedding/model_profiles.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <span>
#include <string>

namespace orvane::cortex::service::embedding {

// Hex digest of a file's whole content, read through one checked descriptor and refused when
// it holds more than `limit` bytes, or "failed to open {F}" / "failed to read {F}".
using FileDigester =
    std::function<base::Result<std::string>(const std::filesystem::path&, std::uint64_t limit)>;

using base::hex_digest;

inline constexpr std::uint64_t kAnyFileSize = std::numeric_limits<std::uint64_t>::max();

// SHA-256 of the file, streamed through one 1 MiB buffer. Only a regular file is read (a FIFO,
// device or directory is "failed to read {F}"), and only up to `limit` bytes.
base::Result<std::string> sha256_file_hex(const std::filesystem::path& file,
                                          std::uint64_t limit = kAnyFileSize);

// The first fault ends the check: unsupported dimension, missing root, missing file, wrong
// size, then a digest mismatch. Sizes are compared before a file is hashed, so a truncated
// copy is reported without reading it; a file is hashed only up to the size it should have.
base::Status verify_model_files(const SemanticModelProfile& profile,
                                const std::filesystem::path& model_root,
                                const FileDigester& digest = sha256_file_hex);

// The whole file, or "failed to read {F}" with the reason as cause: the system's error, a
// file that is not a regular file or holds more than `limit` bytes, bytes that are not valid
// UTF-8. Nothing waits on a FIFO.
base::Result<std::string> read_utf8_file(const std::filesystem::path& file, std::size_t limit);

}  // namespace orvane::cortex::service::embedding
