#pragma once

// Verification of the files of a model profile under a model root: sizes first, then the
// SHA-256 digest of every file the profile has a digest for.

#include "base/result.h"
#include "service/embedding/model_profiles.h"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <span>
#include <string>

namespace orvane::cortex::service::embedding {

// Hex digest of a file's whole content, or "failed to open {F}" / "failed to read {F}".
using FileDigester = std::function<base::Result<std::string>(const std::filesystem::path&)>;

// Each byte as two lower-case hexadecimal digits, in byte order.
std::string hex_digest(std::span<const unsigned char> digest);

// SHA-256 of the file, streamed through one 1 MiB buffer.
base::Result<std::string> sha256_file_hex(const std::filesystem::path& file);

// The first fault ends the check: unsupported dimension, missing root, missing file, wrong
// size, then a digest mismatch. Sizes are compared before a file is hashed, so a truncated
// copy is reported without reading it.
base::Status verify_model_files(const SemanticModelProfile& profile,
                                const std::filesystem::path& model_root,
                                const FileDigester& digest = sha256_file_hex);

// The whole file, or "failed to read {F}" with the system error as cause (also for bytes
// that are not valid UTF-8).
base::Result<std::string> read_utf8_file(const std::filesystem::path& file);

}  // namespace orvane::cortex::service::embedding
