#pragma once

// ONNX Runtime sessions of the embedding encoders.

#include "base/result.h"
#include "service/ort/checked_model.h"
#include "service/ort/ort_device.h"

#include <onnxruntime_cxx_api.h>

#include <exception>
#include <filesystem>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace orvane::cortex::service::ort {

// One session of an encoder model file on a device: optimisation level ORT_ENABLE_LAYOUT,
// the device's execution providers (a refused DirectML falls back to the CPU silently), and
// nothing else. Core ML is refused on this platform. The model file is read through one
// descriptor checked at this load (open_model_file, with the model's expected size and
// digest): a name that is not such a file fails at once with the reason.
base::Result<Ort::Session> create_ort_session(const ModelFile& model, const OrtDevice& device);

// Runs one ONNX Runtime step. An ONNX Runtime or standard exception thrown by it becomes an
// error "{context}: {what}", so a bad input fails its request instead of escaping as an
// abnormal failure (which would poison the encoder slot running it).
template <typename Step>
auto guard_ort_step(std::string_view context, Step&& step)
    -> base::Result<std::invoke_result_t<Step>> {
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<Step>>) {
      std::forward<Step>(step)();
      return {};
    } else {
      return std::forward<Step>(step)();
    }
  } catch (const std::exception& e) {  // Ort::Exception included
    return base::make_error(std::string(context) + ": " + e.what());
  }
}

}  // namespace orvane::cortex::service::ort
