/*
 * Builds an encoder session in a fixed order: options, optimization level, providers for the
 * device, the checked model file, then the session itself. The first step that fails ends the work
 * with an error. Steps that may throw run inside guard_ort_step, so their exceptions come back as
 * results.
 */
#include "service/ort/ort_session.h"

#include "base/text_format.h"
#include "service/ort/checked_model.h"
#include "service/ort/ort_providers.h"

#include <fmt/format.h>

#include <cerrno>
#include <optional>

namespace orvane::cortex::service::ort {
namespace {

constexpr std::string_view kCoreMlRefused =
    "device requests Core ML, but Core ML is only supported on macOS for the ORT backend";

// Every provider of an encoder session is optional: a refusal is dropped, and the session
// goes on with the providers that remain. The list always ends with the CPU.
base::Status register_device_providers(Ort::SessionOptions& options, const OrtDevice& device) {
  // Auto and DirectMl differ only in the ordinal passed on. Core ML is the one choice that fails
  // the session.
  switch (device.kind) {
    case OrtDevice::Kind::CoreMl: return base::make_error(std::string(kCoreMlRefused));
    case OrtDevice::Kind::Auto: (void)register_directml_provider(options, std::nullopt); break;
    case OrtDevice::Kind::DirectMl:
      (void)register_directml_provider(options, device.ordinal);
      break;
    case OrtDevice::Kind::Cpu: break;
  }
  // The provider call returns a refusal, so an empty result means success.
  const bool cpu_registered = !register_cpu_provider(options).has_value();
  apply_default_providers(options, cpu_registered);
  return {};
}

}  // namespace

base::Result<Ort::Session> create_ort_session(const ModelFile& model, const OrtDevice& device) {
  auto options =
      guard_ort_step("failed to create ORT session builder", [] { return Ort::SessionOptions(); });
  if (!options) return std::move(options).error();

  auto level = guard_ort_step("failed to set ORT optimization level",
                              [&] { options->SetGraphOptimizationLevel(ORT_ENABLE_LAYOUT); });
  if (!level) return std::move(level).error();

  // Done before the file is opened, so a Core ML request fails without touching the model.
  if (auto providers = register_device_providers(*options, device); !providers) {
    return std::move(providers).error();
  }

  const std::string shown = base::path_text(model.path);
  auto file = open_model_file(model.path, model.expected);
  if (!file) {
    const base::FileRefusal& refusal = file.error();
    // A missing file gets its own wording; other refusals carry the text of the check.
    if (refusal.os_error == ENOENT) {
      return base::make_error(
          fmt::format("failed to load ONNX model {}: File at `{}` does not exist", shown, shown));
    }
    return base::make_error(
        fmt::format("failed to load ONNX model {}: {}", shown, refusal.plain_text()));
  }
  // The session is created while the checked file is still open, because the model is read through
  // that descriptor.
  return guard_ort_step(fmt::format("failed to load ONNX model {}", shown),
                        [&] { return session_from_checked_model(*file, shown, *options); });
}

}  // namespace orvane::cortex::service::ort
