/*
 * Appends execution providers to session options through ONNX Runtime's C API, which reports
 * failure by a status object instead of an exception. Each status goes through take_refusal, which
 * turns it into optional text and frees it.
 */
#include "service/ort/ort_providers.h"

#include <cpu_provider_factory.h>

#include <array>

namespace orvane::cortex::service::ort {
namespace {

// Takes ownership of the status; null means success. The message belongs to the status, so it is
// copied before the release.
ProviderRefusal take_refusal(OrtStatus* status) {
  if (status == nullptr) return std::nullopt;
  std::string message = Ort::GetApi().GetErrorMessage(status);
  Ort::GetApi().ReleaseStatus(status);
  return message;
}

}  // namespace

ProviderRefusal register_cpu_provider(Ort::SessionOptions& options) {
  if (auto refusal = take_refusal(OrtSessionOptionsAppendExecutionProvider_CPU(options, 0))) {
    return refusal;
  }
  return take_refusal(Ort::GetApi().DisableCpuMemArena(options));
}

ProviderRefusal register_directml_provider(Ort::SessionOptions& options,
                                           std::optional<std::int32_t> device_id) {
  const OrtApi& api = Ort::GetApi();
  if (device_id) {
    // Named so that it outlives the call: the values array holds only a pointer into it.
    const std::string id = std::to_string(*device_id);
    const std::array<const char*, 1> keys{"device_id"};
    const std::array<const char*, 1> values{id.c_str()};
    return take_refusal(api.SessionOptionsAppendExecutionProvider(options, "DML", keys.data(),
                                                                  values.data(), keys.size()));
  }
  const std::array<const char*, 2> keys{"performance_preference", "device_filter"};
  const std::array<const char*, 2> values{"default", "gpu"};
  return take_refusal(api.SessionOptionsAppendExecutionProvider(options, "DML", keys.data(),
                                                                values.data(), keys.size()));
}

void apply_default_providers(Ort::SessionOptions& options, bool cpu_registered) {
  // A refusal here is dropped, as this list is optional.
  if (!cpu_registered) {
    (void)register_cpu_provider(options);
  }
}

}  // namespace orvane::cortex::service::ort
