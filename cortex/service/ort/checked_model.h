#pragma once

// A model file becomes a session through the descriptor that was opened and checked, never
// through its name again: a FIFO, device or other file put at the name after the check cannot
// reach ONNX Runtime, and so cannot hold the thread (and the locks) of the load.

#include "base/checked_file.h"

#include <onnxruntime_cxx_api.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace orvane::cortex::service::ort {

// A model is one protobuf message, which cannot be larger than this.
inline constexpr std::uint64_t kModelFileLimit = std::numeric_limits<std::int32_t>::max();

// What the catalogue knows of a model file: its size and, where it has one, its SHA-256.
struct ModelExpectation {
  std::optional<std::uint64_t> size;
  std::string sha256;  // hexadecimal; empty: none known
};

// A model file by name, with what is known of its content.
struct ModelFile {
  ModelFile(std::filesystem::path path, ModelExpectation expected = {})  // NOLINT: a bare name
      : path(std::move(path)), expected(std::move(expected)) {}
  std::filesystem::path path;
  ModelExpectation expected;
};

// The model file opened without waiting and checked on that descriptor: a regular file of
// 1 to kModelFileLimit bytes on an ordinary filesystem (not procfs, sysfs, tracefs, ...),
// of the expected size and digest when they are given. Refusals beyond CheckedFile's:
// "model file is empty", "not a file of an ordinary filesystem ({name})",
// "size mismatch: expected {E} bytes, got {N} bytes", "sha256 mismatch: expected {E}, got {D}".
// Only such a file may be handed to ONNX Runtime: reopening it cannot block.
base::Expected<base::CheckedFile, base::FileRefusal> open_model_file(
    const std::filesystem::path& model, const ModelExpectation& expected = {});

// A session of the model file that open_model_file checked, in the process environment.
// ONNX Runtime reads the file through the descriptor (its /proc/self/fd name, which reaches
// the checked regular file whatever is at the original name since); its messages name the model
// `shown`, as they would had it been given the name. A model whose weights live in separate files
// is refused: they would be read by name. Throws what ONNX Runtime throws.
Ort::Session session_from_checked_model(const base::CheckedFile& model, std::string_view shown,
                                        Ort::SessionOptions& options);

}  // namespace orvane::cortex::service::ort
