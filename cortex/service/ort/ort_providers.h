#pragma once

// Execution providers as sessions of this service register them. Each call returns
// ONNX Runtime's refusal text, or nothing when the provider was registered; the caller
// decides whether a refusal is fatal.

#include <onnxruntime_cxx_api.h>

#include <cstdint>
#include <optional>
#include <string>

namespace orvane::cortex::service::ort {

using ProviderRefusal = std::optional<std::string>;

// The CPU execution provider with its memory arena off.
ProviderRefusal register_cpu_provider(Ort::SessionOptions& options);

// DirectML on adapter `device_id`, or, without one, on the GPU adapter that DirectML picks
// itself (performance preference default, device filter GPU). Registered by provider name,
// so a build of ONNX Runtime without DirectML refuses it with its own message.
ProviderRefusal register_directml_provider(Ort::SessionOptions& options,
                                           std::optional<std::int32_t> device_id);

// The environment's default provider list, applied after a session's own providers: the CPU
// execution provider with its memory arena off, optional. ONNX Runtime refuses a provider
// registered twice, so a session that already has the CPU provider gets nothing more.
void apply_default_providers(Ort::SessionOptions& options, bool cpu_registered);

}  // namespace orvane::cortex::service::ort
