#pragma once

// The device a model set loads on, from the device text of a load request. There is no CPU
// fallback: a DirectML device that cannot be opened fails the load.

#include "base/result.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace orvane::cortex::service::segmentation {

struct SegmentationDeviceChoice {
  enum class Kind : std::uint8_t { DirectMl, Cpu };

  Kind kind = Kind::Cpu;
  std::int32_t adapter_index = 0;  // DirectML only; never negative

  bool operator==(const SegmentationDeviceChoice&) const = default;
};

// Empty or "directml": DirectML adapter 0; "directml:N" (N >= 0): adapter N; "cpu": the CPU.
// The text is trimmed and lower-cased first; messages quote it as given.
base::Result<SegmentationDeviceChoice> parse_segmentation_device(std::string_view text);

// "directml:N" or "cpu".
std::string segmentation_device_label(const SegmentationDeviceChoice& device);

// "onnxruntime-directml" or "onnxruntime-cpu".
std::string segmentation_backend_name(const SegmentationDeviceChoice& device);

}  // namespace orvane::cortex::service::segmentation
