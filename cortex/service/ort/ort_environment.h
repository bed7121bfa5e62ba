#pragma once

// The one ONNX Runtime environment of the process, shared by the embedding encoders and the
// segmentation models.

#include <onnxruntime_cxx_api.h>

namespace orvane::cortex::service::ort {

// Sets up the process environment "default" once; later calls return at once. Safe from
// any thread. It is never torn down: sessions may outlive every other owner.
void init_ort_environment();

// The process environment, set up on first use. Throws when ONNX Runtime could not set it up.
Ort::Env& ort_environment();

}  // namespace orvane::cortex::service::ort
