/*
 * Turns the free device text of a request into a device kind and adapter index, and that choice
 * back into a label and a backend name. Parsing normalises the text, so different spellings of one
 * device end in the same label: "directml" and " DirectML:0 " both give "directml:0".
 */
#include "service/segmentation/segmentation_device.h"

#include "base/text_format.h"
#include "base/unicode_text.h"
#include "service/ort/ort_device.h"
#include "service/segmentation/echo_text.h"

#include <fmt/format.h>

namespace orvane::cortex::service::segmentation {

base::Result<SegmentationDeviceChoice> parse_segmentation_device(std::string_view text) {
  using Kind = SegmentationDeviceChoice::Kind;
  const std::string lower = base::text::ascii_lowercase(base::text::trim_unicode_whitespace(text));
  if (lower.empty() || lower == "directml") return SegmentationDeviceChoice{Kind::DirectMl, 0};
  if (lower == "cpu") return SegmentationDeviceChoice{Kind::Cpu, 0};

  // The bare name was matched above, so what follows the colon must be a usable index:
  // "directml:2" leaves "2" and picks adapter 2, while "directml:-1" is refused.
  constexpr std::string_view prefix = "directml:";
  if (lower.starts_with(prefix)) {
    const auto adapter = ort::parse_decimal_i32(std::string_view(lower).substr(prefix.size()));
    if (!adapter || *adapter < 0) {
      return base::make_error(
          fmt::format("segmentation device {} has an invalid DirectML adapter index",
                      base::quote_literal(echo_text(text))));
    }
    return SegmentationDeviceChoice{Kind::DirectMl, *adapter};
  }
  return base::make_error(fmt::format(
      "segmentation device {} is not supported; use \"directml\", \"directml:N\", or \"cpu\"",
      base::quote_literal(echo_text(text))));
}

std::string segmentation_device_label(const SegmentationDeviceChoice& device) {
  // The adapter index means nothing for the CPU, so it is left out.
  if (device.kind == SegmentationDeviceChoice::Kind::Cpu) return "cpu";
  return fmt::format("directml:{}", device.adapter_index);
}

std::string segmentation_backend_name(const SegmentationDeviceChoice& device) {
  return device.kind == SegmentationDeviceChoice::Kind::Cpu ? "onnxruntime-cpu"
                                                            : "onnxruntime-directml";
}

}  // namespace orvane::cortex::service::segmentation
