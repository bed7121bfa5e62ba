#pragma once

// The device choice of the embedding encoders, parsed from a device text of the service
// configuration, and the label under which the engine reports it.

#include "base/result.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::cortex::service::ort {

enum class CoreMlMode : std::uint8_t { All, CpuAndGpu, CpuOnly };

struct OrtDevice {
  enum class Kind : std::uint8_t { Auto, Cpu, DirectMl, CoreMl };

  Kind kind = Kind::Cpu;
  // DirectMl only: the adapter ordinal, never negative; absent lets DirectML choose.
  std::optional<std::int32_t> ordinal;
  // CoreMl only.
  CoreMlMode coreml_mode = CoreMlMode::All;

  static OrtDevice automatic() { return {Kind::Auto, std::nullopt, CoreMlMode::All}; }
  static OrtDevice cpu() { return {Kind::Cpu, std::nullopt, CoreMlMode::All}; }
  static OrtDevice directml(std::optional<std::int32_t> ordinal = std::nullopt) {
    return {Kind::DirectMl, ordinal, CoreMlMode::All};
  }
  static OrtDevice coreml(CoreMlMode mode) { return {Kind::CoreMl, std::nullopt, mode}; }

  bool operator==(const OrtDevice&) const = default;
};

// Trims and lower-cases the text, then maps it to a device or the error that names it.
base::Result<OrtDevice> parse_ort_device(std::string_view text);

// "auto (DirectML preferred, CPU fallback)", "cpu", "directml", "directml:N", "coreml:…".
std::string ort_device_label(const OrtDevice& device);

// Parses a signed 32-bit decimal: digits with one optional leading sign, nothing else.
std::optional<std::int32_t> parse_decimal_i32(std::string_view text);

}  // namespace orvane::cortex::service::ort
