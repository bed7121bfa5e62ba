#pragma once

// A model file becomes a session through the descriptor that was opened and checked, never
// through its name again: a FIFO, device or other file put at the name after the check cannot
// reach ONNX Runtime, and so cannot hold the thread (and the locks) of the load.

#include "base/checked_file.h"

#include <onnxruntime_cxx_api.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <string_view>

namespace orvane::cortex::service::ort {

// A model is one protobuf message, which cannot be larger than this.
inline constexpr std::uint64_t kModelFileLimit = std::numeric_limits<std::int32_t>::max();

// The model file opened without waiting and checked: a regular file of at most
// kModelFileLimit bytes.
base::Expected<base::CheckedFile, base::FileRefusal> open_model_file(
    const std::filesystem::path& model);

// A session of the checked model file in the process environment. ONNX Runtime reads the file
// through the descriptor; its messages name the model `shown`, as they would had it been
// given the name. A model whose weights live in separate files is refused: they would be read
// by name. Throws what ONNX Runtime throws.
Ort::Session session_from_checked_model(const base::CheckedFile& model, std::string_view shown,
                                        Ort::SessionOptions& options);

}  // namespace orvane::cortex::service::ort
